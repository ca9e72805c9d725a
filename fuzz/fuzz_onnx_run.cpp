//
// ONNX models, binary or in protobuf text form, through the front end; every network it accepts runs once on
// CpuRef and CpuAcc. Each input is tried as a binary model first (through a scratch file: the front end reads
// binary models from files only), and, when that is refused, as text.
// Seeds: as for fuzz_onnx and fuzz_onnx_binary.
//
#include "RunNetwork.hpp"
#include "ScratchFile.hpp"

#include <norviOnnxParser/IOnnxParser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace
{
// Larger inputs make slow runs without reaching other code; text parsing is the slower of the two.
constexpr size_t kMaxBinaryBytes = size_t(1) << 20;
constexpr size_t kMaxTextBytes = size_t(1) << 16;

void ParseAndRun(const std::function<norvi::INetworkPtr(norviOnnxParser::IOnnxParser&)>& parse)
{
    auto parser = norviOnnxParser::IOnnxParser::Create();
    norvi::INetworkPtr network = parse(*parser);
    fuzzrun::Run(*network);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxBinaryBytes)
    {
        return 0;
    }
    fuzzrun::Quiet();
    static const std::string path = fuzzscratch::ScratchPath("fuzz_onnx_run", ".onnx");
    fuzzscratch::WriteScratch(path, data, size);
    try
    {
        ParseAndRun([&](norviOnnxParser::IOnnxParser& parser) {
            return parser.CreateNetworkFromBinaryFile(path.c_str());
        });
        return 0;
    }
    catch (const ParseException&)
    {
        // Not a binary model (or one refused while it was read): it may still be text.
    }
    catch (const Exception&)
    {
        return 0;
    }
    if (size > kMaxTextBytes)
    {
        return 0;
    }
    try
    {
        const std::string text(reinterpret_cast<const char*>(data), size);
        ParseAndRun([&](norviOnnxParser::IOnnxParser& parser) { return parser.CreateNetworkFromString(text); });
    }
    catch (const Exception&)
    {
    }
    return 0;
}
