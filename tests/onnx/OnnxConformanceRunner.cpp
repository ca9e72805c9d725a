//
// The conformance runner: the facade with one backend, as an application uses it.
//
#include "OnnxConformanceRunner.hpp"

#include <velkar/IOrvantis.hpp>

#include <gtest/gtest.h>

#include <onnx/onnx_pb.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <unistd.h>

namespace onnxtest
{

namespace
{

// Returns false both for a file that cannot be opened and for one that does not parse; the caller
// words the error.
bool ReadMessage(const std::string& path, google::protobuf::MessageLite& message)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
    {
        return false;
    }
    bool ok;
    {
        // The inner block destroys both streams before the descriptor is closed. The coded stream
        // hands unread bytes back to the file stream when it ends, so it must also be the first to
        // go, which declaring it second ensures.
        google::protobuf::io::FileInputStream stream(fd);
        google::protobuf::io::CodedInputStream coded(&stream);
        // Limits a message to 1 GiB; a larger one fails to parse.
        coded.SetTotalBytesLimit(1 << 30);
        ok = message.ParseFromCodedStream(&coded);
    }
    close(fd);
    return ok;
}

/// The values of a published tensor, as doubles; false for a type the runner does not feed.
bool TensorValues(const onnx::TensorProto& t, std::vector<double>& values)
{
    // Starting at one makes a tensor without dimensions a scalar with one value, while a dimension
    // of zero gives an empty tensor.
    size_t count = 1;
    for (auto d : t.dims())
    {
        count *= static_cast<size_t>(d);
    }
    values.clear();
    // The argument only carries the element type; its value is not used.
    auto fromRaw = [&](auto sample) {
        using T = decltype(sample);
        // The exact size check keeps the copy below inside the vector: a 2 x 3 float tensor must
        // bring 24 bytes.
        if (t.raw_data().size() != count * sizeof(T))
        {
            return false;
        }
        std::vector<T> raw(count);
        std::memcpy(raw.data(), t.raw_data().data(), t.raw_data().size());
        // Doubles hold float and int32_t values exactly; int64_t values beyond 2^53 may be
        // rounded.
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
            // The typed field is held to the same element count as raw data, so a tensor with
            // missing values is rejected.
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

// Reserves a unique file name for the lifetime of the object and removes the file at the end of
// the scope, also on early returns.
struct TempPath
{
    TempPath()
    {
        // mkstemp writes the final name over the X characters, so this has to be a writable array.
        char pattern[] = "/tmp/onnx_conformance_XXXXXX";
        int fd = mkstemp(pattern);
        // Only the name is needed; the empty file stays on disk and is opened again by path.
        close(fd);
        m_Path = pattern;
    }
    ~TempPath() { std::remove(m_Path.c_str()); }
    std::string m_Path;
};

} // namespace

// m_Stage is set before each phase and m_Ran only at the very end, so every early return leaves
// the failing stage and an error in the result. The steps depend on each other: the model is
// rewritten with its constants, loaded, compiled and run, and the optional reload reuses the same
// input and output buffers.
CaseResult RunConformanceCase(const std::string& caseDir, const std::vector<int>& constantInputs,
                              const std::string& backend, bool saveAndReload)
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
    // A model may list its initializers among the graph inputs too; the names collected here keep
    // those from being counted as fed.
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
        // The file number counts fed inputs only. With graph inputs x, w, b and w an initializer,
        // input_0 belongs to x and input_1 to b.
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
            // Positions refer to the fed list, not to all graph inputs. With x and W fed and
            // constantInputs {1}, W becomes an initializer and x stays a runtime input; a position
            // outside the list matches nothing.
            constant |= static_cast<size_t>(c) == i;
        }
        if (constant)
        {
            onnx::TensorProto* init = model.mutable_graph()->add_initializer();
            *init = inputData[i];
            // The nodes look the tensor up by its graph input name, which the data file need not
            // carry, so the name is set after the copy.
            init->set_name(fed[i]);
        }
        else
        {
            // Names and data are appended together, so index i means the same input in both lists.
            runtimeInputs.push_back(fed[i]);
            runtimeData.push_back(inputData[i]);
        }
    }

    TempPath modelFile;
    {
        // The block closes the stream, which flushes the model to disk before LoadNetwork opens
        // the file.
        std::ofstream out(modelFile.m_Path, std::ios::binary);
        out << model.SerializeAsString();
    }


    result.m_Stage = "load";
    auto orvantis = velkar::IOrvantis::Create({backend}, false);
    if (!orvantis)
    {
        result.m_Error = "no facade for " + backend;
        return result;
    }
    velkar::ModelParams params;
    params.m_ModelFormat = velkar::ModelFormat::Binary;
    // Inputs that became initializers are absent here, so the facade expects exactly the tensors
    // in runtimeData.
    params.m_InputNames = runtimeInputs;
    for (const auto& output : model.graph().output())
    {
        params.m_OutputNames.push_back(output.name());
    }
    int networkId = -1;
    int status = 0;
    std::string printed;
    // The facade reports failures as lines on standard output.
    auto call = [&](const std::function<int()>& operation) {
        // Each capture has to be ended on both paths, since googletest allows only one at a time;
        // the handler below therefore also fetches the text, and drops it. The result only tells
        // whether an exception escaped, so callers must still check status.
        testing::internal::CaptureStdout();
        try
        {
            status = operation();
        }
        catch (const std::exception& e)
        {
            testing::internal::GetCapturedStdout();
            result.m_Error = std::string("escaped the facade: ") + e.what();
            return false;
        }
        printed = testing::internal::GetCapturedStdout();
        return true;
    };
    if (!call([&] {
            return orvantis->LoadNetwork(modelFile.m_Path.c_str(), networkId, velkar::FrontendId::ONNX, params,
                                         velkar::DataType::Float32, velkar::QuantizeDataType::None);
        }))
    {
        return result;
    }
    // The facade counts as successful only when it returns 1; its captured output becomes part of
    // the error.
    if (status != 1)
    {
        result.m_Error = "LoadNetwork " + std::to_string(status) + ": " + printed;
        return result;
    }

    // Expected outputs are read only after loading, so a model that the facade refuses is reported
    // as a load failure even if its published outputs have a type that TensorValues rejects.
    result.m_Stage = "data";
    std::vector<bool> intOutput;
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
        // TensorValues has let through only FLOAT, INT32 and INT64, so anything that is not FLOAT
        // is compared through an int buffer.
        intOutput.push_back(t.data_type() != onnx::TensorProto::FLOAT);
    }

    std::vector<TensorData> inputs;
    for (size_t i = 0; i < runtimeData.size(); ++i)
    {
        std::vector<double> values;
        if (!TensorValues(runtimeData[i], values))
        {
            result.m_Error = "input " + std::to_string(i) + " has a type the runner does not feed";
            return result;
        }
        if (runtimeData[i].data_type() == onnx::TensorProto::FLOAT)
        {
            inputs.emplace_back(std::vector<float>(values.begin(), values.end()));
        }
        else
        {
            // INT64 inputs are passed as int as well, so their values must fit that type.
            inputs.emplace_back(std::vector<int>(values.begin(), values.end()));
        }
    }
    std::vector<TensorData> outputs;
    // Each buffer gets the published element count and the matching element type before inference.
    for (size_t o = 0; o < result.m_Expected.size(); ++o)
    {
        if (intOutput[o])
        {
            outputs.emplace_back(std::vector<int>(result.m_Expected[o].size()));
        }
        else
        {
            outputs.emplace_back(std::vector<float>(result.m_Expected[o].size()));
        }
    }

    result.m_Stage = "compile";
    if (!call([&] { return orvantis->NetworkCompile(networkId, velkar::RuntimeOptions(), {backend}); }))
    {
        return result;
    }
    if (status != 1)
    {
        result.m_Error = "NetworkCompile " + std::to_string(status) + ": " + printed;
        return result;
    }

    result.m_Stage = "run";
    if (!call([&] { return orvantis->Inference(networkId, inputs, outputs, velkar::Priority::Medium); }))
    {
        return result;
    }
    if (status != 1)
    {
        result.m_Error = "Inference " + std::to_string(status) + ": " + printed;
        return result;
    }

    if (saveAndReload)
    {
        result.m_Stage = "reload";
        // Declared inside the block, so the saved network's file exists until the reloaded network
        // has run.
        TempPath saved;
        int reloadedId = -1;
        // The order of the chain matters: each call sets status before it is tested, a failure
        // skips the rest, and reloadedId must be filled by LoadNetwork before NetworkCompile uses
        // it.
        if (!call([&] { return orvantis->SerializerNetwork(saved.m_Path.c_str(), networkId); }) || status != 1 ||
            !call([&] {
                return orvantis->LoadNetwork(saved.m_Path.c_str(), reloadedId, velkar::FrontendId::OrvantisIR,
                                             params, velkar::DataType::Float32, velkar::QuantizeDataType::None);
            }) ||
            status != 1 ||
            !call([&] { return orvantis->NetworkCompile(reloadedId, velkar::RuntimeOptions(), {backend}); }) ||
            status != 1)
        {
            // The text is appended because call may already have stored an exception message in
            // m_Error. In that case status and printed still come from the last call that
            // returned.
            result.m_Error += "saving or reloading gave " + std::to_string(status) + ": " + printed;
            return result;
        }
        for (TensorData& output : outputs)
        {
            // Clearing the buffers keeps results of the first run from passing as those of the
            // reloaded network.
            std::visit([](auto& v) { std::fill(v.begin(), v.end(), 0); }, output);
        }
        if (!call([&] { return orvantis->Inference(reloadedId, inputs, outputs, velkar::Priority::Medium); }) ||
            status != 1)
        {
            result.m_Error += "the reloaded network gave " + std::to_string(status) + ": " + printed;
            return result;
        }
    }

    // The buffers hold the latest run, so after a reload these are the reloaded network's values,
    // widened to double like the expected ones.
    for (const TensorData& output : outputs)
    {
        result.m_Outputs.push_back(
            std::visit([](const auto& v) { return std::vector<double>(v.begin(), v.end()); }, output));
    }
    result.m_Ran = true;
    result.m_Stage.clear();
    return result;
}

} // namespace onnxtest
