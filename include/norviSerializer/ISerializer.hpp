//
// Writes a core network into the system's own serialized network format.
//
#pragma once

#include <norvi/INetwork.hpp>

#include <memory>
#include <ostream>

namespace norviSerializer
{

class ISerializer;
using ISerializerPtr = std::unique_ptr<ISerializer, void (*)(ISerializer* serializer)>;

class ISerializer
{
public:
    static ISerializer* CreateRaw();
    static ISerializerPtr Create();
    static void Destroy(ISerializer* serializer);

    /// Visits the network and keeps the finished buffer.
    void Serialize(const norvi::INetwork& inNetwork);
    /// Writes the finished buffer; false when there is none or the stream failed.
    bool SaveSerializedToStream(std::ostream& stream);

private:
    ISerializer();
    ~ISerializer();

    class SerializerImpl;
    std::unique_ptr<SerializerImpl> pSerializerImpl;
};

} // namespace norviSerializer
