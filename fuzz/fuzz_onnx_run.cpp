//
// ONNX models in protobuf text form through the front end; every network it accepts runs once on CpuRef.
// Seeds: as for fuzz_onnx.
//
#include "RunNetwork.hpp"

#include <norviOnnxParser/IOnnxParser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 16))
    {
        return 0;
    }
    fuzzrun::Quiet();
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parser = norviOnnxParser::IOnnxParser::Create();
    try
    {
        norvi::INetworkPtr network = parser->CreateNetworkFromString(text);
        fuzzrun::Run(*network);
    }
    catch (const Exception&)
    {
    }
    return 0;
}
