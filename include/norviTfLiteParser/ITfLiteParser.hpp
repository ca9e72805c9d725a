//
// TensorFlow Lite front end.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/Optional.hpp>
#include <norvi/Tensor.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norviTfLiteParser
{

using BindingPointInfo = norvi::BindingPointInfo;

class TfLiteParserImpl;
class ITfLiteParser;
using ITfLiteParserPtr = std::unique_ptr<ITfLiteParser, void (*)(ITfLiteParser* parser)>;

// A front around an implementation object that this header only declares. Constructor and
// destructor are private, so instances are made by CreateRaw or Create and must end in Destroy.
class ITfLiteParser
{
public:
    struct TfLiteParserOptions
    {
        bool m_UseStandInForUnsupported = false;
        bool m_InferShapesAndValidate = false;
    };

    // The caller owns the raw pointer and must pass it to Destroy; a plain delete does not compile
    // outside the class.
    static ITfLiteParser* CreateRaw(const norvi::Optional<TfLiteParserOptions>& options = norvi::EmptyOptional());
    static ITfLiteParserPtr Create(const norvi::Optional<TfLiteParserOptions>& options = norvi::EmptyOptional());
    static void Destroy(ITfLiteParser* parser);

    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent);

    // A TensorFlow Lite model can hold several subgraphs, so a tensor name is looked up together
    // with its subgraph.
    BindingPointInfo GetNetworkInputBindingInfo(size_t subgraphId, const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(size_t subgraphId, const std::string& name) const;

    size_t GetSubgraphCount() const;
    std::vector<std::string> GetSubgraphInputTensorNames(size_t subgraphId) const;
    std::vector<std::string> GetSubgraphOutputTensorNames(size_t subgraphId) const;

private:
    ITfLiteParser(const norvi::Optional<TfLiteParserOptions>& options = norvi::EmptyOptional());
    ~ITfLiteParser();

    // The type is incomplete here, so the destructor must be defined where TfLiteParserImpl is
    // complete.
    std::unique_ptr<TfLiteParserImpl> pTfLiteParserImpl;
};

} // namespace norviTfLiteParser
