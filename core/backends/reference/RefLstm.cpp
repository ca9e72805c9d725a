//
// CpuRef Lstm, UnidirectionalSequenceLstm, QLstm and QuantizedLstm, computed in float (quantized tensors are
// decoded and the states encoded back), with every combination of the CIFG, peephole, projection and
// layer-normalization switches:
//   i = sigmoid(Wxi x + Whi h + wci * c + bi)        (CIFG: i = 1 - f)
//   f = sigmoid(Wxf x + Whf h + wcf * c + bf)
//   g = act(Wxc x + Whc h + bc)
//   c' = clip(f * c + i * g)
//   o = sigmoid(Wxo x + Who h + wco * c' + bo)
//   h' = o * act(c'), then projected and clipped when projection is on.
// With layer normalization a gate's sum without its bias is normalized over the units, scaled by the gate's
// layer-norm weights, and the bias added after.
// Constants: the nine tensors every layer has, then the optional groups, in the kind's fixed order.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

enum Gate
{
    InputGate = 0,
    ForgetGate = 1,
    CellGate = 2,
    OutputGate = 3
};

struct LstmOptions
{
    bool m_Cifg = true;
    bool m_Peephole = false;
    bool m_Projection = false;
    bool m_LayerNorm = false;
    uint32_t m_Activation = 4;
    float m_CellClip = 0;
    float m_ProjectionClip = 0;
};

/// The constants by role; null for an absent tensor.
struct LstmTensors
{
    std::array<const ConstTensor*, 4> m_InputWeights{};
    std::array<const ConstTensor*, 4> m_RecurrentWeights{};
    std::array<const ConstTensor*, 4> m_Bias{};
    std::array<const ConstTensor*, 4> m_Peephole{}; // cell gate unused
    std::array<const ConstTensor*, 4> m_LayerNorm{};
    const ConstTensor* m_Projection = nullptr;
    const ConstTensor* m_ProjectionBias = nullptr;
};

/// Takes the constants in the recurrent order.
bool MapRecurrentConstants(const std::vector<ConstTensor>& c, const LstmOptions& o, LstmTensors& t)
{
    size_t next = 0;
    auto take = [&]() -> const ConstTensor* { return next < c.size() ? &c[next++] : nullptr; };
    t.m_InputWeights[ForgetGate] = take();
    t.m_InputWeights[CellGate] = take();
    t.m_InputWeights[OutputGate] = take();
    t.m_RecurrentWeights[ForgetGate] = take();
    t.m_RecurrentWeights[CellGate] = take();
    t.m_RecurrentWeights[OutputGate] = take();
    t.m_Bias[ForgetGate] = take();
    t.m_Bias[CellGate] = take();
    t.m_Bias[OutputGate] = take();
    if (!o.m_Cifg)
    {
        t.m_InputWeights[InputGate] = take();
        t.m_RecurrentWeights[InputGate] = take();
        t.m_Bias[InputGate] = take();
    }
    if (o.m_Peephole)
    {
        if (!o.m_Cifg)
        {
            t.m_Peephole[InputGate] = take();
        }
        t.m_Peephole[ForgetGate] = take();
        t.m_Peephole[OutputGate] = take();
    }
    if (o.m_Projection)
    {
        t.m_Projection = take();
        // The projection bias is optional: an empty tensor stands for none.
        t.m_ProjectionBias = take();
        if (t.m_ProjectionBias != nullptr && !IsPresent(*t.m_ProjectionBias))
        {
            t.m_ProjectionBias = nullptr;
        }
    }
    if (o.m_LayerNorm)
    {
        if (!o.m_Cifg)
        {
            t.m_LayerNorm[InputGate] = take();
        }
        t.m_LayerNorm[ForgetGate] = take();
        t.m_LayerNorm[CellGate] = take();
        t.m_LayerNorm[OutputGate] = take();
    }
    // Positions past the end of the list stay null; the shape checks name the missing tensor.
    return true;
}

bool MapQuantizedConstants(const std::vector<ConstTensor>& c, LstmTensors& t)
{
    if (c.size() < 12)
    {
        return false;
    }
    for (int g = 0; g < 4; ++g)
    {
        t.m_InputWeights[g] = &c[g];
        t.m_RecurrentWeights[g] = &c[4 + g];
        t.m_Bias[g] = &c[8 + g];
    }
    return true;
}

/// Decoded weights, sizes and options: everything a step needs.
struct LstmModel
{
    LstmOptions m_Options;
    unsigned int m_Batch = 0, m_Input = 0, m_Units = 0, m_Output = 0;
    std::array<std::vector<float>, 4> m_InputWeights, m_RecurrentWeights, m_Bias, m_Peephole, m_LayerNorm;
    std::vector<float> m_Projection, m_ProjectionBias;
};

bool CheckTensor(const WorkloadInfo& info, std::string& reason, const ConstTensor* t, const char* what,
                 std::initializer_list<unsigned int> dims)
{
    if (t == nullptr || !IsPresent(*t))
    {
        return Refuse(info, reason, std::string("missing ") + what);
    }
    const TensorShape& shape = t->GetShape();
    uint64_t expected = 1;
    for (unsigned int d : dims)
    {
        expected *= d;
    }
    if (NumElements(t->GetInfo()) != expected || shape.GetNumDimensions() != dims.size())
    {
        return Refuse(info, reason, std::string(what) + " has shape " + ShapeText(shape) + ", expected " +
                                        std::to_string(expected) + " elements in " + std::to_string(dims.size()) +
                                        " dimensions");
    }
    if (!IsFloatComputed(t->GetDataType()) && t->GetDataType() != DataType::Signed32)
    {
        return Refuse(info, reason, std::string(what) + " of type " + TypeText(t->GetDataType()) +
                                        " is not supported");
    }
    return true;
}

/// Checks every tensor's shape against the sizes.
bool CheckModel(const WorkloadInfo& info, std::string& reason, const LstmOptions& o, const LstmTensors& t,
                unsigned int input, unsigned int units, unsigned int output)
{
    static const char* const names[4] = {"input gate", "forget gate", "cell gate", "output gate"};
    for (int g = 0; g < 4; ++g)
    {
        if (g == InputGate && o.m_Cifg)
        {
            continue;
        }
        const std::string n = names[g];
        if (!CheckTensor(info, reason, t.m_InputWeights[g], (n + " input weights").c_str(), {units, input}) ||
            !CheckTensor(info, reason, t.m_RecurrentWeights[g], (n + " recurrent weights").c_str(), {units, output}) ||
            !CheckTensor(info, reason, t.m_Bias[g], (n + " bias").c_str(), {units}))
        {
            return false;
        }
        if (o.m_Peephole && g != CellGate &&
            !CheckTensor(info, reason, t.m_Peephole[g], (n + " peephole weights").c_str(), {units}))
        {
            return false;
        }
        if (o.m_LayerNorm &&
            !CheckTensor(info, reason, t.m_LayerNorm[g], (n + " layer-norm weights").c_str(), {units}))
        {
            return false;
        }
    }
    if (o.m_Projection)
    {
        if (!CheckTensor(info, reason, t.m_Projection, "projection weights", {output, units}) ||
            (t.m_ProjectionBias != nullptr &&
             !CheckTensor(info, reason, t.m_ProjectionBias, "projection bias", {output})))
        {
            return false;
        }
    }
    else if (output != units)
    {
        return Refuse(info, reason, "without projection the output size " + std::to_string(output) +
                                        " must equal the unit count " + std::to_string(units));
    }
    return true;
}

LstmModel MakeModel(const LstmOptions& o, const LstmTensors& t, const TensorInfo& inputInfo, unsigned int batch,
                    unsigned int input, unsigned int units, unsigned int output)
{
    LstmModel m;
    m.m_Options = o;
    m.m_Batch = batch;
    m.m_Input = input;
    m.m_Units = units;
    m.m_Output = output;
    for (int g = 0; g < 4; ++g)
    {
        if (t.m_InputWeights[g] == nullptr)
        {
            continue;
        }
        m.m_InputWeights[g] = DecodeConstant(*t.m_InputWeights[g]);
        m.m_RecurrentWeights[g] = DecodeConstant(*t.m_RecurrentWeights[g]);
        m.m_Bias[g].resize(units);
        // Without layer normalization a quantized bias holds multiples of input scale x weight scale.
        BiasDecoder(t.m_Bias[g]->GetInfo(), inputInfo, t.m_InputWeights[g]->GetInfo(), units)
            .Decode(t.m_Bias[g]->GetMemoryArea(), m.m_Bias[g].data());
        if (t.m_Peephole[g] != nullptr)
        {
            m.m_Peephole[g] = DecodeConstant(*t.m_Peephole[g]);
        }
        if (t.m_LayerNorm[g] != nullptr)
        {
            m.m_LayerNorm[g] = DecodeConstant(*t.m_LayerNorm[g]);
        }
    }
    if (t.m_Projection != nullptr)
    {
        m.m_Projection = DecodeConstant(*t.m_Projection);
        m.m_ProjectionBias.assign(output, 0.0f);
        if (t.m_ProjectionBias != nullptr)
        {
            BiasDecoder(t.m_ProjectionBias->GetInfo(), inputInfo, t.m_Projection->GetInfo(), output)
                .Decode(t.m_ProjectionBias->GetMemoryArea(), m.m_ProjectionBias.data());
        }
    }
    return m;
}

float Sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-x));
}

bool IsKnownActivation(uint32_t code)
{
    return code == 0 || code == 1 || code == 3 || code == 4 || code == 6;
}

float Activate(uint32_t code, float x)
{
    switch (code)
    {
        case 1: return std::max(0.0f, x);
        case 3: return std::min(6.0f, std::max(0.0f, x));
        case 4: return std::tanh(x);
        case 6: return Sigmoid(x);
        default: return x;
    }
}

/// One time step for every batch row: x [batch, input], h [batch, output], c [batch, units] in; h' and c' out.
void LstmStep(const LstmModel& m, const float* x, const float* hIn, const float* cIn, float* hOut, float* cOut,
              std::vector<float>& gates, std::vector<float>& hidden)
{
    const LstmOptions& o = m.m_Options;
    const unsigned int U = m.m_Units;
    gates.resize(4 * static_cast<size_t>(U));
    hidden.resize(U);
    for (unsigned int b = 0; b < m.m_Batch; ++b)
    {
        const float* xb = x + static_cast<size_t>(b) * m.m_Input;
        const float* hb = hIn + static_cast<size_t>(b) * m.m_Output;
        const float* cb = cIn + static_cast<size_t>(b) * U;
        float* cOutB = cOut + static_cast<size_t>(b) * U;
        auto preActivation = [&](int g, const float* cellForPeephole) {
            float* z = gates.data() + static_cast<size_t>(g) * U;
            for (unsigned int u = 0; u < U; ++u)
            {
                float sum = 0.0f;
                const float* wx = m.m_InputWeights[g].data() + static_cast<size_t>(u) * m.m_Input;
                for (unsigned int k = 0; k < m.m_Input; ++k)
                {
                    sum += wx[k] * xb[k];
                }
                const float* wh = m.m_RecurrentWeights[g].data() + static_cast<size_t>(u) * m.m_Output;
                for (unsigned int k = 0; k < m.m_Output; ++k)
                {
                    sum += wh[k] * hb[k];
                }
                if (o.m_Peephole && g != CellGate)
                {
                    sum += m.m_Peephole[g][u] * cellForPeephole[u];
                }
                z[u] = sum;
            }
            if (o.m_LayerNorm)
            {
                double mean = 0;
                for (unsigned int u = 0; u < U; ++u) { mean += z[u]; }
                mean /= U;
                double var = 0;
                for (unsigned int u = 0; u < U; ++u) { var += (z[u] - mean) * (z[u] - mean); }
                var /= U;
                const double inv = 1.0 / std::sqrt(var + 1e-8);
                for (unsigned int u = 0; u < U; ++u)
                {
                    z[u] = static_cast<float>((z[u] - mean) * inv) * m.m_LayerNorm[g][u];
                }
            }
            for (unsigned int u = 0; u < U; ++u)
            {
                z[u] += m.m_Bias[g][u];
            }
            return z;
        };
        float* f = preActivation(ForgetGate, cb);
        for (unsigned int u = 0; u < U; ++u) { f[u] = Sigmoid(f[u]); }
        float* i = gates.data() + static_cast<size_t>(InputGate) * U;
        if (o.m_Cifg)
        {
            for (unsigned int u = 0; u < U; ++u) { i[u] = 1.0f - f[u]; }
        }
        else
        {
            preActivation(InputGate, cb);
            for (unsigned int u = 0; u < U; ++u) { i[u] = Sigmoid(i[u]); }
        }
        float* g = preActivation(CellGate, cb);
        for (unsigned int u = 0; u < U; ++u)
        {
            float c = f[u] * cb[u] + i[u] * Activate(o.m_Activation, g[u]);
            if (o.m_CellClip > 0.0f)
            {
                c = std::min(o.m_CellClip, std::max(-o.m_CellClip, c));
            }
            cOutB[u] = c;
        }
        float* og = preActivation(OutputGate, cOutB);
        for (unsigned int u = 0; u < U; ++u)
        {
            hidden[u] = Sigmoid(og[u]) * Activate(o.m_Activation, cOutB[u]);
        }
        float* hOutB = hOut + static_cast<size_t>(b) * m.m_Output;
        if (o.m_Projection)
        {
            for (unsigned int k = 0; k < m.m_Output; ++k)
            {
                float sum = m.m_ProjectionBias[k];
                const float* w = m.m_Projection.data() + static_cast<size_t>(k) * U;
                for (unsigned int u = 0; u < U; ++u)
                {
                    sum += w[u] * hidden[u];
                }
                if (o.m_ProjectionClip > 0.0f)
                {
                    sum = std::min(o.m_ProjectionClip, std::max(-o.m_ProjectionClip, sum));
                }
                hOutB[k] = sum;
            }
        }
        else
        {
            std::copy(hidden.begin(), hidden.end(), hOutB);
        }
    }
}

// --- Kinds ----------------------------------------------------------------------------------------------------

/// Which slot holds what, per kind.
struct LstmSlots
{
    size_t m_OutputStateIn = 1, m_CellStateIn = 2;
    int m_OutputStateOut = -1, m_CellStateOut = -1, m_Output = -1, m_Scratch = -1;
    bool m_Sequence = false;
    bool m_TimeMajor = false;
};

LstmSlots SlotsOf(const WorkloadInfo& info)
{
    LstmSlots s;
    switch (info.m_Type)
    {
        case LayerType::Lstm:
            s.m_Scratch = 0;
            s.m_OutputStateOut = 1;
            s.m_CellStateOut = 2;
            s.m_Output = 3;
            break;
        case LayerType::UnidirectionalSequenceLstm:
            s.m_Output = 0;
            s.m_Sequence = true;
            s.m_TimeMajor = info.GetDescriptor<LstmDescriptor>().m_TimeMajor;
            break;
        case LayerType::QLstm:
            s.m_OutputStateOut = 0;
            s.m_CellStateOut = 1;
            s.m_Output = 2;
            break;
        default: // QuantizedLstm: the 16-bit tensors are the cell state, whichever order the slots use.
            s.m_CellStateIn = info.m_InputInfos.size() > 1 && info.m_InputInfos[1].GetDataType() == DataType::QSymmS16
                                  ? 1
                                  : 2;
            s.m_OutputStateIn = 3 - s.m_CellStateIn;
            s.m_CellStateOut =
                !info.m_OutputInfos.empty() && info.m_OutputInfos[0].GetDataType() == DataType::QSymmS16 ? 0 : 1;
            s.m_Output = 1 - s.m_CellStateOut;
            break;
    }
    return s;
}

size_t OutputCount(LayerType type)
{
    switch (type)
    {
        case LayerType::Lstm: return 4;
        case LayerType::UnidirectionalSequenceLstm: return 1;
        case LayerType::QLstm: return 3;
        default: return 2;
    }
}

LstmOptions OptionsOf(const WorkloadInfo& info)
{
    LstmOptions o;
    if (info.m_Type == LayerType::Lstm || info.m_Type == LayerType::UnidirectionalSequenceLstm)
    {
        const auto& d = info.GetDescriptor<LstmDescriptor>();
        o = LstmOptions{d.m_CifgEnabled, d.m_PeepholeEnabled, d.m_ProjectionEnabled, d.m_LayerNormEnabled,
                        d.m_ActivationFunc, d.m_CellClip, d.m_ProjectionClip};
    }
    else if (info.m_Type == LayerType::QLstm)
    {
        const auto& d = info.GetDescriptor<QLstmDescriptor>();
        o = LstmOptions{d.m_CifgEnabled, d.m_PeepholeEnabled, d.m_ProjectionEnabled, d.m_LayerNormEnabled,
                        4, d.m_CellClip, d.m_ProjectionClip};
    }
    else
    {
        o = LstmOptions{false, false, false, false, 4, 0.0f, 0.0f};
    }
    return o;
}

struct LstmSizes
{
    unsigned int m_Batch = 0, m_Time = 1, m_Input = 0, m_Units = 0, m_Output = 0;
};

bool GetSizes(const WorkloadInfo& info, std::string& reason, const LstmSlots& s, LstmSizes& z)
{
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    const TensorShape& h = info.m_InputInfos[s.m_OutputStateIn].GetShape();
    const TensorShape& c = info.m_InputInfos[s.m_CellStateIn].GetShape();
    if (s.m_Sequence)
    {
        if (in.GetNumDimensions() != 3)
        {
            return Refuse(info, reason, "input must be [batch, time, input] or time major, is " + ShapeText(in));
        }
        z.m_Batch = s.m_TimeMajor ? in[1] : in[0];
        z.m_Time = s.m_TimeMajor ? in[0] : in[1];
        z.m_Input = in[2];
    }
    else
    {
        if (in.GetNumDimensions() != 2)
        {
            return Refuse(info, reason, "input must be [batch, input], is " + ShapeText(in));
        }
        z.m_Batch = in[0];
        z.m_Input = in[1];
    }
    if (h.GetNumDimensions() != 2 || c.GetNumDimensions() != 2 || h[0] != z.m_Batch || c[0] != z.m_Batch)
    {
        return Refuse(info, reason, "states must be [batch, size], are " + ShapeText(h) + " and " + ShapeText(c));
    }
    z.m_Output = h[1];
    z.m_Units = c[1];
    const uint64_t batch = z.m_Batch;
    auto expect = [&](int slot, uint64_t count, const char* what) {
        if (slot >= 0 && NumElements(info.m_OutputInfos[static_cast<size_t>(slot)]) != count)
        {
            return Refuse(info, reason, std::string(what) + " must hold " + std::to_string(count) + " elements");
        }
        return true;
    };
    const uint64_t outputCount = batch * z.m_Output * (s.m_Sequence ? z.m_Time : 1);
    return expect(s.m_OutputStateOut, batch * z.m_Output, "output state") &&
           expect(s.m_CellStateOut, batch * z.m_Units, "cell state") && expect(s.m_Output, outputCount, "output");
}

bool MapConstants(const WorkloadInfo& info, const LstmOptions& o, LstmTensors& t)
{
    return info.m_Type == LayerType::QuantizedLstm ? MapQuantizedConstants(info.m_Constants, t)
                                                   : MapRecurrentConstants(info.m_Constants, o, t);
}

bool IsLstmSupported(const WorkloadInfo& info, std::string& reason)
{
    if (info.m_Type != LayerType::QuantizedLstm && info.m_Descriptor == nullptr)
    {
        return Refuse(info, reason, "has no descriptor");
    }
    const size_t outputs = OutputCount(info.m_Type);
    if (info.m_InputInfos.size() < 3 || info.m_OutputInfos.size() < outputs)
    {
        return Refuse(info, reason, "expects 3 inputs and " + std::to_string(outputs) + " outputs");
    }
    if (!CheckFloatComputed(info, reason))
    {
        return false;
    }
    const LstmOptions o = OptionsOf(info);
    if (!IsKnownActivation(o.m_Activation))
    {
        return Refuse(info, reason, "activation code " + std::to_string(o.m_Activation) +
                                        " is not supported (0, 1, 3, 4 and 6 are)");
    }
    const LstmSlots s = SlotsOf(info);
    LstmSizes z;
    if (!GetSizes(info, reason, s, z))
    {
        return false;
    }
    LstmTensors t;
    if (!MapConstants(info, o, t))
    {
        return Refuse(info, reason, "has " + std::to_string(info.m_Constants.size()) +
                                        " constant tensors, fewer than its switches require");
    }
    return CheckModel(info, reason, o, t, z.m_Input, z.m_Units, z.m_Output);
}

IWorkloadPtr CreateLstm(const WorkloadInfo& info)
{
    const LstmOptions o = OptionsOf(info);
    const LstmSlots s = SlotsOf(info);
    LstmSizes z;
    std::string unused;
    GetSizes(info, unused, s, z);
    LstmTensors t;
    MapConstants(info, o, t);
    const LstmModel model = MakeModel(o, t, info.m_InputInfos[0], z.m_Batch, z.m_Input, z.m_Units, z.m_Output);
    const std::vector<TensorInfo> inInfos = info.m_InputInfos;
    const size_t scratchBytes = s.m_Scratch >= 0 ? info.m_OutputInfos[static_cast<size_t>(s.m_Scratch)].GetNumBytes() : 0;
    std::vector<TensorCodec> outCodecs;
    for (const TensorInfo& t : info.m_OutputInfos)
    {
        outCodecs.emplace_back(t);
    }
    std::vector<float> gates, hidden, hNext, cNext, outs, stepIn;
    return MakeWorkload([=, xs = FloatInputOf(info, 0), hs = FloatInputOf(info, s.m_OutputStateIn),
                         cs = FloatInputOf(info, s.m_CellStateIn)](const std::vector<const void*>& in,
                                                                   const std::vector<void*>& out) mutable {
        const float* x = xs.Get(in[0]);
        const float* h0 = hs.Get(in[s.m_OutputStateIn]);
        const float* c0 = cs.Get(in[s.m_CellStateIn]);
        const size_t hSize = static_cast<size_t>(z.m_Batch) * z.m_Output;
        const size_t cSize = static_cast<size_t>(z.m_Batch) * z.m_Units;
        std::vector<float> h(h0, h0 + hSize);
        std::vector<float> c(c0, c0 + cSize);
        hNext.resize(hSize);
        cNext.resize(cSize);
        outs.resize(hSize * z.m_Time);
        stepIn.resize(static_cast<size_t>(z.m_Batch) * z.m_Input);
        for (unsigned int step = 0; step < z.m_Time; ++step)
        {
            // Gather this step's rows: batch major [batch, time, input] or time major [time, batch, input].
            for (unsigned int b = 0; b < z.m_Batch; ++b)
            {
                const size_t row = s.m_TimeMajor ? static_cast<size_t>(step) * z.m_Batch + b
                                                 : static_cast<size_t>(b) * z.m_Time + step;
                std::copy(x + row * z.m_Input, x + (row + 1) * z.m_Input, stepIn.begin() + b * z.m_Input);
            }
            LstmStep(model, stepIn.data(), h.data(), c.data(), hNext.data(), cNext.data(), gates, hidden);
            h.swap(hNext);
            c.swap(cNext);
            for (unsigned int b = 0; b < z.m_Batch; ++b)
            {
                const size_t row = s.m_TimeMajor ? static_cast<size_t>(step) * z.m_Batch + b
                                                 : static_cast<size_t>(b) * z.m_Time + step;
                std::copy(h.begin() + b * z.m_Output, h.begin() + (b + 1) * z.m_Output, outs.begin() + row * z.m_Output);
            }
        }
        auto write = [&](int slot, const std::vector<float>& values) {
            if (slot >= 0)
            {
                outCodecs[static_cast<size_t>(slot)].Encode(values.data(), out[static_cast<size_t>(slot)], 0,
                                                            values.size());
            }
        };
        write(s.m_OutputStateOut, h);
        write(s.m_CellStateOut, c);
        write(s.m_Output, outs);
        if (s.m_Scratch >= 0)
        {
            // Working memory of the layer: left zero.
            std::memset(out[static_cast<size_t>(s.m_Scratch)], 0, scratchBytes);
        }
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Lstm, IsLstmSupported, CreateLstm);
NORVI_REGISTER_KERNEL("CpuRef", UnidirectionalSequenceLstm, IsLstmSupported, CreateLstm);
NORVI_REGISTER_KERNEL("CpuRef", QLstm, IsLstmSupported, CreateLstm);
NORVI_REGISTER_KERNEL("CpuRef", QuantizedLstm, IsLstmSupported, CreateLstm);

} // namespace reference
} // namespace norvi
