//
// libFuzzer target: ONNX models in protobuf text form through the whole front end. Any exception of the
// family is a proper refusal; anything else (a crash, a sanitizer report, another exception) is a finding.
//
#include <norviOnnxParser/IOnnxParser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Larger inputs only slow the search down: the text parser's work grows with the size, nothing else.
    if (size > (1u << 16))
    {
        return 0;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parser = norviOnnxParser::IOnnxParser::Create();
    try
    {
        parser->CreateNetworkFromString(text);
    }
    catch (const Exception&)
    {
    }
    return 0;
}
