//
// libFuzzer target: binary ONNX models through the whole front end. The front end reads binary models from
// files only, so each input is written to one scratch file of this process first. Any exception of the family
// is a proper refusal; anything else (a crash, a sanitizer report, another exception) is a finding.
// Seeds: the model.onnx files of libonnx-testdata (/usr/share/libonnx-testdata/data/node/*/model.onnx).
//
#include "ScratchFile.hpp"

#include <norviOnnxParser/IOnnxParser.hpp>

#include <norvi/Exceptions.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = fuzzscratch::ScratchPath("fuzz_onnx_binary", ".onnx");
    fuzzscratch::WriteScratch(path, data, size);
    auto parser = norviOnnxParser::IOnnxParser::Create();
    try
    {
        parser->CreateNetworkFromBinaryFile(path.c_str());
    }
    catch (const Exception&)
    {
    }
    return 0;
}
