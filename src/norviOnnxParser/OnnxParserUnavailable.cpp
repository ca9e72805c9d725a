//
// Placeholder until the ONNX front end lands: every load is refused.
//
#include <norviOnnxParser/IOnnxParser.hpp>

namespace norviOnnxParser
{

class OnnxParserImpl
{};

namespace
{
[[noreturn]] void Unavailable()
{
    throw ParseException("The ONNX front end is not available in this build");
}
} // namespace

IOnnxParser::IOnnxParser() : pOnnxParserImpl(new OnnxParserImpl()) {}
IOnnxParser::~IOnnxParser() = default;
IOnnxParser* IOnnxParser::CreateRaw() { return new IOnnxParser(); }
IOnnxParserPtr IOnnxParser::Create() { return IOnnxParserPtr(CreateRaw(), &IOnnxParser::Destroy); }
void IOnnxParser::Destroy(IOnnxParser* parser) { delete parser; }
norvi::INetworkPtr IOnnxParser::CreateNetworkFromBinaryFile(const char*) { Unavailable(); }
norvi::INetworkPtr IOnnxParser::CreateNetworkFromTextFile(const char*) { Unavailable(); }
norvi::INetworkPtr IOnnxParser::CreateNetworkFromString(const std::string&) { Unavailable(); }
BindingPointInfo IOnnxParser::GetNetworkInputBindingInfo(const std::string&) const { Unavailable(); }
BindingPointInfo IOnnxParser::GetNetworkOutputBindingInfo(const std::string&) const { Unavailable(); }

} // namespace norviOnnxParser
