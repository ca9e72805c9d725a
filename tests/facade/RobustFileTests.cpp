//
// Loading from odd paths, saving under a file-size limit, and inference containers of another element type:
// every failure is a status code, returned at once, and a failed save leaves what was there.
//
#include "FacadeTestHelpers.hpp"

#include <OddFiles.hpp>

#include <velkar/IOrvantis.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace facadetest;
using velkar::FrontendId;

namespace
{

std::string ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> DirectoryEntries(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
    {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Status of one LoadNetwork run in a child process, or -1 when it did not return within the deadline (5 s:
// reading the 2.5 GiB file, or blocking on the FIFO, takes longer).
int LoadInChild(const std::string& path, FrontendId frontend, velkar::ModelFormat format)
{
    const oddfiles::ChildResult child = oddfiles::RunInChild(
        [&] {
            std::freopen("/dev/null", "w", stdout);
            velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
            velkar::ModelParams params = PreluParams();
            params.m_ModelFormat = format;
            int networkId = -1;
            return facade->LoadNetwork(path.c_str(), networkId, frontend, params, velkar::DataType::Float32,
                                       velkar::QuantizeDataType::None);
        },
        std::chrono::seconds(5));
    return child.finished ? child.exitCode : -1;
}

class RobustFileTest : public ::testing::Test
{
protected:
    ScratchDir m_Dir;
};

// Each loader on each odd path answers with its status code at once: nothing blocks on a FIFO, nothing reads
// a device that never ends, nothing reads a file above the 2 GiB a model can hold. A file that opens but
// holds nothing readable is refused the way each front end refuses no bytes (the own format's reader with 8,
// the others with 11); a file that cannot be opened at all is the "not found" (6) of ONNX, TensorFlow and
// Caffe, and the last two also report a path that names no regular file as not found.
TEST_F(RobustFileTest, OddPathsGiveStatusCodesAtOnce)
{
    oddfiles::MakeFifo(m_Dir.Path("fifo"));
    oddfiles::MakeSparseFile(m_Dir.Path("sparse"), oddfiles::OversizedFileBytes);
    WriteFile(m_Dir.Path("empty"), "");
    const bool unreadable = oddfiles::MakeUnreadableFile(m_Dir.Path("unreadable"));
    struct Loader
    {
        const char* name;
        FrontendId frontend;
        velkar::ModelFormat format;
    };
    const Loader loaders[] = {
        {"TensorFlow Lite", FrontendId::TFlite, velkar::ModelFormat::Binary},
        {"ONNX binary", FrontendId::ONNX, velkar::ModelFormat::Binary},
        {"ONNX text", FrontendId::ONNX, velkar::ModelFormat::Text},
        {"own format", FrontendId::OrvantisIR, velkar::ModelFormat::Binary},
        {"TensorFlow binary", FrontendId::TensorFlow, velkar::ModelFormat::Binary},
        {"TensorFlow text", FrontendId::TensorFlow, velkar::ModelFormat::Text},
        {"Caffe binary", FrontendId::Caffe, velkar::ModelFormat::Binary},
        {"Caffe text", FrontendId::Caffe, velkar::ModelFormat::Text},
    };
    struct Case
    {
        const char* name;
        std::string path;
        int expected[std::size(loaders)]; // in the order of loaders
    };
    const Case cases[] = {
        {"directory", m_Dir.Root(), {11, 11, 11, 8, 6, 6, 6, 6}},
        {"FIFO without a writer", m_Dir.Path("fifo"), {11, 11, 11, 8, 6, 6, 6, 6}},
        {"endless device", "/dev/zero", {11, 11, 11, 8, 6, 6, 6, 6}},
        // Regular, of size 0, and every read fails with EIO: nothing is read from it.
        {"file whose reads fail", "/proc/self/mem", {11, 11, 11, 8, 11, 11, 11, 11}},
        {"empty file", m_Dir.Path("empty"), {11, 11, 11, 8, 11, 11, 11, 11}},
        // Caffe's binary reader takes files of any size record by record: it refuses this one at its first byte,
        // a tag of the reserved field number 0.
        {"sparse file of 2.5 GiB", m_Dir.Path("sparse"), {11, 11, 11, 11, 11, 11, 11, 11}},
        {"unreadable file", m_Dir.Path("unreadable"), {11, 6, 6, 8, 6, 6, 6, 6}},
    };
    for (const Case& c : cases)
    {
        if (c.path == m_Dir.Path("unreadable") && !unreadable)
        {
            std::printf("skipped row 'unreadable file': permissions do not stop this user (root)\n");
            continue;
        }
        for (size_t i = 0; i < std::size(loaders); ++i)
        {
            SCOPED_TRACE(std::string(c.name) + ", " + loaders[i].name);
            EXPECT_EQ(LoadInChild(c.path, loaders[i].frontend, loaders[i].format), c.expected[i]);
        }
    }
}

// The oversized file is refused by its size, with a line that says so.
TEST_F(RobustFileTest, OversizedFileIsRefusedBySize)
{
    const std::string sparse = m_Dir.Path("sparse");
    oddfiles::MakeSparseFile(sparse, oddfiles::OversizedFileBytes);
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    for (FrontendId frontend : {FrontendId::TFlite, FrontendId::ONNX, FrontendId::OrvantisIR})
    {
        SCOPED_TRACE(static_cast<int>(frontend));
        int networkId = -1;
        ConsoleCapture console;
        EXPECT_EQ(facade->LoadNetwork(sparse.c_str(), networkId, frontend, PreluParams(), velkar::DataType::Float32,
                                      velkar::QuantizeDataType::None),
                  11);
        console.Stop();
        EXPECT_NE(console.Out().find("2684354560 bytes, more than the 2147483647 bytes a model can hold"),
                  std::string::npos)
            << console.Out();
    }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool AddressSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool AddressSanitizerBuild = true;
#else
constexpr bool AddressSanitizerBuild = false;
#endif
#else
constexpr bool AddressSanitizerBuild = false;
#endif

// A model file the process has no memory for (1.5 GiB under an address-space limit of 1 GiB more than the
// process already uses) is a status code, not std::bad_alloc out of LoadNetwork.
TEST_F(RobustFileTest, FileLargerThanTheMemoryLeftIsAStatusCode)
{
    if (AddressSanitizerBuild)
    {
        GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit this test could set";
    }
    const std::string big = m_Dir.Path("big");
    oddfiles::MakeSparseFile(big, off_t(3) << 29);
    struct Case
    {
        FrontendId frontend;
        int expected;
        const char* printed; // a part of what LoadNetwork prints
    };
    const Case cases[] = {
        {FrontendId::TFlite, 11, "no memory for its 1610612736 bytes"},
        {FrontendId::ONNX, 11, "no memory for its 1610612736 bytes"},
        {FrontendId::OrvantisIR, 8, "Invalid (null) binary content"},
        {FrontendId::TensorFlow, 11, "Failed to parse protobuf file"},
    };
    const std::string printed = m_Dir.Path("printed");
    constexpr int limitNotApplied = 201;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.frontend));
        const oddfiles::ChildResult child = oddfiles::RunInChild(
            [&] {
                std::freopen(printed.c_str(), "w", stdout);
                velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
                long pages = 0;
                std::ifstream("/proc/self/statm") >> pages;
                const rlim_t used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
                const rlimit limit{used + (rlim_t(1) << 30), used + (rlim_t(1) << 30)};
                if (setrlimit(RLIMIT_AS, &limit) != 0)
                {
                    return 200;
                }
                // qemu-user accepts RLIMIT_AS but does not apply it to the emulated program (it would bind the
                // emulator's own memory): an address range twice the limit's headroom must be refused.
                void* probe = mmap(nullptr, size_t(1) << 31, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (probe != MAP_FAILED)
                {
                    munmap(probe, size_t(1) << 31);
                    return limitNotApplied;
                }
                int networkId = -1;
                return facade->LoadNetwork(big.c_str(), networkId, c.frontend, PreluParams(),
                                           velkar::DataType::Float32, velkar::QuantizeDataType::None);
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(child.finished) << "did not return within 20 s";
        if (child.exitCode == limitNotApplied)
        {
            GTEST_SKIP() << "the address-space limit (RLIMIT_AS) is not applied here, as under qemu-user";
        }
        EXPECT_EQ(child.exitCode, c.expected);
        EXPECT_NE(ReadBytes(printed).find(c.printed), std::string::npos) << ReadBytes(printed);
    }
}

// A save that fails part way (here at a file-size limit of 64 bytes) leaves the earlier good file exactly as
// it was and no temporary file behind; the same save without the limit replaces the file.
TEST_F(RobustFileTest, FailedSaveLeavesTheEarlierFile)
{
    const std::string model = m_Dir.Path("prelu.tflite");
    WritePreluTfLite(model);
    const std::string target = m_Dir.Path("saved.orv");
    const std::string earlier(1000, 'e');
    WriteFile(target, earlier);

    const auto saveInChild = [&](bool limited) {
        return oddfiles::RunInChild(
            [&] {
                std::freopen("/dev/null", "w", stdout);
                velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
                int networkId = -1;
                if (facade->LoadNetwork(model.c_str(), networkId, FrontendId::TFlite, PreluParams(),
                                        velkar::DataType::Float32, velkar::QuantizeDataType::None) != 1)
                {
                    return 100;
                }
                if (limited)
                {
                    signal(SIGXFSZ, SIG_IGN);
                    const rlimit limit{64, 64};
                    setrlimit(RLIMIT_FSIZE, &limit);
                }
                return facade->SerializerNetwork(target.c_str(), networkId);
            },
            std::chrono::seconds(20));
    };
    const oddfiles::ChildResult limited = saveInChild(true);
    ASSERT_TRUE(limited.finished);
    EXPECT_EQ(limited.exitCode, 8);
    EXPECT_EQ(ReadBytes(target), earlier);
    EXPECT_EQ(DirectoryEntries(m_Dir.Root()), (std::vector<std::string>{"prelu.tflite", "saved.orv"}));

    const oddfiles::ChildResult unlimited = saveInChild(false);
    ASSERT_TRUE(unlimited.finished);
    EXPECT_EQ(unlimited.exitCode, 1);
    const std::string saved = ReadBytes(target);
    EXPECT_GT(saved.size(), 64u);
    EXPECT_NE(saved, earlier);
    EXPECT_EQ(DirectoryEntries(m_Dir.Root()), (std::vector<std::string>{"prelu.tflite", "saved.orv"}));
}

// Inference refuses containers whose element type is not the binding's, even when counts and byte sizes
// agree, with 8 and a line that names both types.
TEST_F(RobustFileTest, InferenceRefusesContainersOfAnotherElementType)
{
    const std::string model = m_Dir.Path("prelu.tflite");
    WritePreluTfLite(model);
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    int networkId = -1;
    ASSERT_EQ(facade->LoadNetwork(model.c_str(), networkId, FrontendId::TFlite, PreluParams(),
                                  velkar::DataType::Float32, velkar::QuantizeDataType::None),
              1);
    ASSERT_EQ(facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {"CpuRef"}), 1);
    struct Case
    {
        const char* name;
        std::vector<TensorData> inputs;
        std::vector<TensorData> outputs;
        const char* line;
    };
    const Case cases[] = {
        {"ints for a float input", {std::vector<int>{1, 2, 3}, std::vector<float>(3)}, {std::vector<float>(3)},
         "The input tensor has incorrect element type (expected Float32 got a container of int)"},
        {"ints for a float output", {std::vector<float>(3), std::vector<float>(3)}, {std::vector<int>(3)},
         "Output tensor has incorrect element type (expected Float32 got a container of int)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<TensorData> inputs = c.inputs;
        std::vector<TensorData> outputs = c.outputs;
        ConsoleCapture console;
        EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 8);
        console.Stop();
        EXPECT_EQ(console.Out(), std::string("Inference EnqueueWorkload - Exception msg :") + c.line + "\n");
        if (std::holds_alternative<std::vector<int>>(outputs[0]))
        {
            EXPECT_EQ(std::get<std::vector<int>>(outputs[0]), std::vector<int>(3)) << "an output was written";
        }
    }
}

} // namespace
