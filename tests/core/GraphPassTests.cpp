//
// The optimizer's passes for CpuAcc (NCHW regions run in NHWC, batch norms folded into convolutions, activations
// fused into their producers): every network gives CpuRef's unpassed results within float tolerance, and the
// optimized network has the permutes, activations and batch norms that the regions and readers allow.
//
#include "CoreTestHelpers.hpp"

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <gtest/gtest.h>

#include "optimizer/OptimizedNetwork.hpp"

#include <cmath>
#include <functional>
#include <list>
#include <map>
#include <random>
#include <sstream>

namespace
{

using namespace norvi;

/// A float network grown layer by layer; every output slot described by shape inference.
class PassNet
{
public:
    // The input layer gets binding id 0, the id under which RunOn feeds its data. Its output is
    // described at once, because the first layer added reads its shape from there.
    explicit PassNet(const TensorShape& input) : m_Input(input)
    {
        m_Last = m_Net->AddInputLayer(0, "input");
        m_Last->GetOutputSlot(0).SetTensorInfo(TensorInfo(input, DataType::Float32));
    }

    // The layer that the one-argument Then, and so Conv, Depthwise, BatchNorm and Activation, will
    // read from. Constant and Output leave it unchanged.
    IConnectableLayer* Last() const { return m_Last; }

    /// Connects `from` to the layer's input slots in order and describes its output from their shapes.
    IConnectableLayer* Then(IConnectableLayer* layer, std::vector<IConnectableLayer*> from)
    {
        // An empty list means that the caller has already connected the layer and described its
        // output; it only becomes the new end of the chain.
        if (from.empty())
        {
            m_Last = layer;
            return layer;
        }
        std::vector<TensorShape> shapes;
        for (unsigned int s = 0; s < from.size(); ++s)
        {
            // The position in `from` decides the input slot, so {a, b} puts a on slot 0. Each
            // producer must already have its tensor info, since its shape is needed on the next
            // line.
            from[s]->GetOutputSlot(0).Connect(layer->GetInputSlot(s));
            shapes.push_back(from[s]->GetOutputSlot(0).GetTensorInfo().GetShape());
        }
        // Only output 0 is described, and always as Float32, so layers with several outputs or
        // another output type do not fit this helper.
        layer->GetOutputSlot(0).SetTensorInfo(TensorInfo(layer->InferOutputShapes(shapes).at(0), DataType::Float32));
        m_Last = layer;
        return layer;
    }

    IConnectableLayer* Then(IConnectableLayer* layer) { return Then(layer, {m_Last}); }

    // The channel dimension is 1 for NCHW and 3 otherwise: {1, 3, 9, 9} gives 3 channels. With the
    // default layout it also works for rank 2, where dimension 1 is the feature count.
    unsigned int Channels(IConnectableLayer* layer, DataLayout layout = DataLayout::NCHW) const
    {
        const TensorShape& shape = layer->GetOutputSlot(0).GetTensorInfo().GetShape();
        return layout == DataLayout::NCHW ? shape[1] : shape[3];
    }

    // Appends a square NCHW convolution whose input channels are taken from the current last
    // layer, so the calls chain without repeating shapes.
    IConnectableLayer* Conv(const char* name, unsigned int out, unsigned int kernel, unsigned int stride, bool bias)
    {
        const unsigned int in = Channels(m_Last);
        Convolution2dDescriptor desc;
        desc.m_StrideX = desc.m_StrideY = stride;
        // Half the kernel on each side keeps the plane size at stride 1 for odd kernels. With
        // kernel 3 and width 9 the padding is 1 and the result (9 + 2 - 3) / 1 + 1 = 9; with
        // kernel 1 there is no padding.
        desc.m_PadLeft = desc.m_PadRight = desc.m_PadTop = desc.m_PadBottom = kernel / 2;
        desc.m_BiasEnabled = bias;
        desc.m_DataLayout = DataLayout::NCHW;
        const ConstTensor weights = Random({out, in, kernel, kernel}, 0.5f);
        return Then(m_Net->AddConvolution2dLayer(desc, weights, Bias(bias, out), name));
    }

    // Appends a depthwise convolution with a fixed 3x3 kernel, padding 1 and one filter per
    // channel, so the channel count does not change.
    IConnectableLayer* Depthwise(const char* name, unsigned int stride, bool bias)
    {
        const unsigned int channels = Channels(m_Last);
        DepthwiseConvolution2dDescriptor desc;
        desc.m_StrideX = desc.m_StrideY = stride;
        desc.m_PadLeft = desc.m_PadRight = desc.m_PadTop = desc.m_PadBottom = 1;
        desc.m_BiasEnabled = bias;
        desc.m_DataLayout = DataLayout::NCHW;
        // The weights are [1, H, W, channels] whatever the data layout, unlike the [out, in, H, W]
        // order that Conv uses.
        const ConstTensor weights = Random({1, 3, 3, channels}, 0.5f);
        return Then(m_Net->AddDepthwiseConvolution2dLayer(desc, weights, Bias(bias, channels), name));
    }

    IConnectableLayer* BatchNorm(const char* name)
    {
        const unsigned int c = Channels(m_Last);
        BatchNormalizationDescriptor desc;
        desc.m_Eps = 1e-3f;
        desc.m_DataLayout = DataLayout::NCHW;
        // The four tensors are drawn in separate statements, which fixes the order of the draws.
        // As call arguments they could be evaluated in any order.
        const ConstTensor mean = Random({c}, 1.0f);
        // The variance ends up under a square root in the normalization, so it comes from Positive
        // and not from Random, whose range includes negative values.
        const ConstTensor variance = Positive({c});
        const ConstTensor beta = Random({c}, 1.0f);
        const ConstTensor gamma = Random({c}, 2.0f);
        return Then(m_Net->AddBatchNormalizationLayer(desc, mean, variance, beta, gamma, name));
    }

    // For BoundedReLu `a` is the upper and `b` the lower bound: 6 and 0 make a ReLu6.
    IConnectableLayer* Activation(const char* name, ActivationFunction function, float a = 0.0f, float b = 0.0f)
    {
        return Then(m_Net->AddActivationLayer(ActivationDescriptor(function, a, b), name));
    }

    // Adds a constant without connecting it and without moving the end of the chain. The caller
    // passes the returned layer to Then as one of the operands.
    IConnectableLayer* Constant(const TensorShape& shape)
    {
        IConnectableLayer* layer = m_Net->AddConstantLayer(Random(shape, 1.0f), "constant");
        layer->GetOutputSlot(0).SetTensorInfo(TensorInfo(shape, DataType::Float32, 0.0f, 0, true));
        return layer;
    }

    // Ids must be given as 0, 1, 2 and so on without gaps, because RunOn asks the runtime for
    // every id below NumOutputs().
    void Output(IConnectableLayer* from, LayerBindingId id)
    {
        IConnectableLayer* out = m_Net->AddOutputLayer(id, "output");
        from->GetOutputSlot(0).Connect(out->GetInputSlot(0));
        ++m_Outputs;
    }

    INetwork& Network() { return *m_Net; }
    const TensorShape& InputShape() const { return m_Input; }
    unsigned int NumOutputs() const { return m_Outputs; }

    // For cases that add a layer by hand and still want weights from the net's own generator.
    ConstTensor RandomTensor(const TensorShape& shape) { return Random(shape, 0.5f); }

private:
    // Draws uniformly from -scale to scale. The tensor is built from a pointer into m_Data, so the
    // values have to be kept by the net and not in a local vector.
    ConstTensor Random(const TensorShape& shape, float scale)
    {
        std::uniform_real_distribution<float> dist(-scale, scale);
        m_Data.emplace_back(shape.GetNumElements());
        for (float& v : m_Data.back())
        {
            v = dist(m_Rng);
        }
        return ConstTensor(TensorInfo(shape, DataType::Float32, 0.0f, 0, true), m_Data.back().data());
    }

    ConstTensor Positive(const TensorShape& shape)
    {
        // Starting at 0.25 keeps the variances well away from zero, where dividing by their root
        // would blow up the results and make the tolerance meaningless.
        std::uniform_real_distribution<float> dist(0.25f, 2.0f);
        m_Data.emplace_back(shape.GetNumElements());
        for (float& v : m_Data.back())
        {
            v = dist(m_Rng);
        }
        return ConstTensor(TensorInfo(shape, DataType::Float32, 0.0f, 0, true), m_Data.back().data());
    }

    // Without a bias nothing is drawn from the generator, so switching a bias on or off shifts all
    // later random values of that net.
    Optional<ConstTensor> Bias(bool bias, unsigned int count)
    {
        return bias ? Optional<ConstTensor>(Random({count}, 0.5f)) : Optional<ConstTensor>();
    }

    INetworkPtr m_Net = INetwork::Create();
    TensorShape m_Input;
    IConnectableLayer* m_Last = nullptr;
    unsigned int m_Outputs = 0;
    // The seed is fixed so that running the same build function on two nets gives the same
    // weights. The comparison between CpuRef and CpuAcc rests on this.
    std::mt19937 m_Rng{11};
    // A list leaves its elements in place while it grows, so the data pointers handed out for
    // earlier tensors stay valid as long as the net exists.
    std::list<std::vector<float>> m_Data;
};

struct PassRun
{
    // Indexed by output binding id.
    std::vector<std::vector<float>> m_Outputs;
    std::map<LayerType, int> m_Kinds; ///< layers of each kind in the optimized network
    std::vector<std::string> m_Names;
    // The profiler's printed text, searched for the names of fused workloads.
    std::string m_Profile;
    // Empty when everything succeeded. Otherwise the other members may be missing or incomplete,
    // so it has to be checked first.
    std::string m_Error;
};

// Optimizes the net for one backend, loads it, runs it once and collects all that the test
// compares. Failures are reported through m_Error instead of being asserted here, so that the
// caller can add the name of the case.
PassRun RunOn(PassNet& net, const char* backend)
{
    PassRun run;
    IRuntimePtr runtime = IRuntime::Create(IRuntime::CreationOptions());
    std::vector<std::string> messages;
    IOptimizedNetworkPtr optimized =
        Optimize(net.Network(), {BackendId(backend)}, runtime->GetDeviceSpec(), OptimizerOptions(), messages);
    if (!optimized)
    {
        run.m_Error = messages.empty() ? "Optimize failed" : messages[0];
        return run;
    }
    // The layers are counted before loading, because LoadNetwork takes the optimized network over
    // and the pointer is empty afterwards.
    for (const OptimizedLayer& layer : optimized->GetImpl().GetLayers())
    {
        ++run.m_Kinds[layer.m_Type];
        run.m_Names.push_back(layer.m_Name);
    }
    NetworkId id = 0;
    std::string error;
    if (runtime->LoadNetwork(id, std::move(optimized), error) != Status::Success)
    {
        run.m_Error = error;
        return run;
    }
    // Profiling has to be switched on between loading and running: the profiler is found by
    // network id, and it is the run below that should be recorded.
    runtime->GetProfiler(id)->EnableProfiling(true);
    std::vector<float> input(net.InputShape().GetNumElements());
    for (size_t i = 0; i < input.size(); ++i)
    {
        // The values follow a sine between -2 and 2, equal for both backends and of both signs, so
        // that ReLu and the clips really cut something off.
        input[i] = std::sin(0.37f * static_cast<float>(i)) * 2.0f;
    }
    TensorInfo inInfo = runtime->GetInputTensorInfo(id, 0);
    inInfo.SetConstant(true);
    run.m_Outputs.resize(net.NumOutputs());
    OutputTensors outputs;
    for (unsigned int o = 0; o < net.NumOutputs(); ++o)
    {
        const TensorInfo info = runtime->GetOutputTensorInfo(id, static_cast<LayerBindingId>(o));
        // Each buffer gets its final size before its pointer goes into a Tensor. Resizing it later
        // could move the data away from where the runtime writes.
        run.m_Outputs[o].resize(info.GetNumElements());
        outputs.emplace_back(static_cast<LayerBindingId>(o), Tensor(info, run.m_Outputs[o].data()));
    }
    if (runtime->EnqueueWorkload(id, {{0, ConstTensor(inInfo, input.data())}}, outputs) != Status::Success)
    {
        // There is no early return here: the profile is still collected after a failed run.
        run.m_Error = "inference failed";
    }
    std::ostringstream profile;
    runtime->GetProfiler(id)->Print(profile);
    run.m_Profile = profile.str();
    return run;
}

// One row of the table: how to build a network and what must be left of it once the CpuAcc passes
// have run.
struct PassCase
{
    const char* m_Name;
    // Called twice per test, on two separate nets, so it must depend on nothing but its argument
    // or the two networks would differ.
    std::function<void(PassNet&)> m_Build;
    TensorShape m_Input;
    /// On CpuAcc: Permute, Activation and BatchNormalization layers left after the passes.
    int m_Permutes;
    // Activations fused into their producer no longer count, and likewise batch norms folded into
    // theirs; 0 means all of them were absorbed.
    int m_Activations;
    int m_BatchNorms;
    /// A workload name the profiler must show on CpuAcc (empty: none checked).
    const char* m_Fused;
};

// The table sits in a function because it is needed while the tests are being registered, during
// static initialization, as well as inside the test body. It is built on the first call, whichever
// comes first.
const std::vector<PassCase>& PassCases()
{
    static const std::vector<PassCase> cases = {
        {"relu6_then_other_bounds",
         [](PassNet& n) {
             // Shapes run from {1, 3, 9, 9} over {1, 8, 9, 9} to {1, 8, 5, 5} after the stride of
             // 2 and {1, 13, 5, 5} at the end. All three convolutions form one region, so one
             // permute leads in and one leads out.
             n.Conv("conv1", 8, 3, 1, true);
             n.Activation("conv1_relu6", ActivationFunction::BoundedReLu, 6.0f, 0.0f);
             n.Depthwise("dw", 2, true);
             // Bounds other than 0 and 6, with a negative lower one, show that the fused workload
             // uses the bounds of this activation.
             n.Activation("dw_clip", ActivationFunction::BoundedReLu, 0.5f, -0.25f);
             n.Conv("pw", 13, 1, 1, true);
             n.Activation("pw_relu", ActivationFunction::ReLu);
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 3, 9, 9}), 2, 0, 0, "conv1+conv1_relu6"},
        {"reshape_between_convolutions",
         [](PassNet& n) {
             // `conv` gives {1, 8, 8, 8}, and the reshape makes {1, 8, 64, 1} of it. The result
             // depends on the element order in NCHW, so the reshape cannot run inside an NHWC
             // region: each convolution gets its own pair of permutes, four in all.
             IConnectableLayer* conv = n.Conv("conv1", 8, 3, 1, false);
             const TensorShape& s = conv->GetOutputSlot(0).GetTensorInfo().GetShape();
             // Same rank, other meaning: each channel's 8x8 plane becomes a 64x1 column.
             n.Then(n.Network().AddReshapeLayer(ReshapeDescriptor(TensorShape({1, s[1], s[2] * s[3], 1})), "reshape"));
             n.Conv("conv2", 4, 1, 1, true);
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 3, 8, 8}), 4, 0, 0, ""},
        {"softmax_between_convolutions",
         [](PassNet& n) {
             n.Conv("conv1", 8, 3, 2, true);
             SoftmaxDescriptor softmax; // over the last dimension: W in NCHW
             // In NHWC the last dimension would be the channels, and the softmax would normalize
             // over the wrong values. It therefore splits the network into two regions with four
             // permutes.
             n.Then(n.Network().AddSoftmaxLayer(softmax, "softmax"));
             n.Conv("conv2", 5, 3, 1, true);
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 4, 7, 7}), 4, 0, 0, ""},
        {"producer_with_two_readers_keeps_its_activation",
         [](PassNet& n) {
             // The convolution is read by the ReLu, by the addition and by output 1. Fusing the
             // ReLu would clamp the values the other two need, so one activation stays. The
             // permutes are one for the input and one for each output.
             IConnectableLayer* conv = n.Conv("conv1", 8, 3, 1, true);
             IConnectableLayer* relu = n.Activation("relu", ActivationFunction::ReLu);
             IConnectableLayer* add = n.Then(n.Network().AddAdditionLayer("add"), {relu, conv});
             n.Output(add, 0);
             n.Output(conv, 1);
         },
         TensorShape({1, 3, 6, 6}), 3, 1, 0, ""},
        {"batch_norm_after_convolution_with_bias",
         [](PassNet& n) {
             // The normalization scales and shifts each channel, which the convolution can do
             // itself: its weights and bias take the factor gamma / sqrt(variance + eps), and the
             // bias also takes the shift. The ReLu then fuses into the result, which gives the
             // joined name of three layers.
             n.Conv("conv1", 8, 3, 1, true);
             n.BatchNorm("bn1");
             n.Activation("relu1", ActivationFunction::ReLu);
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 3, 5, 5}), 2, 0, 0, "conv1+bn1+relu1"},
        {"batch_norm_after_convolution_and_depthwise_without_bias",
         [](PassNet& n) {
             // Folding leaves a constant term per channel, beta minus the scaled mean, so a
             // convolution built without a bias needs one afterwards. Only the second chain is
             // looked up by name; the first is covered by the expected count of 0 batch norms.
             n.Conv("conv1", 8, 1, 1, false);
             n.BatchNorm("bn1");
             n.Depthwise("dw", 1, false);
             n.BatchNorm("bn2");
             n.Activation("relu6", ActivationFunction::BoundedReLu, 6.0f, 0.0f);
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 3, 5, 5}), 2, 0, 0, "dw+bn2+relu6"},
        {"batch_norm_on_a_shared_convolution_output_stays",
         [](PassNet& n) {
             // Output 1 wants the plain convolution result, so the batch norm must not be folded
             // in and is counted once. Two outputs and one input make three permutes.
             IConnectableLayer* conv = n.Conv("conv1", 4, 3, 1, true);
             n.BatchNorm("bn1");
             n.Output(n.Last(), 0);
             n.Output(conv, 1);
         },
         TensorShape({1, 2, 5, 5}), 3, 0, 1, ""},
        {"pooling_resize_and_constant_operands",
         [](PassNet& n) {
             // The plane stays 4x5 through convolution and pooling. Two permutes for the whole
             // network mean that pooling, resize and both element-wise layers run in the region
             // and that no Permute layer is left for the constants.
             IConnectableLayer* conv = n.Conv("conv1", 6, 3, 1, true);
             Pooling2dDescriptor pool;
             pool.m_PoolType = PoolingAlgorithm::Average;
             pool.m_PoolWidth = pool.m_PoolHeight = 3;
             pool.m_StrideX = pool.m_StrideY = 1;
             pool.m_PadLeft = pool.m_PadRight = pool.m_PadTop = pool.m_PadBottom = 1;
             pool.m_DataLayout = DataLayout::NCHW;
             n.Then(n.Network().AddPooling2dLayer(pool, "pool"));
             ResizeDescriptor resize;
             // Width and height differ, so swapping the two when the layout changes would show up
             // as a wrong shape.
             resize.m_TargetWidth = 10;
             resize.m_TargetHeight = 8;
             resize.m_DataLayout = DataLayout::NCHW;
             IConnectableLayer* resized = n.Then(n.Network().AddResizeLayer(resize, "resize"));
             (void)conv;
             // A per-channel constant that broadcasts, then a full-size one.
             IConnectableLayer* scale = n.Constant(TensorShape({1, 6, 1, 1}));
             IConnectableLayer* mul = n.Then(n.Network().AddMultiplicationLayer("mul"), {resized, scale});
             IConnectableLayer* shift = n.Constant(TensorShape({1, 6, 8, 10}));
             n.Then(n.Network().AddAdditionLayer("add"), {mul, shift});
             n.Activation("add_relu", ActivationFunction::ReLu);
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 3, 4, 5}), 2, 0, 0, "add+add_relu"},
        {"fully_connected_and_transpose_convolution_in_nhwc",
         [](PassNet& n) {
             // [1, 4, 4, 3] -> transpose convolution (no XNNPACK kernel: the runtime clamps after it) -> clip.
             TransposeConvolution2dDescriptor deconv;
             // No padding is set, so the plane grows from 4 to (4 - 1) * 2 + 3 = 9 and the output
             // is {1, 9, 9, 5}. The network is in NHWC from the start, hence no permutes.
             deconv.m_StrideX = deconv.m_StrideY = 2;
             deconv.m_DataLayout = DataLayout::NHWC;
             std::vector<float> weights(5 * 3 * 3 * 3);
             for (size_t i = 0; i < weights.size(); ++i)
             {
                 weights[i] = std::cos(0.7f * static_cast<float>(i));
             }
             const ConstTensor w(TensorInfo(TensorShape({5, 3, 3, 3}), DataType::Float32, 0.0f, 0, true), weights.data());
             n.Then(n.Network().AddTransposeConvolution2dLayer(deconv, w, EmptyOptional(), "deconv"));
             n.Activation("deconv_clip", ActivationFunction::BoundedReLu, 1.0f, -1.0f);
             // 9 * 9 * 5 = 405 elements, rearranged as 9 rows of 45.
             IConnectableLayer* reshape =
                 n.Then(n.Network().AddReshapeLayer(ReshapeDescriptor(TensorShape({9, 45})), "flatten"));
             std::vector<float> fcWeights(45 * 7);
             std::vector<float> fcBias(7);
             for (size_t i = 0; i < fcWeights.size(); ++i)
             {
                 fcWeights[i] = std::sin(0.3f * static_cast<float>(i)) * 0.2f;
             }
             for (size_t i = 0; i < fcBias.size(); ++i)
             {
                 fcBias[i] = 0.1f * static_cast<float>(i) - 0.3f;
             }
             FullyConnectedDescriptor fc;
             fc.m_BiasEnabled = true;
             // Connected and described by hand, because the layer also has slots for weights and
             // bias, and Then would pass only the shape of the data input to the shape inference.
             IConnectableLayer* dense = n.Network().AddFullyConnectedLayer(
                 fc, ConstTensor(TensorInfo(TensorShape({45, 7}), DataType::Float32, 0.0f, 0, true), fcWeights.data()),
                 Optional<ConstTensor>(
                     ConstTensor(TensorInfo(TensorShape({7}), DataType::Float32, 0.0f, 0, true), fcBias.data())),
                 "fc");
             reshape->GetOutputSlot(0).Connect(dense->GetInputSlot(0));
             dense->GetOutputSlot(0).SetTensorInfo(TensorInfo(TensorShape({9, 7}), DataType::Float32));
             // `dense` is named explicitly: it did not go through Then, so the last layer is still
             // the reshape.
             n.Then(n.Network().AddActivationLayer(ActivationDescriptor(ActivationFunction::ReLu), "fc_relu"), {dense});
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 4, 4, 3}), 0, 0, 0, "fc+fc_relu"},
        {"batch_norm_after_fully_connected_with_and_without_bias",
         [](PassNet& n) {
             // The first round builds fc1 with a bias and weights {6, 10}, the second fc2 without
             // a bias and with weights {6, 6}. Folding must scale along the output dimension,
             // which is the first one in one case and the second in the other.
             for (const bool bias : {true, false})
             {
                 // 10 in the first round, from the network's input, and 6 in the second, from bn1.
                 const unsigned int inputs = n.Last()->GetOutputSlot(0).GetTensorInfo().GetShape()[1];
                 FullyConnectedDescriptor fc;
                 fc.m_BiasEnabled = bias;
                 fc.m_TransposeWeightMatrix = bias; // both weight orders
                 const TensorShape weights = bias ? TensorShape({6, inputs}) : TensorShape({inputs, 6});
                 IConnectableLayer* dense = n.Network().AddFullyConnectedLayer(
                     fc, n.RandomTensor(weights), bias ? Optional<ConstTensor>(n.RandomTensor({6})) : EmptyOptional(),
                     bias ? "fc1" : "fc2");
                 n.Last()->GetOutputSlot(0).Connect(dense->GetInputSlot(0));
                 dense->GetOutputSlot(0).SetTensorInfo(TensorInfo(TensorShape({3, 6}), DataType::Float32));
                 n.Then(dense, {}); // already connected and described
                 n.BatchNorm(bias ? "bn1" : "bn2");
             }
             // Follows bn2, so it joins the second chain only. That fc1 absorbed bn1 shows in the
             // batch norm count of 0.
             n.Activation("relu", ActivationFunction::ReLu);
             n.Output(n.Last(), 0);
         },
         TensorShape({3, 10}), 0, 0, 0, "fc2+bn2+relu"},
        {"residual_additions_into_the_convolution",
         [](PassNet& n) {
             // Kept because the addition reads it again after two convolutions. Both sides must
             // agree in shape, so "project" has as many channels as the input, 8.
             IConnectableLayer* input = n.Last();
             n.Conv("expand", 8, 3, 1, true);
             n.Activation("expand_relu", ActivationFunction::ReLu);
             IConnectableLayer* project = n.Conv("project", 8, 1, 1, true);
             // The convolution is the second operand here, while "second_sum" in the next case has
             // it first; folding has to work from both sides.
             IConnectableLayer* sum = n.Then(n.Network().AddAdditionLayer("residual"), {input, project});
             n.Activation("residual_relu6", ActivationFunction::BoundedReLu, 6.0f, 0.0f);
             // A second block whose addend is made after its convolution: the later one takes the sum. Its
             // "right_in" ReLu reads a tensor that "left" reads too: it stays a layer of its own.
             IConnectableLayer* block = n.Last();
             // Still reads `block`, the last layer at this point. The ReLu after it has to name
             // `block` as its source, because "left" has become the last layer.
             IConnectableLayer* left = n.Conv("left", 8, 3, 1, false);
             n.Then(n.Network().AddActivationLayer(ActivationDescriptor(ActivationFunction::ReLu), "right_in"),
                    {block});
             // Reads "right_in" and is added after "left", so "left" is already computed when
             // "right" runs and can serve as its addend.
             IConnectableLayer* right = n.Conv("right", 8, 1, 1, true);
             n.Then(n.Network().AddAdditionLayer("join"), {left, right});
             n.Output(n.Last(), 0);
             (void)sum;
         },
         TensorShape({1, 8, 5, 5}), 2, 1, 0, "project+residual+residual_relu6"},
        {"chained_residual_additions",
         [](PassNet& n) {
             // Two residual blocks in a row: the second sum's addend is the first sum, itself folded into the
             // convolution "first_project"; the second still folds into "second_project".
             IConnectableLayer* input = n.Last();
             // Both blocks keep 8 channels and the 5x5 plane, so every sum has operands of equal
             // shape.
             IConnectableLayer* firstProject = n.Conv("first_project", 8, 1, 1, true);
             IConnectableLayer* first = n.Then(n.Network().AddAdditionLayer("first_sum"), {input, firstProject});
             // Reads the first sum, which the second sum reads too. That value must therefore stay
             // available until "second_project" has run.
             n.Conv("second_expand", 8, 3, 1, true);
             n.Activation("second_relu6", ActivationFunction::BoundedReLu, 6.0f, 0.0f);
             IConnectableLayer* secondProject = n.Conv("second_project", 8, 1, 1, true);
             n.Then(n.Network().AddAdditionLayer("second_sum"), {secondProject, first});
             n.Output(n.Last(), 0);
         },
         TensorShape({1, 8, 5, 5}), 2, 0, 0, "second_project+second_sum"},
    };
    return cases;
}

// Takes an index into PassCases() and not the case itself, so a parameter is a plain number and
// both the body and the name generator look the case up.
class GraphPasses : public ::testing::TestWithParam<size_t>
{};

TEST_P(GraphPasses, CpuAccMatchesUnpassedCpuRef)
{
    const PassCase& c = PassCases()[GetParam()];
    // The network is built twice from the same seed instead of being shared, so each backend
    // optimizes a net of its own with equal weights.
    PassNet refNet(c.m_Input);
    c.m_Build(refNet);
    PassNet accNet(c.m_Input);
    c.m_Build(accNet);
    const PassRun ref = RunOn(refNet, "CpuRef");
    const PassRun acc = RunOn(accNet, "CpuAcc");
    // Both errors are checked before anything else, since a failed run may have no outputs or only
    // zeros to compare.
    ASSERT_TRUE(ref.m_Error.empty()) << c.m_Name << ": " << ref.m_Error;
    ASSERT_TRUE(acc.m_Error.empty()) << c.m_Name << ": " << acc.m_Error;

    // CpuRef runs the network as it was built: no pass touches its layers.
    EXPECT_EQ(ref.m_Kinds.count(LayerType::Permute), 0u) << c.m_Name;

    ASSERT_EQ(acc.m_Outputs.size(), ref.m_Outputs.size());
    for (size_t o = 0; o < ref.m_Outputs.size(); ++o)
    {
        ASSERT_EQ(acc.m_Outputs[o].size(), ref.m_Outputs[o].size());
        for (size_t i = 0; i < ref.m_Outputs[o].size(); ++i)
        {
            const float expected = ref.m_Outputs[o][i];
            // The absolute part covers results near zero, the relative part large ones: for an
            // expected 3 the allowed difference is 0.0004.
            ASSERT_NEAR(acc.m_Outputs[o][i], expected, 1e-4f + 1e-4f * std::fabs(expected))
                << c.m_Name << ": output " << o << " element " << i;
        }
    }
    // A kind that does not occur has no entry in the map, which counts as 0.
    const auto count = [&acc](LayerType type) {
        auto it = acc.m_Kinds.find(type);
        return it == acc.m_Kinds.end() ? 0 : it->second;
    };
    EXPECT_EQ(count(LayerType::Permute), c.m_Permutes) << c.m_Name;
    EXPECT_EQ(count(LayerType::Activation), c.m_Activations) << c.m_Name;
    EXPECT_EQ(count(LayerType::BatchNormalization), c.m_BatchNorms) << c.m_Name;
    if (*c.m_Fused != '\0')
    {
        // The quotes are part of the search text, so the whole name must match: "conv1+bn1" would
        // not be found in "conv1+bn1+relu1".
        EXPECT_NE(acc.m_Profile.find(std::string("\"layer\": \"") + c.m_Fused + "\""), std::string::npos)
            << c.m_Name << ": the profiler does not name " << c.m_Fused << "\n"
            << acc.m_Profile;
    }
}

// The range follows the size of the table, so a new row becomes a test without further changes.
INSTANTIATE_TEST_SUITE_P(Networks, GraphPasses, ::testing::Range(size_t{0}, PassCases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // The row's name becomes part of the test name. GoogleTest accepts
                             // only letters, digits and underscores there, and no name twice.
                             return std::string(PassCases()[info.param].m_Name);
                         });

} // namespace
