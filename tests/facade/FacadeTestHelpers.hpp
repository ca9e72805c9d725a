//
// Shared pieces of the facade tests: console capture, a scratch directory, and small models written as
// TensorFlow Lite files or saved in the own format.
//
#pragma once

#include <velkar/IOrvantis.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norviSerializer/ISerializer.hpp>

#include <gtest/gtest.h>

#include <schema_generated.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace facadetest
{

/// Standard output and error of everything run between construction and Stop().
class ConsoleCapture
{
public:
    ConsoleCapture()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    ~ConsoleCapture()
    {
        if (!m_Stopped)
        {
            Stop();
        }
    }
    void Stop()
    {
        m_Out = testing::internal::GetCapturedStdout();
        m_Err = testing::internal::GetCapturedStderr();
        m_Stopped = true;
    }
    const std::string& Out() const { return m_Out; }
    const std::string& Err() const { return m_Err; }

private:
    bool m_Stopped = false;
    std::string m_Out;
    std::string m_Err;
};

/// A fresh directory, removed with everything in it at the end.
class ScratchDir
{
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvantis-facade-XXXXXX").string();
        const char* made = mkdtemp(pattern.data());
        if (made == nullptr)
        {
            throw std::runtime_error("cannot make a scratch directory");
        }
        m_Path = made;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_Path, ignored);
    }
    std::string Path(const std::string& name) const { return (std::filesystem::path(m_Path) / name).string(); }
    const std::string& Root() const { return m_Path; }

private:
    std::string m_Path;
};

inline norvi::TensorInfo FloatInfo(norvi::TensorShape shape)
{
    return norvi::TensorInfo(shape, norvi::DataType::Float32);
}

/// out = Prelu(a, b): a where a >= 0, else a * b; all [1, 3] floats; input ids 0 and 1, output id 0.
inline norvi::INetworkPtr BuildPrelu()
{
    norvi::INetworkPtr network = norvi::INetwork::Create();
    norvi::IConnectableLayer* a = network->AddInputLayer(0, "a");
    norvi::IConnectableLayer* b = network->AddInputLayer(1, "b");
    norvi::IConnectableLayer* prelu = network->AddPreluLayer("prelu");
    norvi::IConnectableLayer* out = network->AddOutputLayer(0, "out");

    a->GetOutputSlot(0).Connect(prelu->GetInputSlot(0));
    b->GetOutputSlot(0).Connect(prelu->GetInputSlot(1));
    prelu->GetOutputSlot(0).Connect(out->GetInputSlot(0));
    for (norvi::IConnectableLayer* layer : {a, b, prelu})
    {
        layer->GetOutputSlot(0).SetTensorInfo(FloatInfo({1, 3}));
    }
    return network;
}

/// in -> StandIn -> out: loads and saves, never compiles.
inline norvi::INetworkPtr BuildStandIn()
{
    norvi::INetworkPtr network = norvi::INetwork::Create();
    norvi::IConnectableLayer* in = network->AddInputLayer(0, "in");
    norvi::StandInDescriptor descriptor;
    descriptor.m_NumInputs = 1;
    descriptor.m_NumOutputs = 1;
    norvi::IConnectableLayer* standIn = network->AddStandInLayer(descriptor, "standin");
    norvi::IConnectableLayer* out = network->AddOutputLayer(0, "out");
    in->GetOutputSlot(0).Connect(standIn->GetInputSlot(0));
    standIn->GetOutputSlot(0).Connect(out->GetInputSlot(0));
    in->GetOutputSlot(0).SetTensorInfo(FloatInfo({1, 3}));
    standIn->GetOutputSlot(0).SetTensorInfo(FloatInfo({1, 3}));
    return network;
}

/// True when the text is the refusal of a front end, reader or serializer that this build does not have.
inline bool IsUnavailableInThisBuild(const std::string& text)
{
    return text.find("is not available in this build") != std::string::npos;
}

/// Writes the network in the own format. Returns an empty text on success, otherwise why not.
inline std::string SaveOwnFormat(const norvi::INetwork& network, const std::string& path)
{
    auto serializer = norviSerializer::ISerializer::Create();
    try
    {
        serializer->Serialize(network);
    }
    catch (const Exception& e)
    {
        return e.what();
    }
    std::ofstream file(path, std::ios::binary);
    if (!serializer->SaveSerializedToStream(file))
    {
        return "the serializer wrote nothing";
    }
    return "";
}

/// out = Prelu(a, b) as one PRELU operator whose alpha is the second input; tensors a, b, out of shape
/// [1, 3], float.
inline void WritePreluTfLite(const std::string& path)
{
    tflite::ModelT model;
    model.version = 3;
    auto code = std::make_unique<tflite::OperatorCodeT>();
    code->builtin_code = tflite::BuiltinOperator::PRELU;
    model.operator_codes.push_back(std::move(code));
    model.buffers.push_back(std::make_unique<tflite::BufferT>());

    auto subgraph = std::make_unique<tflite::SubGraphT>();
    for (const char* name : {"a", "b", "out"})
    {
        auto tensor = std::make_unique<tflite::TensorT>();
        tensor->shape = {1, 3};
        tensor->type = tflite::TensorType::FLOAT32;
        tensor->buffer = 0;
        tensor->name = name;
        subgraph->tensors.push_back(std::move(tensor));
    }
    subgraph->inputs = {0, 1};
    subgraph->outputs = {2};
    auto prelu = std::make_unique<tflite::OperatorT>();
    prelu->opcode_index = 0;
    prelu->inputs = {0, 1};
    prelu->outputs = {2};
    subgraph->operators.push_back(std::move(prelu));
    model.subgraphs.push_back(std::move(subgraph));

    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tflite::Model::Pack(builder, &model), tflite::ModelIdentifier());
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

inline velkar::ModelParams PreluParams()
{
    velkar::ModelParams params;
    params.m_InputNames = {"a", "b"};
    params.m_OutputNames = {"out"};
    return params;
}

} // namespace facadetest
