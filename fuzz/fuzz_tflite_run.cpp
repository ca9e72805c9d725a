//
// Feeds arbitrary bytes to the TensorFlow Lite front end and runs every network it accepts once on CpuRef.
// Seeds: as for fuzz_tflite.
//
#include "RunNetwork.hpp"

#include <norviTfLiteParser/ITfLiteParser.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzrun::Quiet();
    static norviTfLiteParser::ITfLiteParserPtr parser = norviTfLiteParser::ITfLiteParser::Create();
    const std::vector<uint8_t> bytes(data, data + size);
    try
    {
        norvi::INetworkPtr network = parser->CreateNetworkFromBinary(bytes);
        fuzzrun::Run(*network);
    }
    catch (const Exception&)
    {
    }
    return 0;
}
