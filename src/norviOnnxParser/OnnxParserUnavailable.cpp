//
// Placeholder until the ONNX front end lands: every load is refused.
//
#include <norviOnnxParser/IOnnxParser.hpp>

namespace norviOnnxParser
{

// An empty class is enough here: the constructor's new expression needs a complete type, and no
// call below reads any state from it.
class OnnxParserImpl
{};

namespace
{
// Marked noreturn so that the functions below, which promise a network or a binding, can end in
// this call without a return statement.
[[noreturn]] void Unavailable()
{
    throw ParseException("The ONNX front end is not available in this build");
}
} // namespace

IOnnxParser::IOnnxParser() : m_Impl(new OnnxParserImpl()) {}
IOnnxParser::~IOnnxParser() = default;
IOnnxParser* IOnnxParser::CreateRaw() { return new IOnnxParser(); }
// Creating and destroying a parser both work; only loads and binding queries throw. Destroy is the
// deleter, so the delete runs inside this library.
IOnnxParserPtr IOnnxParser::Create() { return IOnnxParserPtr(CreateRaw(), &IOnnxParser::Destroy); }
void IOnnxParser::Destroy(IOnnxParser* parser) { delete parser; }
// The argument is unnamed and unread, so a null pointer or a missing file ends in the same
// ParseException.
norvi::INetworkPtr IOnnxParser::CreateNetworkFromBinaryFile(const char*) { Unavailable(); }
norvi::INetworkPtr IOnnxParser::CreateNetworkFromTextFile(const char*) { Unavailable(); }
norvi::INetworkPtr IOnnxParser::CreateNetworkFromString(const std::string&) { Unavailable(); }
norvi::INetworkPtr IOnnxParser::CreateNetworkFromBinaryFile(const char*, const std::map<std::string, norvi::TensorShape>&)
{
    Unavailable();
}
norvi::INetworkPtr IOnnxParser::CreateNetworkFromTextFile(const char*, const std::map<std::string, norvi::TensorShape>&)
{
    Unavailable();
}
norvi::INetworkPtr IOnnxParser::CreateNetworkFromString(const std::string&, const std::map<std::string, norvi::TensorShape>&)
{
    Unavailable();
}
BindingPointInfo IOnnxParser::GetNetworkInputBindingInfo(const std::string&) const { Unavailable(); }
BindingPointInfo IOnnxParser::GetNetworkOutputBindingInfo(const std::string&) const { Unavailable(); }

} // namespace norviOnnxParser
