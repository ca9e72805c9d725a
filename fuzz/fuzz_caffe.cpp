//
// libFuzzer target: Caffe networks through both load paths of the front end, each input once as prototxt text
// and once as a binary caffemodel read record by record (written to one scratch file of this process first).
// Any exception of the family is a proper refusal; anything else (a crash, a sanitizer report, another
// exception) is a finding. Seeds: caffe_write_seeds DIR (a prototxt and a caffemodel per layer family).
//
#include "ScratchFile.hpp"

#include <norviCaffeParser/ICaffeParser.hpp>

#include <norvi/Exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{

// The seeds' outputs; a requested name that the input lacks is refused early, which is also a path worth taking.
const std::vector<std::string> RequestedOutputs = {"prob"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Larger inputs only slow the search down: the parsers' work grows with the size, nothing else.
    if (size > (1u << 16))
    {
        return 0;
    }
    auto parser = norviCaffeParser::ICaffeParser::Create();
    const std::string text(reinterpret_cast<const char*>(data), size);
    try
    {
        parser->CreateNetworkFromString(text.c_str(), {}, RequestedOutputs);
    }
    catch (const Exception&)
    {}

    static const std::string path = fuzzscratch::ScratchPath("fuzz_caffe", ".caffemodel");
    fuzzscratch::WriteScratch(path, data, size);
    try
    {
        parser->CreateNetworkFromBinaryFile(path.c_str(), {}, RequestedOutputs);
    }
    catch (const Exception&)
    {}
    return 0;
}
