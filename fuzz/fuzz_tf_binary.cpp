//
// libFuzzer target: binary TensorFlow graphs through the whole front end. The front end reads binary graphs
// from files only, so each input is written to one scratch file of this process first. Any exception of the
// family is a proper refusal; anything else (a crash, a sanitizer report, another exception) is a finding.
// Seeds: the .pb files that tf_write_graphs writes. Like those, the graph is built for the float Placeholder
// "x" of shape [1, 4, 4, 2] and the output node "y".
//
#include "ScratchFile.hpp"

#include <norviTfParser/ITfParser.hpp>

#include <norvi/Exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzscratch::ScratchPath("fuzz_tf_binary", ".pb");
    fuzzscratch::WriteScratch(path, data, size);
    auto parser = norviTfParser::ITfParser::Create();
    try
    {
        parser->CreateNetworkFromBinaryFile(path.c_str(), {{"x", norvi::TensorShape({1, 4, 4, 2})}}, {"y"});
    }
    catch (const Exception&)
    {
    }
    return 0;
}
