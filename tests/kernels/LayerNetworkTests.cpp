//
// Small networks of the kinds through INetwork, Optimize and the runtime, on both CPU backends.
//
#include "KernelHarness.hpp"

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kt;

namespace
{

// Leaves scale and offset unset; the quantized tensors in these tests are described through
// TensorInfo directly, so that both are given.
TensorInfo Info(const TensorShape& shape, DataType type = DataType::Float32)
{
    return TensorInfo(shape, type);
}

/// Optimizes and loads a network; empty optional message list on success.
class Runner
{
public:
    // Does all the preparation at once: creates the runtime, optimizes for this single backend,
    // then loads. The network must therefore be fully described and connected before a Runner is
    // made from it.
    Runner(INetwork& network, const std::string& backend) : m_Runtime(IRuntime::Create(IRuntime::CreationOptions()))
    {
        IOptimizedNetworkPtr optimized =
            Optimize(network, {BackendId(backend)}, m_Runtime->GetDeviceSpec(), OptimizerOptions(), m_Messages);
        // Without an optimized network there is nothing to load; m_Loaded stays false and
        // m_Messages holds what Optimize reported.
        if (!optimized)
        {
            return;
        }
        std::string error;
        // Ownership of the optimized network moves to the runtime here, and m_Id is the handle Run
        // uses afterwards.
        m_Loaded = m_Runtime->LoadNetwork(m_Id, std::move(optimized), error) == Status::Success;
        if (!m_Loaded)
        {
            m_Messages.push_back(error);
        }
    }

    // Check this before calling Run: after a failed load m_Id names no network of this runner.
    bool Loaded() const { return m_Loaded; }
    std::string Messages() const
    {
        std::string all;
        for (const auto& m : m_Messages) { all += m + "\n"; }
        return all;
    }

    /// Runs with the inputs bound to ids 0, 1, ... and outputs of the given descriptions bound to 0, 1, ...
    Status Run(const std::vector<Data>& inputs, std::vector<Data>& outputs)
    {
        InputTensors in;
        for (size_t i = 0; i < inputs.size(); ++i)
        {
            // The caller's inputs are const, so the constant flag is set on a copy of the
            // description. The bytes are not copied here: the tensor is given a pointer into the
            // caller's Data, which outlives the call.
            TensorInfo info = inputs[i].m_Info;
            info.SetConstant(true);
            in.push_back({static_cast<LayerBindingId>(i), ConstTensor(info, inputs[i].m_Bytes.data())});
        }
        OutputTensors out;
        for (size_t i = 0; i < outputs.size(); ++i)
        {
            // Sizes the buffer from the description before its address is taken below; resizing it
            // later could leave the Tensor with a dangling pointer. Zeroing also wipes the
            // previous run's results, so a reused vector cannot pass on old values.
            outputs[i].m_Bytes.assign(outputs[i].m_Info.GetNumBytes(), 0);
            out.push_back({static_cast<LayerBindingId>(i), Tensor(outputs[i].m_Info, outputs[i].m_Bytes.data())});
        }
        return m_Runtime->EnqueueWorkload(m_Id, in, out);
    }

private:
    IRuntimePtr m_Runtime;
    std::vector<std::string> m_Messages;
    NetworkId m_Id = 0;
    bool m_Loaded = false;
};

// Indices that arrive as a network input are known only when the network runs, so a bad one has to
// surface as Status::Failure from Run, not as a load error.
TEST(EndToEnd, GatherWithIndicesFromTheCallerFailsCleanlyOutOfRange)
{
    for (const auto& backend : Backends())
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* params = net->AddInputLayer(0, "params");
        IConnectableLayer* indices = net->AddInputLayer(1, "indices");
        IConnectableLayer* gather = net->AddGatherLayer(GatherDescriptor(0), "gather");
        IConnectableLayer* output = net->AddOutputLayer(0, "out");
        params->GetOutputSlot(0).SetTensorInfo(Info({3, 2}));
        indices->GetOutputSlot(0).SetTensorInfo(Info({2}, DataType::Signed32));
        gather->GetOutputSlot(0).SetTensorInfo(Info({2, 2}));
        params->GetOutputSlot(0).Connect(gather->GetInputSlot(0));
        indices->GetOutputSlot(0).Connect(gather->GetInputSlot(1));
        gather->GetOutputSlot(0).Connect(output->GetInputSlot(0));
        Runner runner(*net, backend);
        ASSERT_TRUE(runner.Loaded()) << runner.Messages();
        std::vector<Data> outputs{Data{Info({2, 2}), {}}};
        // The rows of params are {1, 2}, {3, 4} and {5, 6}; indices 2 and 0 pick the last and then
        // the first, giving {5, 6, 1, 2}.
        ASSERT_EQ(runner.Run({F32({3, 2}, {1, 2, 3, 4, 5, 6}), I32({2}, {2, 0})}, outputs), Status::Success);
        EXPECT_EQ(outputs[0].As<float>(), (std::vector<float>{5, 6, 1, 2})) << backend;
        // Three rows allow indices 0 to 2. Here 1 is valid and 3 is one past the end, so a check
        // of the first index alone would miss it; the next run covers the negative side.
        EXPECT_EQ(runner.Run({F32({3, 2}, {1, 2, 3, 4, 5, 6}), I32({2}, {1, 3})}, outputs), Status::Failure);
        EXPECT_EQ(runner.Run({F32({3, 2}, {1, 2, 3, 4, 5, 6}), I32({2}, {-1, 0})}, outputs), Status::Failure);
        // The network still runs after a failed inference.
        ASSERT_EQ(runner.Run({F32({3, 2}, {1, 2, 3, 4, 5, 6}), I32({2}, {1, 1})}, outputs), Status::Success);
        EXPECT_EQ(outputs[0].As<float>(), (std::vector<float>{3, 4, 3, 4}));
    }
}

// The unordered score is a NaN: it compares false with every number, so sorting or thresholding by
// score has no defined place for it. The run must report failure, while the same loaded network
// handles ordinary scores.
TEST(EndToEnd, DetectionPostProcessFailsCleanlyOnUnorderedScores)
{
    // Two anchors as centre y, centre x, height, width: unit boxes around (0.5, 0.5) and (5.5,
    // 5.5), far enough apart that neither suppresses the other.
    const std::vector<float> anchorValues{0.5f, 0.5f, 1, 1, 5.5f, 5.5f, 1, 1};
    for (const auto& backend : Backends())
    {
        DetectionPostProcessDescriptor d;
        d.m_MaxDetections = 2;
        d.m_NmsScoreThreshold = 0.3f;
        d.m_NmsIouThreshold = 0.5f;
        d.m_NumClasses = 1;
        // These scales divide the box encodings, which are all zero in this test, so they do not
        // affect the expected boxes.
        d.m_ScaleX = d.m_ScaleY = 10;
        d.m_ScaleW = d.m_ScaleH = 5;
        TensorInfo anchorInfo({2, 4}, DataType::Float32);
        anchorInfo.SetConstant(true);
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* boxes = net->AddInputLayer(0, "boxes");
        IConnectableLayer* scores = net->AddInputLayer(1, "scores");
        IConnectableLayer* dpp = net->AddDetectionPostProcessLayer(d, ConstTensor(anchorInfo, anchorValues), "dpp");
        boxes->GetOutputSlot(0).SetTensorInfo(Info({1, 2, 4}));
        scores->GetOutputSlot(0).SetTensorInfo(Info({1, 2, 2}));
        boxes->GetOutputSlot(0).Connect(dpp->GetInputSlot(0));
        scores->GetOutputSlot(0).Connect(dpp->GetInputSlot(1));
        // In output order: boxes, classes, scores and the number of detections, with room for
        // m_MaxDetections = 2 entries.
        const std::vector<TensorShape> shapes{{1, 2, 4}, {1, 2}, {1, 2}, {1}};
        std::vector<Data> outputs;
        for (unsigned int i = 0; i < 4; ++i)
        {
            dpp->GetOutputSlot(i).SetTensorInfo(Info(shapes[i]));
            dpp->GetOutputSlot(i).Connect(net->AddOutputLayer(static_cast<LayerBindingId>(i))->GetInputSlot(0));
            outputs.push_back(Data{Info(shapes[i]), {}});
        }
        Runner runner(*net, backend);
        ASSERT_TRUE(runner.Loaded()) << runner.Messages();
        const Data encodings = F32({1, 2, 4}, std::vector<float>(8, 0.0f));
        // Each anchor has two scores, the background first and then the one class. The class
        // scores 0.4 and 0.9 both pass the 0.3 threshold.
        ASSERT_EQ(runner.Run({encodings, F32({1, 2, 2}, {0, 0.4f, 0, 0.9f})}, outputs), Status::Success);
        // Zero encodings leave the anchors as they are, and detections come out by falling score.
        // The second anchor (0.9) is first: 5.5 - 0.5 = 5 to 5.5 + 0.5 = 6 on both axes, followed
        // by the first anchor's box from 0 to 1.
        EXPECT_EQ(outputs[0].As<float>(), (std::vector<float>{5, 5, 6, 6, 0, 0, 1, 1})) << backend;
        EXPECT_EQ(outputs[2].As<float>(), (std::vector<float>{0.9f, 0.4f}));
        EXPECT_EQ(outputs[3].As<float>(), (std::vector<float>{2}));
        EXPECT_EQ(runner.Run({encodings, F32({1, 2, 2}, {0, std::nanf(""), 0, 0.9f})}, outputs), Status::Failure);
    }
}

TEST(EndToEnd, ChainOfMovesAndQuantization)
{
    // Quantize -> SpaceToDepth -> DepthToSpace -> StridedSlice -> Dequantize gives the sliced input back.
    for (const auto& backend : Backends())
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* input = net->AddInputLayer(0);
        IConnectableLayer* quantize = net->AddQuantizeLayer("q");
        IConnectableLayer* s2d = net->AddSpaceToDepthLayer(SpaceToDepthDescriptor(2, DataLayout::NHWC), "s2d");
        IConnectableLayer* d2s = net->AddDepthToSpaceLayer(DepthToSpaceDescriptor(2, DataLayout::NHWC), "d2s");
        // Takes every second column of both rows: from {1, 2, 3, 4} and {5, 6, 7, 8} columns 0 and
        // 2 remain, which is {1, 3, 5, 7}.
        StridedSliceDescriptor sliceDesc({0, 0, 0, 0}, {1, 2, 4, 1}, {1, 1, 2, 1});
        IConnectableLayer* slice = net->AddStridedSliceLayer(sliceDesc, "slice");
        IConnectableLayer* dequantize = net->AddDequantizeLayer("dq");
        IConnectableLayer* output = net->AddOutputLayer(0);
        // With scale 0.5 and offset 10 the inputs 1 to 8 become 12 to 26 in steps of 2. They are
        // exact in eight bits, so the test can compare floats for equality.
        const TensorInfo q8({1, 2, 4, 1}, DataType::QAsymmU8, 0.5f, 10);
        input->GetOutputSlot(0).SetTensorInfo(Info({1, 2, 4, 1}));
        quantize->GetOutputSlot(0).SetTensorInfo(q8);
        // A block of 2 folds the 2x4 plane with one channel into 1x2 with four channels. Scale and
        // offset stay the same through the moves, because these layers only rearrange the stored
        // values.
        s2d->GetOutputSlot(0).SetTensorInfo(TensorInfo({1, 1, 2, 4}, DataType::QAsymmU8, 0.5f, 10));
        d2s->GetOutputSlot(0).SetTensorInfo(q8);
        slice->GetOutputSlot(0).SetTensorInfo(TensorInfo({1, 2, 2, 1}, DataType::QAsymmU8, 0.5f, 10));
        dequantize->GetOutputSlot(0).SetTensorInfo(Info({1, 2, 2, 1}));
        input->GetOutputSlot(0).Connect(quantize->GetInputSlot(0));
        quantize->GetOutputSlot(0).Connect(s2d->GetInputSlot(0));
        s2d->GetOutputSlot(0).Connect(d2s->GetInputSlot(0));
        d2s->GetOutputSlot(0).Connect(slice->GetInputSlot(0));
        slice->GetOutputSlot(0).Connect(dequantize->GetInputSlot(0));
        dequantize->GetOutputSlot(0).Connect(output->GetInputSlot(0));
        Runner runner(*net, backend);
        ASSERT_TRUE(runner.Loaded()) << runner.Messages();
        std::vector<Data> outputs{Data{Info({1, 2, 2, 1}), {}}};
        ASSERT_EQ(runner.Run({F32({1, 2, 4, 1}, {1, 2, 3, 4, 5, 6, 7, 8})}, outputs), Status::Success);
        EXPECT_EQ(outputs[0].As<float>(), (std::vector<float>{1, 3, 5, 7})) << backend;
    }
}

// Covers what a direct kernel run does not: passing weights and biases through LstmInputParams,
// and wiring three inputs and four outputs.
TEST(EndToEnd, LstmThroughTheNetworkBuilder)
{
    // The hand case of the kernel tests, through AddLstmLayer: CIFG, zero weights, cell bias 1.
    for (const auto& backend : Backends())
    {
        TensorInfo w({1, 1}, DataType::Float32);
        w.SetConstant(true);
        TensorInfo b({1}, DataType::Float32);
        b.SetConstant(true);
        const std::vector<float> zero{0}, one{1};
        const ConstTensor zw(w, zero), zb(b, zero), ob(b, one);
        // The input gate's weights and bias are left out, since with CIFG that gate is one minus
        // the forget gate. One zero tensor can serve all the weights because input size and unit
        // count are both 1.
        LstmInputParams p;
        p.m_InputToForgetWeights = p.m_InputToCellWeights = p.m_InputToOutputWeights = &zw;
        p.m_RecurrentToForgetWeights = p.m_RecurrentToCellWeights = p.m_RecurrentToOutputWeights = &zw;
        p.m_ForgetGateBias = p.m_OutputGateBias = &zb;
        p.m_CellBias = &ob;
        LstmDescriptor d;
        // The expected values below apply tanh to the cell candidate and to the output, so they
        // hold only for this choice of activation.
        d.m_ActivationFunc = 4;
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* lstm = net->AddLstmLayer(d, p, "lstm");
        for (unsigned int i = 0; i < 3; ++i)
        {
            IConnectableLayer* in = net->AddInputLayer(static_cast<LayerBindingId>(i));
            in->GetOutputSlot(0).SetTensorInfo(Info({1, 1}));
            in->GetOutputSlot(0).Connect(lstm->GetInputSlot(i));
        }
        // Scratch buffer, output state, cell state and output. The scratch buffer is three units
        // wide here, and its contents are not checked.
        const std::vector<TensorShape> shapes{{1, 3}, {1, 1}, {1, 1}, {1, 1}};
        std::vector<Data> outputs;
        for (unsigned int i = 0; i < 4; ++i)
        {
            lstm->GetOutputSlot(i).SetTensorInfo(Info(shapes[i]));
            lstm->GetOutputSlot(i).Connect(net->AddOutputLayer(static_cast<LayerBindingId>(i))->GetInputSlot(0));
            outputs.push_back(Data{Info(shapes[i]), {}});
        }
        Runner runner(*net, backend);
        ASSERT_TRUE(runner.Loaded()) << runner.Messages();
        // The inputs are the value 3, the previous output state 0 and the previous cell state 2.
        // Zero weights cancel the first two, so only the cell state and the cell bias reach the
        // result.
        ASSERT_EQ(runner.Run({F32({1, 1}, {3}), F32({1, 1}, {0}), F32({1, 1}, {2})}, outputs), Status::Success);
        // Zero weights and biases put each gate at sigmoid(0) = 0.5. The new cell is 0.5 * 2 from
        // the old state plus 0.5 * tanh(1) from the bias, about 1.381.
        const double cell = 1.0 + 0.5 * std::tanh(1.0);
        EXPECT_NEAR(outputs[2].As<float>()[0], cell, 1e-6) << backend;
        // The output gate is 0.5 as well, so the output is half the tanh of the new cell state,
        // about 0.441.
        EXPECT_NEAR(outputs[3].As<float>()[0], 0.5 * std::tanh(cell), 1e-6) << backend;
    }
}

// A refusal must reach the caller with the kernel's own words, not just as a failed load. For
// CpuAcc this needs the fallback to refuse the layer too.
TEST(EndToEnd, OptimizeReportsTheKernelsReason)
{
    for (const auto& backend : Backends())
    {
        INetworkPtr net = INetwork::Create();
        IConnectableLayer* input = net->AddInputLayer(0);
        IConnectableLayer* exp = net->AddElementwiseUnaryLayer(ElementwiseUnaryDescriptor(UnaryOperation::Exp), "exp");
        IConnectableLayer* output = net->AddOutputLayer(0);
        // Input and output types agree, so the integer type itself is what the Exp kernel has to
        // turn down.
        input->GetOutputSlot(0).SetTensorInfo(Info({2}, DataType::Signed32));
        exp->GetOutputSlot(0).SetTensorInfo(Info({2}, DataType::Signed32));
        input->GetOutputSlot(0).Connect(exp->GetInputSlot(0));
        exp->GetOutputSlot(0).Connect(output->GetInputSlot(0));
        Runner runner(*net, backend);
        EXPECT_FALSE(runner.Loaded());
        // Searches for a part of the text, so that other messages or wording around the reason do
        // not break the test.
        EXPECT_NE(runner.Messages().find("Exp on Signed32"), std::string::npos) << runner.Messages();
    }
}

} // namespace
