//
// Reads a network in the system's own serialized network format.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <istream>
#include <memory>
#include <string>
#include <vector>

namespace norviDeserializer
{

// Rebuilds networks from serialized bytes, held in a vector or read from a stream, and reports the
// binding id and tensor description of inputs and outputs. Instances are made by the static Create
// functions and end in Destroy.
struct BindingPointInfo
{
    norvi::LayerBindingId m_BindingId;
    norvi::TensorInfo m_TensorInfo;
};

class IDeserializer;
using IDeserializerPtr = std::unique_ptr<IDeserializer, void (*)(IDeserializer* parser)>;

class IDeserializer
{
public:
    static IDeserializer* CreateRaw();
    static IDeserializerPtr Create();
    static void Destroy(IDeserializer* parser);

    norvi::INetworkPtr CreateNetworkFromBinary(const std::vector<uint8_t>& binaryContent);
    norvi::INetworkPtr CreateNetworkFromBinary(std::istream& binaryContent);

    BindingPointInfo GetNetworkInputBindingInfo(unsigned int layerId, const std::string& name) const;
    BindingPointInfo GetNetworkOutputBindingInfo(unsigned int layerId, const std::string& name) const;

private:
    IDeserializer();
    // Being private, it leaves Destroy as the way for clients to release an instance.
    ~IDeserializer();

    class DeserializerImpl;
    // The implementation type is incomplete here, so the destructor must be defined after that
    // type.
    std::unique_ptr<DeserializerImpl> pDeserializerImpl;
};

} // namespace norviDeserializer
