//
// ONNX front end.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <map>
#include <memory>
#include <string>

namespace norviOnnxParser
{

using BindingPointInfo = norvi::BindingPointInfo;

class OnnxParserImpl;
class IOnnxParser;
using IOnnxParserPtr = std::unique_ptr<IOnnxParser, void (*)(IOnnxParser* parser)>;

class IOnnxParser
{
public:
    static IOnnxParser* CreateRaw();
    static IOnnxParserPtr Create();
    static void Destroy(IOnnxParser* parser);

    /// Builds a network from a binary protobuf model file, a protobuf text file, or protobuf text in memory.
    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromString(const std::string& protoText);

    /// The same, with shapes for inputs whose model shape is not fully specified.
    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile,
                                                   const std::map<std::string, norvi::TensorShape>& inputShapes);
    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile,
                                                 const std::map<std::string, norvi::TensorShape>& inputShapes);
    norvi::INetworkPtr CreateNetworkFromString(const std::string& protoText,
                                               const std::map<std::string, norvi::TensorShape>& inputShapes);

    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

private:
    IOnnxParser();
    ~IOnnxParser();

    std::unique_ptr<OnnxParserImpl> m_Impl;
};

} // namespace norviOnnxParser
