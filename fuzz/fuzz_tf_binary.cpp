//
// libFuzzer target: binary TensorFlow graphs through the whole front end. The front end reads binary graphs
// from files only, so each input is written to one scratch file of this process first. Any exception of the
// family is a proper refusal; anything else (a crash, a sanitizer report, another exception) is a finding.
// Seeds: the .pb files that tf_write_graphs writes. Like those, the graph is built for the float Placeholder
// "x" of shape [1, 4, 4, 2] and the output node "y".
//
#include <norviTfParser/ITfParser.hpp>

#include <norvi/Exceptions.hpp>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::string g_ScratchPath;

void RemoveScratch()
{
    std::remove(g_ScratchPath.c_str());
}

const std::string& ScratchPath()
{
    const char* dir = std::getenv("TMPDIR");
    g_ScratchPath = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_tf_binary." +
                    std::to_string(getpid()) + ".pb";
    std::atexit(RemoveScratch);
    return g_ScratchPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = ScratchPath();
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
    {
        std::abort();
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
    {
        std::abort();
    }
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
