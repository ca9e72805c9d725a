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

    norvi::INetworkPtr CreateNetworkFromBinaryFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromTextFile(const char* graphFile);
    norvi::INetworkPtr CreateNetworkFromString(const std::string& protoText);

    BindingPointInfo GetNetworkInputBindingInfo(const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(const std::string& name) const;

private:
    IOnnxParser();
    ~IOnnxParser();

    std::unique_ptr<OnnxParserImpl> pOnnxParserImpl;
};

} // namespace norviOnnxParser
