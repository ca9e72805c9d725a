//
// The conformance runner: the ONNX front end, the optimizer and the runtime of the core, one backend.
//
#include "OnnxConformanceRunner.hpp"

#include <norviOnnxParser/IOnnxParser.hpp>

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <onnx/onnx.pb.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace onnxtest
{

namespace
{

bool ReadMessage(const std::string& path, google::protobuf::MessageLite& message)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
    {
        return false;
    }
    bool ok;
    {
        google::protobuf::io::FileInputStream stream(fd);
        google::protobuf::io::CodedInputStream coded(&stream);
        coded.SetTotalBytesLimit(1 << 30);
        ok = message.ParseFromCodedStream(&coded);
    }
    close(fd);
    return ok;
}

/// The values of a published tensor, as doubles; false for a type the runner does not feed.
bool TensorValues(const onnx::TensorProto& t, std::vector<double>& values)
{
    size_t count = 1;
    for (auto d : t.dims())
    {
        count *= static_cast<size_t>(d);
    }
    values.clear();
    auto fromRaw = [&](auto sample) {
        using T = decltype(sample);
        if (t.raw_data().size() != count * sizeof(T))
        {
            return false;
        }
        std::vector<T> raw(count);
        std::memcpy(raw.data(), t.raw_data().data(), t.raw_data().size());
        values.assign(raw.begin(), raw.end());
        return true;
    };
    switch (t.data_type())
    {
        case onnx::TensorProto::FLOAT:
            if (t.has_raw_data())
            {
                return fromRaw(float{});
            }
            values.assign(t.float_data().begin(), t.float_data().end());
            return values.size() == count;
        case onnx::TensorProto::INT64:
            if (t.has_raw_data())
            {
                return fromRaw(int64_t{});
            }
            values.assign(t.int64_data().begin(), t.int64_data().end());
            return values.size() == count;
        case onnx::TensorProto::INT32:
            if (t.has_raw_data())
            {
                return fromRaw(int32_t{});
            }
            values.assign(t.int32_data().begin(), t.int32_data().end());
            return values.size() == count;
        default:
            return false;
    }
}

struct TempPath
{
    TempPath()
    {
        char pattern[] = "/tmp/onnx_conformance_XXXXXX";
        int fd = mkstemp(pattern);
        close(fd);
        m_Path = pattern;
    }
    ~TempPath() { std::remove(m_Path.c_str()); }
    std::string m_Path;
};

} // namespace

CaseResult RunConformanceCase(const std::string& caseDir, const std::vector<int>& constantInputs,
                              const std::string& backend)
{
    CaseResult result;
    result.m_Stage = "data";

    onnx::ModelProto model;
    if (!ReadMessage(caseDir + "/model.onnx", model))
    {
        result.m_Error = "cannot read " + caseDir + "/model.onnx";
        return result;
    }

    // The graph inputs that the data set feeds, in order: those that are not initializers.
    std::set<std::string> initializers;
    for (const auto& t : model.graph().initializer())
    {
        initializers.insert(t.name());
    }
    std::vector<std::string> fed;
    for (const auto& input : model.graph().input())
    {
        if (!initializers.count(input.name()))
        {
            fed.push_back(input.name());
        }
    }

    std::vector<onnx::TensorProto> inputData;
    for (size_t i = 0; i < fed.size(); ++i)
    {
        onnx::TensorProto t;
        if (!ReadMessage(caseDir + "/test_data_set_0/input_" + std::to_string(i) + ".pb", t))
        {
            result.m_Error = "cannot read input " + std::to_string(i);
            return result;
        }
        inputData.push_back(t);
    }

    // Weights passed as inputs become initializers (the same computation).
    std::vector<std::string> runtimeInputs;
    std::vector<onnx::TensorProto> runtimeData;
    for (size_t i = 0; i < fed.size(); ++i)
    {
        bool constant = false;
        for (int c : constantInputs)
        {
            constant |= static_cast<size_t>(c) == i;
        }
        if (constant)
        {
            onnx::TensorProto* init = model.mutable_graph()->add_initializer();
            *init = inputData[i];
            init->set_name(fed[i]);
        }
        else
        {
            runtimeInputs.push_back(fed[i]);
            runtimeData.push_back(inputData[i]);
        }
    }

    TempPath modelFile;
    {
        std::ofstream out(modelFile.m_Path, std::ios::binary);
        out << model.SerializeAsString();
    }

    result.m_Stage = "load";
    auto parser = norviOnnxParser::IOnnxParser::Create();
    norvi::INetworkPtr network(nullptr, nullptr);
    std::vector<norvi::BindingPointInfo> inputBindings;
    std::vector<norvi::BindingPointInfo> outputBindings;
    try
    {
        network = parser->CreateNetworkFromBinaryFile(modelFile.m_Path.c_str());
        for (const auto& name : runtimeInputs)
        {
            inputBindings.push_back(parser->GetNetworkInputBindingInfo(name));
        }
        for (const auto& output : model.graph().output())
        {
            outputBindings.push_back(parser->GetNetworkOutputBindingInfo(output.name()));
        }
    }
    catch (const std::exception& e)
    {
        result.m_Error = e.what();
        return result;
    }

    result.m_Stage = "data";
    for (int o = 0; o < model.graph().output_size(); ++o)
    {
        onnx::TensorProto t;
        std::vector<double> values;
        if (!ReadMessage(caseDir + "/test_data_set_0/output_" + std::to_string(o) + ".pb", t) ||
            !TensorValues(t, values))
        {
            result.m_Error = "cannot read output " + std::to_string(o);
            return result;
        }
        result.m_Expected.push_back(values);
    }

    result.m_Stage = "compile";
    auto runtime = norvi::IRuntime::Create(norvi::IRuntime::CreationOptions());
    std::vector<std::string> messages;
    norvi::NetworkId networkId = 0;
    try
    {
        auto optimized = norvi::Optimize(*network, {norvi::BackendId(backend)}, runtime->GetDeviceSpec(),
                                         norvi::OptimizerOptions(), norvi::Optional<std::vector<std::string>&>(messages));
        if (!optimized)
        {
            for (const auto& m : messages)
            {
                result.m_Error += m + " ";
            }
            return result;
        }
        std::string error;
        if (runtime->LoadNetwork(networkId, std::move(optimized), error) != norvi::Status::Success)
        {
            result.m_Error = error;
            return result;
        }
    }
    catch (const std::exception& e)
    {
        result.m_Error = e.what();
        return result;
    }

    result.m_Stage = "run";
    std::vector<std::vector<float>> floatInputs(runtimeData.size());
    std::vector<std::vector<int32_t>> intInputs(runtimeData.size());
    norvi::InputTensors inputs;
    for (size_t i = 0; i < runtimeData.size(); ++i)
    {
        std::vector<double> values;
        if (!TensorValues(runtimeData[i], values))
        {
            result.m_Error = "input " + std::to_string(i) + " has a type the runner does not feed";
            return result;
        }
        norvi::TensorInfo info = inputBindings[i].second;
        info.SetConstant(true);
        if (info.GetDataType() == norvi::DataType::Float32)
        {
            floatInputs[i].assign(values.begin(), values.end());
            inputs.emplace_back(inputBindings[i].first, norvi::ConstTensor(info, floatInputs[i].data()));
        }
        else
        {
            for (double v : values)
            {
                intInputs[i].push_back(static_cast<int32_t>(v));
            }
            inputs.emplace_back(inputBindings[i].first, norvi::ConstTensor(info, intInputs[i].data()));
        }
        if (values.size() != info.GetNumElements())
        {
            result.m_Error = "input " + std::to_string(i) + " holds " + std::to_string(values.size()) +
                             " values for " + std::to_string(info.GetNumElements());
            return result;
        }
    }

    std::vector<std::vector<float>> floatOutputs(outputBindings.size());
    std::vector<std::vector<int32_t>> intOutputs(outputBindings.size());
    norvi::OutputTensors outputs;
    for (size_t o = 0; o < outputBindings.size(); ++o)
    {
        const norvi::TensorInfo& info = outputBindings[o].second;
        if (info.GetDataType() == norvi::DataType::Float32)
        {
            floatOutputs[o].resize(info.GetNumElements());
            outputs.emplace_back(outputBindings[o].first, norvi::Tensor(info, floatOutputs[o].data()));
        }
        else
        {
            intOutputs[o].resize(info.GetNumElements());
            outputs.emplace_back(outputBindings[o].first, norvi::Tensor(info, intOutputs[o].data()));
        }
    }
    try
    {
        if (runtime->EnqueueWorkload(networkId, inputs, outputs) != norvi::Status::Success)
        {
            result.m_Error = "the workload failed";
            return result;
        }
    }
    catch (const std::exception& e)
    {
        result.m_Error = e.what();
        return result;
    }

    for (size_t o = 0; o < outputBindings.size(); ++o)
    {
        if (outputBindings[o].second.GetDataType() == norvi::DataType::Float32)
        {
            result.m_Outputs.emplace_back(floatOutputs[o].begin(), floatOutputs[o].end());
        }
        else
        {
            result.m_Outputs.emplace_back(intOutputs[o].begin(), intOutputs[o].end());
        }
    }
    result.m_Ran = true;
    result.m_Stage.clear();
    return result;
}

} // namespace onnxtest
