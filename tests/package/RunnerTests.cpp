//
// orvantis-run as a user meets it: help and version, listing a model's inputs and outputs, defaults taken from
// the model, a subset of the outputs, warm-up and the summary of the timed runs, and where the profiling report
// goes. Each case runs the program in a scratch directory and checks its status and what it printed.
//
#include "onnx/OnnxTestHelpers.hpp"
#include "tflite/TfLiteModels.hpp"

#include <velkar/OrvantisVersion.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// Starts orvantis-run through a shell and collects its exit status, standard output and standard
// error in a Result. Before each test the fixture fills a fresh directory with two TfLite models,
// a two-output ONNX model and a FIFO, and Run starts the program there so that bare file names
// resolve. One test goes through a table of command lines; the other follows the profiling report
// to the file it lands in. A status of -1 means that no normal exit was seen.
struct Result
{
    int m_Status = -1;
    std::string m_Out;
    std::string m_Err;
};

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written by closing the string, adding an escaped quote and opening again: it's becomes
// 'it'\''s'. An empty text gives '', which still counts as an argument.
std::string Quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
    {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// A file that cannot be opened reads as an empty string, so a caller that needs the file must
// check for content.
std::string ReadAll(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class Runner : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test's name is part of the path, so different tests of this fixture do not share a
        // directory when they run in parallel.
        m_Dir = fs::path(::testing::TempDir()) /
                ("orvantis-run-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears what an interrupted earlier run may have left; mkfifo below would fail on a FIFO
        // that already exists.
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        Write("float.tflite", tflitetest::TinyConvNet(false));
        Write("quantized.tflite", tflitetest::TinyConvNet(true));
        // x [1,4] -> Relu -> y; x + x -> z.
        onnxtest::ModelBuilder model;
        model.Input("x", {1, 4}).Output("y", {1, 4}).Output("z", {1, 4});
        model.Node("Relu", {"x"}, {"y"});
        model.Node("Add", {"x", "x"}, {"z"});
        const std::string binary = model.Binary();
        Write("two_outputs.onnx", std::vector<uint8_t>(binary.begin(), binary.end()));
        // Opening a FIFO for reading normally waits until somebody writes to it. Nobody does here,
        // so the case that names it as a model expects an error and not a wait.
        ASSERT_EQ(mkfifo((m_Dir / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    void Write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        std::ofstream file(m_Dir / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    Result Run(const std::vector<std::string>& args)
    {
        // The emulator is left unquoted so that the shell can split it into a command with
        // arguments, or drop it when it is blank. The program and its arguments are quoted and
        // arrive unchanged.
        std::string command = "cd " + Quote(m_Dir.string()) + " && " + ORVANTIS_RUN_EMULATOR + " " + Quote(ORVANTIS_RUN);
        for (const std::string& arg : args)
        {
            command += " " + Quote(arg);
        }
        // popen passes on standard output only. Sending standard error to a file keeps the two
        // apart, so a case can tell which stream a message went to.
        command += " 2>" + Quote((m_Dir / "stderr.txt").string());
        Result result;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr)
        {
            ADD_FAILURE() << "cannot run " << command;
            return result;
        }
        char buffer[4096];
        size_t n = 0;
        // Reads until the program closes its output; only then is the status collected. Closing
        // the pipe earlier could end a program that is still writing.
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        {
            result.m_Out.append(buffer, n);
        }
        const int status = pclose(pipe);
        // pclose returns a wait status and not the exit code: it has to be unpacked before it can
        // be compared with values such as 2.
        result.m_Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.m_Err = ReadAll(m_Dir / "stderr.txt");
        return result;
    }

    fs::path m_Dir;
};

// One command line with what it must give. Each text in m_OutHas must occur somewhere in standard
// output and none of m_OutLacks may; the order of the texts is not checked.
struct RunnerCase
{
    const char* m_What;
    std::vector<std::string> m_Args;
    int m_Status;
    std::vector<std::string> m_OutHas;
    std::vector<std::string> m_OutLacks;
    // Empty demands that standard error is empty too, so a successful case also fails on a stray
    // warning.
    std::string m_ErrHas;
};

TEST_F(Runner, PrintsWhatItIsAskedForWithTheRightStatus)
{
    const std::string version = std::string("orvantis-run ") + ORVANTIS_VERSION + "\n";
    // Status 2 is expected for an argument the program does not know, 1 for a request it
    // understood but could not carry out. In the warm-up case, 3 runs after 2 warm-ups must print
    // "inference 3:" but not "inference 4:", which shows that warm-ups are not numbered as runs.
    const std::vector<RunnerCase> cases = {
        {"help goes to standard output", {"--help"}, 0, {"usage: orvantis-run", "--warmup N", "--list"}, {}, ""},
        {"version", {"--version"}, 0, {version}, {}, ""},
        {"a bad argument", {"--bogus"}, 2, {}, {"usage"}, "unknown argument '--bogus'"},
        {"list of a float model", {"--model", "float.tflite", "--list"}, 0,
         {"input 'input': Float32 [1,8,8,3]  (given as f32)", "output 'output': Float32 [1,5]  (given as f32)"},
         {"inference"}, ""},
        {"list of a quantized model", {"--model", "quantized.tflite", "--list"}, 0,
         {"input 'input': QAsymmU8 [1,8,8,3]  (given as u8)", "output 'output': QAsymmU8 [1,5]  (given as u8)"}, {},
         ""},
        {"list of two ONNX outputs", {"--model", "two_outputs.onnx", "--frontend", "onnx", "--list"}, 0,
         {"1 inputs, 2 outputs", "input 'x': Float32 [1,4]", "output 'y': Float32 [1,4]",
          "output 'z': Float32 [1,4]"},
         {}, ""},
        {"names, shapes and types from the model", {"--model", "quantized.tflite", "--backends", "CpuRef"}, 0,
         {"output output (5 values)", "inference 1:"}, {}, ""},
        {"a type the model does not declare", {"--model", "quantized.tflite", "--input", "input:f32"}, 1, {}, {},
         "input 'input' is QAsymmU8 in the model: give it as u8"},
        {"one output of two",
         {"--model", "two_outputs.onnx", "--frontend", "onnx", "--output", "z", "--backends", "CpuRef"}, 0,
         {"output z (4 values):"}, {"output y"}, ""},
        {"both outputs by default", {"--model", "two_outputs.onnx", "--frontend", "onnx", "--backends", "CpuAcc"}, 0,
         {"output y (4 values):", "output z (4 values):"}, {}, ""},
        {"warm-up and the summary",
         {"--model", "float.tflite", "--runs", "3", "--warmup", "2", "--backends", "CpuRef"}, 0,
         {"inference 3:", "inference: min ", " ms, median ", " ms, mean ", " ms over 3 runs after 2 warm-up"},
         {"inference 4:"}, ""},
        {"a missing model", {"--model", "missing.tflite"}, 1, {}, {}, "cannot read the model's inputs"},
        {"an own-format model that is a FIFO without a writer", {"--model", "fifo", "--frontend", "orvantis", "--list"},
         1, {}, {}, "cannot open fifo"},
        {"a Caffe model without outputs", {"--model", "float.tflite", "--frontend", "caffe", "--text", "--list"}, 1, {},
         {}, "declare no outputs: name the nodes to compute with --output NAME"},
    };
    for (const RunnerCase& c : cases)
    {
        SCOPED_TRACE(c.m_What);
        const Result result = Run(c.m_Args);
        // Expectations and not assertions, so one failing case does not hide the ones after it;
        // the trace names the case.
        EXPECT_EQ(result.m_Status, c.m_Status) << result.m_Out << result.m_Err;
        for (const std::string& text : c.m_OutHas)
        {
            EXPECT_NE(result.m_Out.find(text), std::string::npos) << "no '" << text << "' in:\n" << result.m_Out;
        }
        for (const std::string& text : c.m_OutLacks)
        {
            EXPECT_EQ(result.m_Out.find(text), std::string::npos) << "'" << text << "' in:\n" << result.m_Out;
        }
        if (c.m_ErrHas.empty())
        {
            EXPECT_EQ(result.m_Err, "");
        }
        else
        {
            EXPECT_NE(result.m_Err.find(c.m_ErrHas), std::string::npos) << result.m_Err;
        }
    }
}

TEST_F(Runner, TheProfilingReportGoesWhereAskedAndItsPlaceIsPrinted)
{
    const fs::path asked = m_Dir / "reports" / "last.json";
    // The directory is made beforehand, so the test does not depend on the program creating it.
    fs::create_directories(asked.parent_path());
    // Lies directly in the scratch directory because Run makes that the working directory.
    const fs::path facadeFile = m_Dir / "profilingmessage.txt";

    Result result = Run({"--model", "float.tflite", "--profile", asked.string(), "--runs", "2"});
    ASSERT_EQ(result.m_Status, 0) << result.m_Err;
    EXPECT_NE(result.m_Out.find("profile: written to " + asked.string() + "\n"), std::string::npos) << result.m_Out;
    EXPECT_NE(ReadAll(asked).find("\"kind\": \"Convolution2d\""), std::string::npos);
    // Has to come before the second run, which creates this very file. It shows that a report with
    // a path of its own leaves none behind in the default place.
    EXPECT_FALSE(fs::exists(facadeFile));

    // Without a path: where the facade writes it, and said so.
    result = Run({"--model", "float.tflite", "--profile", "--runs", "1"});
    ASSERT_EQ(result.m_Status, 0) << result.m_Err;
    EXPECT_NE(result.m_Out.find("profile: written to " + facadeFile.string() + "\n"), std::string::npos)
        << result.m_Out;
    EXPECT_FALSE(ReadAll(facadeFile).empty());
}

} // namespace
