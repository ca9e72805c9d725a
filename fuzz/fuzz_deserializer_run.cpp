//
// Feeds arbitrary bytes to the reader of the serialized network format and runs every network it accepts once
// on CpuRef. Seeds: as for fuzz_deserializer.
//
#include "RunNetwork.hpp"

#include <norviDeserializer/IDeserializer.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzrun::Quiet();
    static norviDeserializer::IDeserializerPtr reader = norviDeserializer::IDeserializer::Create();
    const std::vector<uint8_t> bytes(data, data + size);
    try
    {
        norvi::INetworkPtr network = reader->CreateNetworkFromBinary(bytes);
        fuzzrun::Run(*network);
    }
    catch (const Exception&)
    {
    }
    return 0;
}
