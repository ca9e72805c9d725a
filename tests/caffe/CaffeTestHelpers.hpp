//
// Caffe models for the tests: prototxt written in the tests, caffemodels made from it with the generated
// classes, scratch files, running a model through the facade, and looking at the network a build gives.
//
#pragma once

#include <norviCaffeParser/ICaffeParser.hpp>
#include <norviSerializer/ISerializer.hpp>
#include <velkar/IOrvantis.hpp>

#include <norvi/Descriptors.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>

#include <caffe/caffe.pb.h>

#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace caffetest
{

/// A file of the given bytes in the temporary directory, removed at the end.
class ScratchFile
{
public:
    explicit ScratchFile(const std::string& contents)
    {
        static std::atomic<int> counter{0};
        m_Path = (std::filesystem::temp_directory_path() /
                  ("orvantis-caffe-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                     .string();
        std::ofstream out(m_Path, std::ios::binary);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        if (!out)
        {
            throw std::runtime_error("cannot write " + m_Path);
        }
    }
    ~ScratchFile() { std::remove(m_Path.c_str()); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const char* Path() const { return m_Path.c_str(); }

private:
    std::string m_Path;
};

inline caffe::NetParameter NetFromText(const std::string& text)
{
    caffe::NetParameter net;
    if (!google::protobuf::TextFormat::ParseFromString(text, &net))
    {
        throw std::runtime_error("the test's prototxt does not parse:\n" + text);
    }
    return net;
}

inline std::string TextOf(const caffe::NetParameter& net)
{
    std::string text;
    google::protobuf::TextFormat::PrintToString(net, &text);
    return text;
}

inline caffe::LayerParameter& LayerNamed(caffe::NetParameter& net, const std::string& name)
{
    for (int i = 0; i < net.layer_size(); ++i)
    {
        if (net.layer(i).name() == name)
        {
            return *net.mutable_layer(i);
        }
    }
    throw std::runtime_error("the test's net has no layer " + name);
}

/// Appends a blob with the given shape and values to the layer.
inline void AddBlob(caffe::LayerParameter& layer, const std::vector<int64_t>& shape, const std::vector<float>& data)
{
    caffe::BlobProto* blob = layer.add_blobs();
    for (int64_t d : shape)
    {
        blob->mutable_shape()->add_dim(d);
    }
    for (float v : data)
    {
        blob->add_data(v);
    }
}

/// 0.1, 0.2, ... with alternating signs: distinct values that show a wrong layout.
inline std::vector<float> Ramp(size_t count, float scale = 0.1f)
{
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i)
    {
        values[i] = scale * static_cast<float>(i + 1) * (i % 2 == 0 ? 1.0f : -1.0f);
    }
    return values;
}

/// The network in the own format: equal bytes mean equal layers, names, connections, descriptions and constants.
inline std::string Saved(const norvi::INetwork& network)
{
    auto serializer = norviSerializer::ISerializer::Create();
    serializer->Serialize(network);
    std::ostringstream stream;
    serializer->SaveSerializedToStream(stream);
    return stream.str();
}

/// Visits a network and hands every layer to a callback.
class LayerVisitor : public norvi::IStrategy
{
public:
    using Callback = std::function<void(const norvi::IConnectableLayer*, const norvi::BaseDescriptor&,
                                        const std::vector<norvi::ConstTensor>&)>;
    explicit LayerVisitor(Callback callback) : m_Callback(std::move(callback)) {}
    void ExecuteStrategy(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                         const std::vector<norvi::ConstTensor>& constants, const char*,
                         const norvi::LayerBindingId) override
    {
        m_Callback(layer, descriptor, constants);
    }

private:
    Callback m_Callback;
};

/// What a test looks at in one layer of a built network.
struct LayerView
{
    norvi::LayerType m_Type = norvi::LayerType::FirstLayer;
    std::vector<std::string> m_Inputs; ///< producing layer names, per input slot
    std::vector<std::vector<unsigned int>> m_OutputShapes;
    std::vector<std::vector<unsigned int>> m_ConstantShapes;
    std::vector<std::vector<float>> m_Constants; ///< float constants, in the kind's order
};

/// Every layer of the network by name; output layers as "out:" and their name.
class NetworkView
{
public:
    explicit NetworkView(const norvi::INetwork& network)
    {
        LayerVisitor visitor([this](const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                                    const std::vector<norvi::ConstTensor>& constants) {
            (void)descriptor;
            LayerView view;
            view.m_Type = layer->GetType();
            for (unsigned int i = 0; i < layer->GetNumInputSlots(); ++i)
            {
                const norvi::IOutputSlot* source = layer->GetInputSlot(i).GetConnection();
                view.m_Inputs.push_back(source ? source->GetOwningIConnectableLayer().GetName() : "");
            }
            for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
            {
                view.m_OutputShapes.push_back(layer->GetOutputSlot(i).GetTensorInfo().GetShape().AsVector());
            }
            for (const norvi::ConstTensor& c : constants)
            {
                view.m_ConstantShapes.push_back(c.GetShape().AsVector());
                const float* data = static_cast<const float*>(c.GetMemoryArea());
                view.m_Constants.emplace_back(data, data + c.GetNumElements());
            }
            // Output layers take the name of the top they read, which is often a layer's name too.
            const std::string key =
                (view.m_Type == norvi::LayerType::Output ? "out:" : "") + std::string(layer->GetName());
            m_Layers[key] = view;
            m_Order.push_back(key);
        });
        network.ExecuteStrategy(visitor);
    }

    bool Has(const std::string& name) const { return m_Layers.count(name) != 0; }
    const LayerView& operator[](const std::string& name) const
    {
        auto it = m_Layers.find(name);
        if (it == m_Layers.end())
        {
            throw std::runtime_error("the network has no layer " + name);
        }
        return it->second;
    }
    size_t Size() const { return m_Layers.size(); }
    const std::vector<std::string>& Order() const { return m_Order; }

private:
    std::map<std::string, LayerView> m_Layers;
    std::vector<std::string> m_Order;
};

/// A copy of the descriptor of the named layer (not an output layer), which must be of type D.
template <typename D>
D DescriptorOf(const norvi::INetwork& network, const std::string& name)
{
    std::unique_ptr<D> found;
    LayerVisitor visitor([&](const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                             const std::vector<norvi::ConstTensor>&) {
        if (name == layer->GetName() && layer->GetType() != norvi::LayerType::Output)
        {
            found = std::make_unique<D>(static_cast<const D&>(descriptor));
        }
    });
    network.ExecuteStrategy(visitor);
    if (!found)
    {
        throw std::runtime_error("the network has no layer " + name);
    }
    return *found;
}

/// The message of the exception of type E that the call throws ("" and a test failure when none is thrown).
template <typename E, typename F>
std::string MessageOf(F&& call)
{
    try
    {
        call();
    }
    catch (const E& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return "";
    }
    ADD_FAILURE() << "no exception thrown";
    return "";
}

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/// Loads the model through the facade, compiles it for the backend, runs it on one input and returns the one
/// output of outputSize values.
/// The output comes back in a container of T (float, or int for an index output).
template <typename T = float>
std::vector<T> RunThroughFacade(const char* path, bool binary, const std::string& inputName,
                                const std::vector<unsigned int>& inputShape, const std::string& outputName,
                                const std::vector<float>& input, size_t outputSize, const std::string& backend)
{
    velkar::IOrvantisPtr facade = velkar::IOrvantis::Create();
    velkar::ModelParams params;
    params.m_ModelFormat = binary ? velkar::ModelFormat::Binary : velkar::ModelFormat::Text;
    params.m_InputNames = {inputName};
    velkar::InputShape shape;
    for (size_t i = 0; i < inputShape.size(); ++i)
    {
        shape.m_Dims[i] = inputShape[i];
    }
    shape.m_NumDims = static_cast<uint32_t>(inputShape.size());
    params.m_InputShapes = {shape};
    params.m_OutputNames = {outputName};
    int networkId = -1;
    testing::internal::CaptureStdout();
    const int loaded = facade->LoadNetwork(path, networkId, velkar::FrontendId::Caffe, params,
                                           velkar::DataType::Float32, velkar::QuantizeDataType::None);
    int compiled = 0;
    if (loaded == 1)
    {
        compiled = facade->NetworkCompile(networkId, velkar::RuntimeOptions(), {backend});
    }
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(loaded, 1) << console;
    EXPECT_EQ(compiled, 1) << console;
    if (loaded != 1 || compiled != 1)
    {
        return {};
    }
    std::vector<velkar::TensorData> inputs = {input};
    std::vector<velkar::TensorData> outputs = {std::vector<T>(outputSize, static_cast<T>(-99))};
    EXPECT_EQ(facade->Inference(networkId, inputs, outputs, velkar::Priority::Low), 1);
    return std::get<std::vector<T>>(outputs[0]);
}

/// Equal within tolerance, relative to the expected value's magnitude where that is above 1.
inline void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i)
    {
        EXPECT_NEAR(actual[i], expected[i], tolerance * std::max(1.0f, std::fabs(expected[i]))) << "at " << i;
    }
}

} // namespace caffetest
