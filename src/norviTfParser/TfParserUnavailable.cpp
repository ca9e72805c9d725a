//
// The TensorFlow GraphDef front end is not part of this build: every load is refused.
//
#include <norviTfParser/ITfParser.hpp>

namespace norviTfParser
{

// Lets callers create and destroy a parser as usual, while each load and binding query ends in the
// same ParseException. The empty class gives the constructor a complete type to create.
class TfParserImpl
{};

namespace
{
// Being noreturn lets the value-returning methods below end in this call without a return
// statement.
[[noreturn]] void Unavailable()
{
    throw ParseException("The TensorFlow front end is not available in this build");
}
} // namespace

ITfParser::ITfParser() : pTfParserImpl(new TfParserImpl()) {}
ITfParser::~ITfParser() = default;

// The caller owns the result and must pass it to Destroy.
ITfParser* ITfParser::CreateRaw()
{
    return new ITfParser();
}

ITfParserPtr ITfParser::Create()
{
    // Destroy as the deleter pairs the new in CreateRaw with the delete in this file.
    return ITfParserPtr(CreateRaw(), &ITfParser::Destroy);
}

void ITfParser::Destroy(ITfParser* parser)
{
    delete parser;
}

// The arguments are ignored, so even a null path gives the same exception.
norvi::INetworkPtr ITfParser::CreateNetworkFromTextFile(const char*, const std::map<std::string, norvi::TensorShape>&,
                                                        const std::vector<std::string>&)
{
    Unavailable();
}

norvi::INetworkPtr ITfParser::CreateNetworkFromBinaryFile(const char*,
                                                          const std::map<std::string, norvi::TensorShape>&,
                                                          const std::vector<std::string>&)
{
    Unavailable();
}

norvi::INetworkPtr ITfParser::CreateNetworkFromString(const char*, const std::map<std::string, norvi::TensorShape>&,
                                                      const std::vector<std::string>&)
{
    Unavailable();
}

BindingPointInfo ITfParser::GetNetworkInputBindingInfo(const std::string&) const
{
    Unavailable();
}

BindingPointInfo ITfParser::GetNetworkOutputBindingInfo(const std::string&) const
{
    Unavailable();
}

} // namespace norviTfParser
