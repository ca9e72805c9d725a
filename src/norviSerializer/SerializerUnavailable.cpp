//
// Placeholder until the serializer lands: serializing is refused.
//
#include <norviSerializer/ISerializer.hpp>

namespace norviSerializer
{

// Supplies an ISerializer that can be created and destroyed but holds no state: Serialize throws,
// and saving returns false without touching the stream.
class ISerializer::SerializerImpl
{};

ISerializer::ISerializer() : pSerializerImpl(new SerializerImpl()) {}
ISerializer::~ISerializer() = default;
ISerializer* ISerializer::CreateRaw() { return new ISerializer(); }
// Pairs the object with Destroy, so it is freed by the class that allocated it.
ISerializerPtr ISerializer::Create() { return ISerializerPtr(CreateRaw(), &ISerializer::Destroy); }
void ISerializer::Destroy(ISerializer* serializer) { delete serializer; }
void ISerializer::Serialize(const norvi::INetwork&)
{
    throw InvalidArgumentException("The serializer is not available in this build");
}
bool ISerializer::SaveSerializedToStream(std::ostream&) { return false; }

} // namespace norviSerializer
