//
// libFuzzer target: TensorFlow graphs in protobuf text form through the whole front end. Any exception of the
// family is a proper refusal; anything else (a crash, a sanitizer report, another exception) is a finding.
// Seeds: the .pbtxt files that tf_write_graphs writes. Like those, the graph is built for the float
// Placeholder "x" of shape [1, 4, 4, 2] and the output node "y".
//
#include <norviTfParser/ITfParser.hpp>

#include <norvi/Exceptions.hpp>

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
    auto parser = norviTfParser::ITfParser::Create();
    try
    {
        parser->CreateNetworkFromString(text.c_str(), {{"x", norvi::TensorShape({1, 4, 4, 2})}}, {"y"});
    }
    catch (const Exception&)
    {
    }
    return 0;
}
