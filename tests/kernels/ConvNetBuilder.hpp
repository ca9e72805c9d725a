//
// A MobileNet-like float32 network built through INetwork: 3x3 convolutions, depthwise-separable blocks,
// global average pooling and a fully connected head with softmax. Weights are seeded random values scaled
// to keep activations of order one.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace convnet
{

// The finished network together with what a caller needs to feed it and read its result.
struct ConvNet
{
    // Empty until Build assigns it; the deleter has to be given even for a null pointer.
    norvi::INetworkPtr m_Network{nullptr, &norvi::INetwork::Destroy};
    norvi::TensorInfo m_InputInfo;
    norvi::TensorInfo m_OutputInfo;
    // Constant data must outlive the adder calls only, but keeping it is harmless.
    std::vector<std::vector<float>> m_Data;
};

// Adds layers front to back while m_Height, m_Width and m_Channels hold the NHWC shape of the
// latest output. Each helper sizes its weights from these fields and updates them for the next
// layer, so the order of the calls, and of the steps within them, matters.
class ConvNetBuilder
{
public:
    // The generator is seeded once and every weight is drawn from it in turn. Adding or moving a
    // Random call therefore changes all weights drawn after it.
    ConvNetBuilder(unsigned int size, unsigned int classes, uint32_t seed) : m_Rng(seed), m_Size(size), m_Classes(classes)
    {}

    ConvNet Build()
    {
        ConvNet net;
        net.m_Network = norvi::INetwork::Create();
        // Points at the local net so that Random can store its data there; the pointer is meant
        // for use during this call only.
        m_Net = &net;
        norvi::INetwork& network = *net.m_Network;
        net.m_InputInfo = norvi::TensorInfo(norvi::TensorShape({1, m_Size, m_Size, 3}), norvi::DataType::Float32);
        norvi::IConnectableLayer* layer = network.AddInputLayer(0, "input");
        m_Height = m_Size;
        m_Width = m_Size;
        m_Channels = 3;
        layer->GetOutputSlot(0).SetTensorInfo(net.m_InputInfo);

        layer = Convolution(network, layer, 16, 2, "conv1");
        layer = Convolution(network, layer, 16, 1, "conv2");
        // Pairs of output channels and depthwise stride. With size 224, conv1 gives 112 and the
        // three blocks of stride 2 lead to 56, 28 and 14, ending at 256 channels.
        const unsigned int blocks[][2] = {{32, 1}, {64, 2}, {64, 1}, {128, 2}, {128, 1}, {256, 2}, {256, 1}};
        int index = 0;
        for (const auto& block : blocks)
        {
            const std::string name = "block" + std::to_string(index++);
            layer = Depthwise(network, layer, block[1], name + "_dw");
            layer = Pointwise(network, layer, block[0], name + "_pw");
        }

        norvi::Pooling2dDescriptor pool;
        pool.m_PoolType = norvi::PoolingAlgorithm::Average;
        // A window as large as the remaining image averages each channel to a single value,
        // whatever the input size.
        pool.m_PoolHeight = m_Height;
        pool.m_PoolWidth = m_Width;
        pool.m_StrideX = 1;
        pool.m_StrideY = 1;
        pool.m_DataLayout = norvi::DataLayout::NHWC;
        layer = Attach(network, layer, network.AddPooling2dLayer(pool, "pool"), {1, 1, 1, m_Channels});

        // Drops the two dimensions of size 1, so that the fully connected layer gets one row of
        // channel values.
        norvi::ReshapeDescriptor reshape(norvi::TensorShape({1, m_Channels}));
        layer = Attach(network, layer, network.AddReshapeLayer(reshape, "flatten"), {1, m_Channels});

        norvi::FullyConnectedDescriptor fc;
        fc.m_BiasEnabled = true;
        // Goes with the weight shape below, which has the classes first and the input channels
        // second.
        fc.m_TransposeWeightMatrix = true;
        // The range narrows as more channels are summed: for 256 channels it is 1 / 16 = 0.0625.
        const norvi::ConstTensor weights = Random({m_Classes, m_Channels}, 1.0f / std::sqrt(float(m_Channels)));
        const norvi::ConstTensor bias = Random({m_Classes}, 0.1f);
        layer = Attach(network, layer,
                       network.AddFullyConnectedLayer(fc, weights, norvi::Optional<norvi::ConstTensor>(bias), "fc"),
                       {1, m_Classes});

        norvi::SoftmaxDescriptor softmax;
        layer = Attach(network, layer, network.AddSoftmaxLayer(softmax, "softmax"), {1, m_Classes});
        net.m_OutputInfo = layer->GetOutputSlot(0).GetTensorInfo();
        norvi::IConnectableLayer* output = network.AddOutputLayer(0, "output");
        // Linked by hand, because Attach would also set a tensor info on the output layer's own
        // output slot.
        layer->GetOutputSlot(0).Connect(output->GetInputSlot(0));
        return net;
    }

private:
    // Draws uniform values from -scale to scale. The info is marked constant, since a ConstTensor
    // refuses one that is not.
    norvi::ConstTensor Random(std::initializer_list<unsigned int> shape, float scale)
    {
        const norvi::TensorInfo info(norvi::TensorShape(shape), norvi::DataType::Float32, 0.0f, 0, true);
        std::uniform_real_distribution<float> dist(-scale, scale);
        std::vector<float> values(info.GetNumElements());
        for (float& v : values)
        {
            v = dist(m_Rng);
        }
        // The values move into the network's storage before their address is taken. Later growth
        // of m_Data moves the inner vectors but keeps their buffers, so earlier tensors still
        // point at valid data.
        m_Net->m_Data.push_back(std::move(values));
        return norvi::ConstTensor(info, m_Net->m_Data.back().data());
    }

    // Links slot 0 to slot 0 and sets the output shape, which the caller must have worked out
    // already. Returning the new layer lets calls be chained.
    norvi::IConnectableLayer* Attach(norvi::INetwork&, norvi::IConnectableLayer* from, norvi::IConnectableLayer* to,
                                     std::initializer_list<unsigned int> outShape)
    {
        from->GetOutputSlot(0).Connect(to->GetInputSlot(0));
        to->GetOutputSlot(0).SetTensorInfo(
            norvi::TensorInfo(norvi::TensorShape(outShape), norvi::DataType::Float32));
        return to;
    }

    // Clamps to the range 0 to 6. The shape comes from the tracked fields, so the caller must have
    // updated them for its own output first.
    norvi::IConnectableLayer* Relu6(norvi::INetwork& network, norvi::IConnectableLayer* from, const std::string& name)
    {
        norvi::ActivationDescriptor relu6(norvi::ActivationFunction::BoundedReLu, 6.0f, 0.0f);
        return Attach(network, from, network.AddActivationLayer(relu6, (name + "_relu").c_str()),
                      {1, m_Height, m_Width, m_Channels});
    }

    // Integer division rounds down, so adding stride - 1 first rounds up: 7 with stride 2 gives 8
    // / 2 = 4.
    void Shrink(unsigned int stride)
    {
        // 3x3 with pad 1: ceil(size / stride).
        m_Height = (m_Height + stride - 1) / stride;
        m_Width = (m_Width + stride - 1) / stride;
    }

    // Must run before Shrink, because the padding depends on the input size. For stride 2 an even
    // size gets no padding at the far side: 8 gives (8 + 1 - 3) / 2 + 1 = 4, and 7 with both pads
    // gives (7 + 2 - 3) / 2 + 1 = 4, matching Shrink.
    template <typename Descriptor>
    void Fill3x3(Descriptor& d, unsigned int stride)
    {
        d.m_PadLeft = 1;
        d.m_PadRight = stride == 1 || m_Width % 2 == 1 ? 1 : 0;
        d.m_PadTop = 1;
        d.m_PadBottom = stride == 1 || m_Height % 2 == 1 ? 1 : 0;
        d.m_StrideX = stride;
        d.m_StrideY = stride;
        d.m_BiasEnabled = true;
        d.m_DataLayout = norvi::DataLayout::NHWC;
    }

    norvi::IConnectableLayer* Convolution(norvi::INetwork& network, norvi::IConnectableLayer* from,
                                          unsigned int outChannels, unsigned int stride, const std::string& name)
    {
        norvi::Convolution2dDescriptor d;
        Fill3x3(d, stride);
        // Uniform values within s have variance s * s / 3, so summing 9 * m_Channels products
        // keeps the variance near that of the input. For 3 channels s is sqrt(3 / 27), about 0.33.
        // m_Channels must still be the input count here.
        const norvi::ConstTensor weights =
            Random({outChannels, 3, 3, m_Channels}, std::sqrt(3.0f / float(9 * m_Channels)));
        const norvi::ConstTensor bias = Random({outChannels}, 0.05f);
        Shrink(stride);
        m_Channels = outChannels;
        norvi::IConnectableLayer* conv = Attach(
            network, from,
            network.AddConvolution2dLayer(d, weights, norvi::Optional<norvi::ConstTensor>(bias), name.c_str()),
            {1, m_Height, m_Width, m_Channels});
        return Relu6(network, conv, name);
    }

    norvi::IConnectableLayer* Depthwise(norvi::INetwork& network, norvi::IConnectableLayer* from, unsigned int stride,
                                        const std::string& name)
    {
        norvi::DepthwiseConvolution2dDescriptor d;
        Fill3x3(d, stride);
        // One 3x3 filter per channel, so each output sums just 9 products and the channel count
        // stays as it is.
        const norvi::ConstTensor weights = Random({1, 3, 3, m_Channels}, std::sqrt(3.0f / 9.0f));
        const norvi::ConstTensor bias = Random({m_Channels}, 0.05f);
        Shrink(stride);
        norvi::IConnectableLayer* conv =
            Attach(network, from,
                   network.AddDepthwiseConvolution2dLayer(d, weights, norvi::Optional<norvi::ConstTensor>(bias),
                                                          name.c_str()),
                   {1, m_Height, m_Width, m_Channels});
        return Relu6(network, conv, name);
    }

    // Mixes channels with a 1x1 kernel. No padding is set and the stride keeps its default of 1,
    // so height and width need no Shrink.
    norvi::IConnectableLayer* Pointwise(norvi::INetwork& network, norvi::IConnectableLayer* from,
                                        unsigned int outChannels, const std::string& name)
    {
        norvi::Convolution2dDescriptor d;
        d.m_BiasEnabled = true;
        d.m_DataLayout = norvi::DataLayout::NHWC;
        const norvi::ConstTensor weights = Random({outChannels, 1, 1, m_Channels}, std::sqrt(3.0f / float(m_Channels)));
        const norvi::ConstTensor bias = Random({outChannels}, 0.05f);
        m_Channels = outChannels;
        norvi::IConnectableLayer* conv = Attach(
            network, from,
            network.AddConvolution2dLayer(d, weights, norvi::Optional<norvi::ConstTensor>(bias), name.c_str()),
            {1, m_Height, m_Width, m_Channels});
        return Relu6(network, conv, name);
    }

    std::mt19937 m_Rng;
    unsigned int m_Size;
    unsigned int m_Classes;
    unsigned int m_Height = 0;
    unsigned int m_Width = 0;
    unsigned int m_Channels = 0;
    ConvNet* m_Net = nullptr;
};

/// A network loaded into its own runtime for one backend.
struct LoadedConvNet
{
    norvi::IRuntimePtr m_Runtime{nullptr, &norvi::IRuntime::Destroy};
    // Stays -1 unless loading succeeded, so callers can test it before running the network.
    norvi::NetworkId m_Id = -1;
    std::string m_Error;
};

// Reports failure through m_Id and m_Error instead of throwing. The runtime comes back with the
// result because the loaded network lives in it.
inline LoadedConvNet LoadOn(const norvi::INetwork& network, const std::string& backend)
{
    LoadedConvNet loaded;
    loaded.m_Runtime = norvi::IRuntime::Create(norvi::IRuntime::CreationOptions());
    std::vector<std::string> messages;
    // Names a single backend, with no other to fall back on, so a layer it cannot take is not
    // quietly run elsewhere.
    norvi::IOptimizedNetworkPtr optimized =
        norvi::Optimize(network, {norvi::BackendId(backend)}, loaded.m_Runtime->GetDeviceSpec(),
                        norvi::OptimizerOptions(), norvi::Optional<std::vector<std::string>&>(messages));
    // A null result means that optimizing failed; the collected messages are joined, one per line,
    // as the reason.
    if (!optimized)
    {
        for (const std::string& m : messages)
        {
            loaded.m_Error += m + "\n";
        }
        return loaded;
    }
    if (loaded.m_Runtime->LoadNetwork(loaded.m_Id, std::move(optimized), loaded.m_Error) != norvi::Status::Success)
    {
        // Sets the id back in case the failed call had already written one.
        loaded.m_Id = -1;
    }
    return loaded;
}

} // namespace convnet
