//
// Builds buffers of the serialized network format by hand, the way an older or a hostile writer could.
//
#pragma once

#include <NorviSchema_generated.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace deserializerTests
{

namespace fb = flatbuffers;
namespace ns = norviSerializer;

/// The numbers of the featureVersions table; the current writer stores 1, 1, 1.
struct FeatureVersions
{
    // 1 means that the graph's id lists hold binding ids; 0 means that they hold layer ids, and
    // Finish then fills them with positions.
    uint32_t m_BindingIds = 1;
    // 0 marks depthwise weights stored as [M, I, H, W], which the reader rearranges; 1 marks [1,
    // H, W, I * M], taken as it is.
    uint32_t m_WeightsLayout = 1;
    // 0 means that fully connected weights and biases sit in the layer's own table, from which the
    // reader makes constant layers.
    uint32_t m_ConstantsAsInputs = 1;
};

// Build from producers to consumers: make the tensor infos and constants, then Base, then the
// layer table, then Add, and use the returned position as a Source for later layers. Finish comes
// last and once. FlatBuffers can't nest tables under construction, so every child must be complete
// before its parent is created.
class GraphBuilder
{
public:
    using TensorOffset = fb::Offset<ns::TensorInfo>;

    // One end of a connection. Since the slot defaults to 0, {in} is enough for a layer with a
    // single output, while {split, 1} picks the second one.
    struct Source
    {
        uint32_t m_Layer;
        uint32_t m_Slot = 0;
    };

    using Versions = FeatureVersions;

    TensorOffset Tensor(const std::vector<uint32_t>& dims, ns::DataType type = ns::DataType::Float32,
                        float scale = 1.0f, int32_t offset = 0)
    {
        return ns::CreateTensorInfoDirect(m_Fbb, &dims, type, scale, offset);
    }

    /// A constant whose union member has the width of T.
    template <typename T>
    fb::Offset<ns::ConstTensor> Constant(const std::vector<uint32_t>& dims, ns::DataType type,
                                         const std::vector<T>& data)
    {
        auto info = Tensor(dims, type);
        if constexpr (sizeof(T) == 1)
        {
            // The schema stores signed bytes. A uint8_t of 200 becomes -56, which is the same bit
            // pattern, so the reader gets the original byte back.
            std::vector<int8_t> raw(data.begin(), data.end());
            return ns::CreateConstTensor(m_Fbb, info, ns::ConstTensorData::ByteData,
                                         ns::CreateByteDataDirect(m_Fbb, &raw).Union());
        }
        else if constexpr (sizeof(T) == 2)
        {
            std::vector<int16_t> raw(data.begin(), data.end());
            return ns::CreateConstTensor(m_Fbb, info, ns::ConstTensorData::ShortData,
                                         ns::CreateShortDataDirect(m_Fbb, &raw).Union());
        }
        else if constexpr (sizeof(T) == 4)
        {
            // Copies the bits instead of converting values, because T may be float: a conversion
            // would turn 0.5f into 0. T must be trivially copyable.
            std::vector<int32_t> raw(data.size());
            std::memcpy(raw.data(), data.data(), data.size() * 4);
            return ns::CreateConstTensor(m_Fbb, info, ns::ConstTensorData::IntData,
                                         ns::CreateIntDataDirect(m_Fbb, &raw).Union());
        }
        else
        {
            // Values are converted one by one here, so T has to be an integer type to arrive
            // unchanged.
            std::vector<int64_t> raw(data.begin(), data.end());
            return ns::CreateConstTensor(m_Fbb, info, ns::ConstTensorData::LongData,
                                         ns::CreateLongDataDirect(m_Fbb, &raw).Union());
        }
    }

    /// The position the next layer takes (and, by default, its id).
    uint32_t Next() const { return static_cast<uint32_t>(m_Layers.size()); }

    // Takes the index from Next() unless one is given, so it must be called directly before the
    // Add of the same layer. Slots are numbered by their place in the two lists.
    fb::Offset<ns::LayerBase> Base(const std::string& name, const std::vector<Source>& inputs,
                                   const std::vector<TensorOffset>& outputs, std::optional<uint32_t> index = {})
    {
        std::vector<fb::Offset<ns::InputSlot>> inputSlots;
        for (uint32_t i = 0; i < inputs.size(); ++i)
        {
            // Connection is a struct that is stored inline in the slot table, so a pointer to a
            // local is enough for the call.
            ns::Connection connection(inputs[i].m_Layer, inputs[i].m_Slot);
            inputSlots.push_back(ns::CreateInputSlot(m_Fbb, i, &connection));
        }
        std::vector<fb::Offset<ns::OutputSlot>> outputSlots;
        for (uint32_t i = 0; i < outputs.size(); ++i)
        {
            outputSlots.push_back(ns::CreateOutputSlot(m_Fbb, i, outputs[i]));
        }
        // The layer type is the same placeholder for every layer; the union tag given to Add is
        // what tells the kinds apart, as the tests expect the tag's kind after loading.
        return ns::CreateLayerBaseDirect(m_Fbb, index.value_or(Next()), name.c_str(), ns::LayerType::Addition,
                                         &inputSlots, &outputSlots);
    }

    // Returns the position the layer has just taken. Consumers use it as the producer's id, which
    // holds as long as Base was not given another index.
    uint32_t Add(ns::Layer tag, fb::Offset<void> table)
    {
        m_Layers.push_back(ns::CreateAnyLayer(m_Fbb, tag, table));
        return Next() - 1;
    }

    uint32_t AddInput(const std::string& name, int32_t bindingId, TensorOffset info)
    {
        auto base = ns::CreateBindableLayerBase(m_Fbb, Base(name, {}, {info}), bindingId);
        m_InputIds.push_back(bindingId);
        // Next() is read before Add raises it, so this is the input's own position. Ids and
        // positions are both kept because Finish chooses between them.
        m_InputPositions.push_back(static_cast<int32_t>(Next()));
        return Add(ns::Layer::InputLayer, ns::CreateInputLayer(m_Fbb, base).Union());
    }

    // An output has one input slot and no output slots; its tensor info comes from the slot that
    // feeds it.
    uint32_t AddOutput(const std::string& name, int32_t bindingId, Source source)
    {
        auto base = ns::CreateBindableLayerBase(m_Fbb, Base(name, {source}, {}), bindingId);
        m_OutputIds.push_back(bindingId);
        m_OutputPositions.push_back(static_cast<int32_t>(Next()));
        return Add(ns::Layer::OutputLayer, ns::CreateOutputLayer(m_Fbb, base).Union());
    }

    /// Without versions the table is left out: every legacy reading applies, and the id lists hold layer ids
    /// (the layers' positions here) unless a test set them itself.
    std::vector<uint8_t> Finish(std::optional<Versions> versions = Versions())
    {
        // For an activation graph with binding ids 3 and 4, the lists {3} and {4} become {0} and
        // {2} here. The binding ids inside the layer tables stay as they are.
        if ((!versions || versions->m_BindingIds == 0) && !m_ExplicitIds)
        {
            m_InputIds = m_InputPositions;
            m_OutputIds = m_OutputPositions;
        }
        // A null offset makes FlatBuffers leave the field out, which is how a file without
        // versions differs from one that stores zeros.
        fb::Offset<ns::FeatureCompatibilityVersions> featureVersions;
        if (versions)
        {
            featureVersions = ns::CreateFeatureCompatibilityVersions(m_Fbb, versions->m_BindingIds,
                                                                     versions->m_WeightsLayout,
                                                                     versions->m_ConstantsAsInputs);
        }
        auto graph = ns::CreateSerializedGraphDirect(m_Fbb, &m_Layers, &m_InputIds, &m_OutputIds, featureVersions);
        m_Fbb.Finish(graph);
        // Copies the bytes out, so the result stays valid after the builder is gone.
        return std::vector<uint8_t>(m_Fbb.GetBufferPointer(), m_Fbb.GetBufferPointer() + m_Fbb.GetSize());
    }

    // Public because the tests create descriptors and layer tables themselves, and those must go
    // into the same buffer as everything else.
    fb::FlatBufferBuilder m_Fbb;
    std::vector<fb::Offset<ns::AnyLayer>> m_Layers;
    std::vector<int32_t> m_InputIds;
    std::vector<int32_t> m_OutputIds;
    std::vector<int32_t> m_InputPositions;
    std::vector<int32_t> m_OutputPositions;
    // Set to true by a test that fills the id lists itself, so that Finish does not replace them
    // with positions.
    bool m_ExplicitIds = false;
};

} // namespace deserializerTests
