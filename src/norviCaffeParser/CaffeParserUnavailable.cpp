//
// The Caffe front end is not part of this build: every load is refused.
//
#include <norviCaffeParser/ICaffeParser.hpp>

namespace norviCaffeParser
{

class CaffeParserImpl
{};

namespace
{
// Shared by the three load functions and the two binding lookups. [[noreturn]] lets those
// functions, which all have a return type, end in this call without a return statement.
[[noreturn]] void Unavailable()
{
    throw ParseException("The Caffe front end is not available in this build");
}
} // namespace

ICaffeParser::ICaffeParser() : pCaffeParserImpl(new CaffeParserImpl()) {}
ICaffeParser::~ICaffeParser() = default;

// The caller owns the raw pointer and must end its life through Destroy.
ICaffeParser* ICaffeParser::CreateRaw()
{
    return new ICaffeParser();
}

// Destroy travels with the pointer as its deleter, so the holder need not release the parser by
// hand.
ICaffeParserPtr ICaffeParser::Create()
{
    return ICaffeParserPtr(CreateRaw(), &ICaffeParser::Destroy);
}

// A null parser is accepted, since deleting null does nothing.
void ICaffeParser::Destroy(ICaffeParser* parser)
{
    delete parser;
}

// The arguments are unnamed because none is read: a missing file gives the same ParseException as
// a valid one.
norvi::INetworkPtr ICaffeParser::CreateNetworkFromTextFile(const char*, const std::map<std::string, norvi::TensorShape>&,
                                                        const std::vector<std::string>&)
{
    Unavailable();
}

norvi::INetworkPtr ICaffeParser::CreateNetworkFromBinaryFile(const char*,
                                                          const std::map<std::string, norvi::TensorShape>&,
                                                          const std::vector<std::string>&)
{
    Unavailable();
}

norvi::INetworkPtr ICaffeParser::CreateNetworkFromString(const char*, const std::map<std::string, norvi::TensorShape>&,
                                                      const std::vector<std::string>&)
{
    Unavailable();
}

// Throws for every name, as no load here can have recorded a binding.
BindingPointInfo ICaffeParser::GetNetworkInputBindingInfo(const std::string&) const
{
    Unavailable();
}

BindingPointInfo ICaffeParser::GetNetworkOutputBindingInfo(const std::string&) const
{
    Unavailable();
}

} // namespace norviCaffeParser
