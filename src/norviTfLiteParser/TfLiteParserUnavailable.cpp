//
// Placeholder until the TensorFlow Lite front end lands: every load is refused.
//
#include <norviTfLiteParser/ITfLiteParser.hpp>

namespace norviTfLiteParser
{

// Gives ITfLiteParser an empty implementation. Creating and destroying a parser works and the
// subgraph count is 0, while loads, binding lookups and tensor name lookups throw ParseException
// through one shared helper.
class TfLiteParserImpl
{};

namespace
{
// The noreturn mark lets methods that return a value have this call as their whole body, with no
// return statement and no warning about one.
[[noreturn]] void Unavailable()
{
    throw ParseException("The TensorFlow Lite front end is not available in this build");
}
} // namespace

ITfLiteParser::ITfLiteParser(const norvi::Optional<TfLiteParserOptions>&) : pTfLiteParserImpl(new TfLiteParserImpl()) {}
ITfLiteParser::~ITfLiteParser() = default;
ITfLiteParser* ITfLiteParser::CreateRaw(const norvi::Optional<TfLiteParserOptions>& options)
{
    return new ITfLiteParser(options);
}
ITfLiteParserPtr ITfLiteParser::Create(const norvi::Optional<TfLiteParserOptions>& options)
{
    // Destroy travels with the pointer as its deleter, so the delete runs in this library, next to
    // the matching new.
    return ITfLiteParserPtr(CreateRaw(options), &ITfLiteParser::Destroy);
}
void ITfLiteParser::Destroy(ITfLiteParser* parser) { delete parser; }
norvi::INetworkPtr ITfLiteParser::CreateNetworkFromBinaryFile(const char*) { Unavailable(); }
norvi::INetworkPtr ITfLiteParser::CreateNetworkFromBinary(const std::vector<uint8_t>&) { Unavailable(); }
BindingPointInfo ITfLiteParser::GetNetworkInputBindingInfo(size_t, const std::string&) const { Unavailable(); }
BindingPointInfo ITfLiteParser::GetNetworkOutputBindingInfo(size_t, const std::string&) const { Unavailable(); }
size_t ITfLiteParser::GetSubgraphCount() const { return 0; }
std::vector<std::string> ITfLiteParser::GetSubgraphInputTensorNames(size_t) const { Unavailable(); }
std::vector<std::string> ITfLiteParser::GetSubgraphOutputTensorNames(size_t) const { Unavailable(); }

} // namespace norviTfLiteParser
