//
// Binary caffemodel files read record by record: the top-level records are scanned with a reader of the
// protobuf wire format, each layer record is summarised by its place in the file and its name, type, bottoms
// and tops, and only the layers that the requested outputs need are parsed, one at a time, right before their
// handler runs. Weight blobs of other layers and legacy V1 records are skipped, never read.
//
#pragma once

#include "CaffeParser.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace norviUtils
{
class ModelFile;
}

namespace norviCaffeParser
{

/// The summary of one layer record.
struct LayerParameterInfo
{
    static const std::string INPUT;

    int64_t m_Position = 0; ///< file offset of the record's value (after its tag and length)
    int64_t m_Size = 0;     ///< byte length of that value
    std::string m_Name;
    std::string m_Type;
    std::vector<std::string> m_Tops;
    std::vector<std::string> m_Bottoms;
    bool m_TopRewritten = false;    ///< top 0 was replaced by the in-place resolution
    bool m_BottomRewritten = false; ///< bottom 0 was replaced by the in-place resolution

    void add_top(const char* buffer, size_t length) { m_Tops.emplace_back(buffer, length); }
    void add_bottom(const char* buffer, size_t length) { m_Bottoms.emplace_back(buffer, length); }
    /// The Input layer made for the net's legacy input list; a record read from a file never starts at 0.
    bool isImplicitInputLayer() const { return m_Position == 0 && m_Size == 0 && m_Type == INPUT; }
};

/// The net-level fields of the file.
struct NetParameterInfo
{
    std::string m_Name;
    std::vector<std::string> m_Inputs;
    std::vector<int32_t> m_InputDims;
    std::vector<caffe::BlobShape> m_InputBlobShapes;

    void add_input(const char* buffer, size_t length) { m_Inputs.emplace_back(buffer, length); }
};

class RecordByRecordCaffeParser : public ICaffeParser::CaffeParserImpl
{
public:
    RecordByRecordCaffeParser();

    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes,
                                                   const std::vector<std::string>& requestedOutputs) override;

private:
    void ProcessLayers(const NetParameterInfo& netParameterInfo, std::vector<LayerParameterInfo>& layerInfo,
                       const std::vector<std::string>& requestedOutputs,
                       std::vector<const LayerParameterInfo*>& sortedNodes);
    norvi::INetworkPtr LoadLayers(norviUtils::ModelFile& file,
                                  const std::vector<const LayerParameterInfo*>& sortedNodes,
                                  const NetParameterInfo& netParameterInfo);
    std::vector<const LayerParameterInfo*> GetInputs(const LayerParameterInfo& layerParam);

    std::map<std::string, const LayerParameterInfo*> m_LayerInfosByTop;
    std::vector<std::string> m_RequestedOutputs;
};

} // namespace norviCaffeParser
