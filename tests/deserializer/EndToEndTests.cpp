//
// A TensorFlow Lite model loaded, saved and loaded back as OrvantisIR runs to exactly the outputs of the model it
// came from, on CpuRef and on CpuAcc; and every network the TensorFlow Lite front end builds loads back the same.
//
#include "NetworkDump.hpp"

#include "tflite/TfLiteModels.hpp"

#include <norviDeserializer/IDeserializer.hpp>
#include <norviSerializer/ISerializer.hpp>
#include <norviTfLiteParser/ITfLiteParser.hpp>
#include <velkar/IOrvantis.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace
{

/// A file in the temporary directory, removed when the test ends.
class TempFile
{
public:
    // Only builds the name. The process id keeps test processes that run at the same time from
    // writing to each other's files.
    explicit TempFile(const std::string& stem)
        : m_Path(testing::TempDir() + stem + "_" + std::to_string(::getpid()))
    {}
    // Also runs when an ASSERT returns early from the test body. The result of remove is ignored,
    // so a path that was never written does no harm.
    ~TempFile() { std::remove(m_Path.c_str()); }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

// Binary mode keeps the bytes free of newline translation. The stream is closed when the function
// returns, so the model can be opened by path right after the call.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The same two names serve both the TensorFlow Lite load and the OrvantisIR load, so the second
// load depends on the saved file keeping the layer names.
velkar::ModelParams Params()
{
    velkar::ModelParams params;
    params.m_InputNames = {"input"};
    params.m_OutputNames = {"output"};
    return params;
}

/// Compiles the network for one backend and runs it on the input.
velkar::TensorData CompileAndRun(velkar::IOrvantis& facade, int networkId, const std::string& backend,
                       const velkar::TensorData& input, size_t outputElements, bool quantized)
{
    // EXPECT and not ASSERT, because ASSERT macros return without a value and can't be used in a
    // function that returns one. After a failed compile the run still goes on and is reported too.
    EXPECT_EQ(facade.NetworkCompile(networkId, velkar::RuntimeOptions(), {backend}), 1) << backend;
    std::vector<velkar::TensorData> inputs = {input};
    std::vector<velkar::TensorData> outputs;
    // The output buffer is made here with its final size and element type: bytes for the quantized
    // model, floats otherwise. The variant's alternative also decides how the results are compared
    // later.
    if (quantized)
    {
        outputs.emplace_back(std::vector<uint8_t>(outputElements));
    }
    else
    {
        outputs.emplace_back(std::vector<float>(outputElements));
    }
    EXPECT_EQ(facade.Inference(networkId, inputs, outputs, velkar::Priority::Low), 1) << backend;
    return outputs[0];
}

TEST(DeserializerEndToEnd, SavedTfLiteModelRunsToTheSameOutputs)
{
    // Each pass makes its own files, facade and input, so nothing carries over from the float pass
    // to the uint8 pass.
    for (bool quantized : {false, true})
    {
        SCOPED_TRACE(quantized ? "uint8" : "float");
        TempFile model("deserializer_convnet.tflite");
        TempFile saved("deserializer_convnet.orvantis");
        WriteFile(model.Path(), tflitetest::TinyConvNet(quantized));

        // One facade holds both networks, told apart by the ids that the two loads fill in.
        auto facade = velkar::IOrvantis::Create();
        const velkar::DataType dataType = quantized ? velkar::DataType::QAsymmU8 : velkar::DataType::Float32;
        int fromTfLite = -1;
        ASSERT_EQ(facade->LoadNetwork(model.Path().c_str(), fromTfLite, velkar::FrontendId::TFlite, Params(), dataType,
                                      velkar::QuantizeDataType::None),
                  1);
        // Saved after loading and before any compile, so the file holds the network as the front
        // end built it and not what a backend made of it.
        ASSERT_EQ(facade->SerializerNetwork(saved.Path().c_str(), fromTfLite), 1);
        int fromIr = -1;
        ASSERT_EQ(facade->LoadNetwork(saved.Path().c_str(), fromIr, velkar::FrontendId::OrvantisIR, Params(), dataType,
                                      velkar::QuantizeDataType::None),
                  1);

        velkar::TensorData input;
        if (quantized)
        {
            // 8 * 8 * 3 gives 192 bytes. As 29 is odd, the step repeats only after 256 values, so
            // all 192 differ: 7, 36, 65, and 12 at index 9, where 268 wraps around.
            std::vector<uint8_t> bytes(8 * 8 * 3);
            for (size_t i = 0; i < bytes.size(); ++i)
            {
                bytes[i] = static_cast<uint8_t>((i * 29 + 7) % 256);
            }
            input = bytes;
        }
        else
        {
            input = tflitetest::Weights(8 * 8 * 3, 9);
        }

        std::vector<velkar::TensorData> results;
        // The order matters: results[0] is the CpuRef output and results[1] the CpuAcc output in
        // the comparison below. Both networks are compiled again for each backend.
        for (const std::string backend : {"CpuRef", "CpuAcc"})
        {
            const auto original = CompileAndRun(*facade, fromTfLite, backend, input, 5, quantized);
            const auto reloaded = CompileAndRun(*facade, fromIr, backend, input, 5, quantized);
            // Exact equality, without a tolerance: the same backend gets the same input, so any
            // difference comes from saving and loading.
            EXPECT_EQ(reloaded, original) << backend;
            results.push_back(original);
        }
        // The fast backend agrees with the reference within rounding.
        if (!quantized)
        {
            // std::get throws if the variant holds another type, so this stays inside the float
            // branch. The uint8 outputs are compared within each backend only.
            const auto& ref = std::get<std::vector<float>>(results[0]);
            const auto& acc = std::get<std::vector<float>>(results[1]);
            ASSERT_EQ(ref.size(), acc.size());
            for (size_t i = 0; i < ref.size(); ++i)
            {
                EXPECT_NEAR(ref[i], acc[i], 1e-4f) << i;
            }
        }
    }
}

// Compares structure instead of results: parse, serialize, read back, then compare text dumps of
// both networks. No backend is involved.
TEST(DeserializerEndToEnd, EveryTfLiteSeedNetworkLoadsBackTheSame)
{
    for (const auto& [name, model] : tflitetest::SeedModels())
    {
        SCOPED_TRACE(name);
        auto parser = norviTfLiteParser::ITfLiteParser::Create();
        // Declared outside the try block because it is used after it. The pointer type needs its
        // deleter passed in, even while it holds null.
        norvi::INetworkPtr original(nullptr, &norvi::INetwork::Destroy);
        try
        {
            original = parser->CreateNetworkFromBinary(model);
        }
        catch (const Exception& e)
        {
            // Records the failure and goes on with the next model, so one refused seed doesn't
            // hide the results of the others.
            ADD_FAILURE() << "the front end refused its own seed: " << e.what();
            continue;
        }
        auto serializer = norviSerializer::ISerializer::Create();
        serializer->Serialize(*original);
        // Serialize has to come before the save, which writes out what it built. The string stream
        // keeps separate read and write positions, so the reader starts at the first byte without
        // a rewind.
        std::stringstream stream;
        ASSERT_TRUE(serializer->SaveSerializedToStream(stream));

        auto reader = norviDeserializer::IDeserializer::Create();
        norvi::INetworkPtr loaded = reader->CreateNetworkFromBinary(stream);
        EXPECT_EQ(deserializerTests::CanonicalDump(*loaded), deserializerTests::CanonicalDump(*original));
    }
}

} // namespace
