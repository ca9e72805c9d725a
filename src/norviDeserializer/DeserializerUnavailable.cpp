//
// Placeholder until the reader of the own format lands: every load is refused.
//
#include <norviDeserializer/IDeserializer.hpp>

namespace norviDeserializer
{

// Must be a complete type before the constructor below, which creates one with new.
class IDeserializer::DeserializerImpl
{};

namespace
{
// [[noreturn]] lets the four loaders and queries below end without a return value, although their
// return types are not void.
[[noreturn]] void Unavailable()
{
    throw ParseException("The reader of the serialized network format is not available in this build");
}
} // namespace

IDeserializer::IDeserializer() : pDeserializerImpl(new DeserializerImpl()) {}
IDeserializer::~IDeserializer() = default;
IDeserializer* IDeserializer::CreateRaw() { return new IDeserializer(); }
// Pairs the object with Destroy as its deleter, so the caller's pointer releases it through this
// library's own delete.
IDeserializerPtr IDeserializer::Create() { return IDeserializerPtr(CreateRaw(), &IDeserializer::Destroy); }
void IDeserializer::Destroy(IDeserializer* parser) { delete parser; }
norvi::INetworkPtr IDeserializer::CreateNetworkFromBinary(const std::vector<uint8_t>&) { Unavailable(); }
norvi::INetworkPtr IDeserializer::CreateNetworkFromBinary(std::istream&) { Unavailable(); }
BindingPointInfo IDeserializer::GetNetworkInputBindingInfo(unsigned int, const std::string&) const { Unavailable(); }
BindingPointInfo IDeserializer::GetNetworkOutputBindingInfo(unsigned int, const std::string&) const { Unavailable(); }

} // namespace norviDeserializer
