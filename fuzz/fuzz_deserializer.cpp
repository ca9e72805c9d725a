//
// Feeds arbitrary bytes to the reader of the serialized network format. Only exceptions of the family may come
// out: anything else, a crash or a sanitizer report is a finding.
//
#include <norviDeserializer/IDeserializer.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static norviDeserializer::IDeserializerPtr reader = norviDeserializer::IDeserializer::Create();
    // A vector gives the buffer the allocator's alignment, as a file read into memory has.
    const std::vector<uint8_t> bytes(data, data + size);
    try
    {
        reader->CreateNetworkFromBinary(bytes);
    }
    catch (const Exception&)
    {
    }
    return 0;
}
