//
// Parsing helpers for the front-end tests: build a network from model bytes and record its layers through
// the network's visitor, or capture the failure message.
//
#pragma once

#include "TfLiteModelBuilder.hpp"

#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <norvi/INetwork.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tflitetest
{

struct LayerRecord
{
    const norvi::IConnectableLayer* m_Layer = nullptr;
    norvi::LayerType m_Type = norvi::LayerType::Activation;
    std::string m_Name;
    std::vector<norvi::ConstTensor> m_Constants;
    norvi::LayerBindingId m_Id = 0;
};

class LayerCollector : public norvi::IStrategy
{
public:
    void ExecuteStrategy(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                         const std::vector<norvi::ConstTensor>& constants, const char* name,
                         const norvi::LayerBindingId id) override
    {
        LayerRecord record;
        record.m_Layer = layer;
        record.m_Type = layer->GetType();
        record.m_Name = name != nullptr ? name : "";
        record.m_Constants = constants;
        record.m_Id = id;
        m_Layers.push_back(record);
    }

    std::vector<LayerRecord> m_Layers;
};

using ParserOptions = norviTfLiteParser::ITfLiteParser::TfLiteParserOptions;

struct ParsedNetwork
{
    norviTfLiteParser::ITfLiteParserPtr m_Parser{nullptr, nullptr};
    norvi::INetworkPtr m_Network{nullptr, nullptr};
    std::vector<LayerRecord> m_Layers;

    const LayerRecord* Find(const std::string& name) const
    {
        for (const LayerRecord& record : m_Layers)
        {
            if (record.m_Name == name)
            {
                return &record;
            }
        }
        return nullptr;
    }

    const norvi::IConnectableLayer& Layer(const std::string& name) const
    {
        const LayerRecord* record = Find(name);
        if (record == nullptr)
        {
            throw std::runtime_error("no layer named " + name + "; layers: " + Names());
        }
        return *record->m_Layer;
    }

    template <typename Descriptor>
    const Descriptor& Desc(const std::string& name) const
    {
        return dynamic_cast<const Descriptor&>(Layer(name).GetParameters());
    }

    size_t Count(norvi::LayerType type) const
    {
        size_t count = 0;
        for (const LayerRecord& record : m_Layers)
        {
            count += record.m_Type == type ? 1 : 0;
        }
        return count;
    }

    /// Name of the layer whose output feeds input slot `slot` of the named layer ("" when unconnected).
    std::string InputOf(const std::string& name, unsigned int slot = 0) const
    {
        const norvi::IOutputSlot* connection = Layer(name).GetInputSlot(slot).GetConnection();
        return connection == nullptr ? "" : connection->GetOwningIConnectableLayer().GetName();
    }

    const norvi::TensorInfo& OutputInfo(const std::string& name, unsigned int slot = 0) const
    {
        return Layer(name).GetOutputSlot(slot).GetTensorInfo();
    }

    std::string Names() const
    {
        std::string names;
        for (const LayerRecord& record : m_Layers)
        {
            names += record.m_Name + " ";
        }
        return names;
    }
};

inline ParsedNetwork ParseModel(const std::vector<uint8_t>& bytes,
                                const norvi::Optional<ParserOptions>& options = norvi::EmptyOptional())
{
    ParsedNetwork parsed;
    parsed.m_Parser = norviTfLiteParser::ITfLiteParser::Create(options);
    parsed.m_Network = parsed.m_Parser->CreateNetworkFromBinary(bytes);
    LayerCollector collector;
    parsed.m_Network->ExecuteStrategy(collector);
    parsed.m_Layers = collector.m_Layers;
    return parsed;
}

/// The message of the Exception that building the model raises; a test failure for anything else.
/// what names the expected exception with its article ("a ParseException").
template <typename Exception>
std::string ErrorOfBuilding(const std::vector<uint8_t>& bytes, const char* what,
                            const norvi::Optional<ParserOptions>& options)
{
    auto parser = norviTfLiteParser::ITfLiteParser::Create(options);
    try
    {
        parser->CreateNetworkFromBinary(bytes);
    }
    catch (const Exception& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "expected " << what << ", got: " << e.what();
        return "";
    }
    ADD_FAILURE() << "expected " << what << ", the model was accepted";
    return "";
}

/// The message of the ParseException that building the model raises; a test failure for anything else.
inline std::string ParseError(const std::vector<uint8_t>& bytes,
                              const norvi::Optional<ParserOptions>& options = norvi::EmptyOptional())
{
    return ErrorOfBuilding<ParseException>(bytes, "a ParseException", options);
}

/// The message of the InvalidArgumentException that building the model raises.
inline std::string InvalidArgumentError(const std::vector<uint8_t>& bytes)
{
    return ErrorOfBuilding<InvalidArgumentException>(bytes, "an InvalidArgumentException", norvi::EmptyOptional());
}

} // namespace tflitetest
