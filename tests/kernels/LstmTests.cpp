//
// Lstm, UnidirectionalSequenceLstm, QLstm, QuantizedLstm against an independent double-precision step.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kt;

namespace
{

// Batch, input and unit counts all differ, so a step that mixes up two of these dimensions is
// likely to read the wrong element and miss the expected values.
constexpr unsigned int kBatch = 2, kInput = 3, kUnits = 4;

// The flags are filled by position in the brace initialisers below, so the order CIFG, peephole,
// projection, layer norm must stay as it is.
struct Switches
{
    bool m_Cifg, m_Peephole, m_Projection, m_LayerNorm;
};

// Deterministic test data: each value is a multiple of 1/16 between -0.5 and 0.5. For seed 1,
// element 0 gives 11 % 17 - 8 = 3, so 0.1875, and element 1 gives 48 % 17 - 8 = 6, so 0.375. Seeds
// must not be negative, or the remainder could leave that range. Sixteenths are whole steps at the
// scales 1/64, 1/128 and 1/2048 used further down.
std::vector<float> Values(size_t n, int seed)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
    {
        v[i] = static_cast<float>(((static_cast<int>(i) * 37 + seed * 11) % 17) - 8) / 16.0f;
    }
    return v;
}

/// Weights of one layer by role, gates in the order input, forget, cell, output.
struct Weights
{
    unsigned int m_Output;
    std::vector<float> m_Wx[4], m_Wh[4], m_B[4], m_P[4], m_Ln[4], m_Proj, m_ProjBias;
};

// Fills every group whatever the switches say; ReferenceStep and Constants each pick the groups
// that apply. Only the projection switch changes a size: it narrows the output from 4 to 3, which
// also sets the columns of the recurrent weights.
Weights MakeWeights(const Switches& s)
{
    Weights w;
    w.m_Output = s.m_Projection ? 3 : kUnits;
    for (int g = 0; g < 4; ++g)
    {
        w.m_Wx[g] = Values(kUnits * kInput, g + 1);
        w.m_Wh[g] = Values(kUnits * w.m_Output, g + 5);
        w.m_B[g] = Values(kUnits, g + 9);
        w.m_P[g] = Values(kUnits, g + 13);
        std::vector<float> ln = Values(kUnits, g + 17);
        // The shift moves the layer norm weights to between 0.5 and 1.5, so none of them wipes out
        // a unit or flips its sign.
        for (float& v : ln) { v += 1.0f; }
        w.m_Ln[g] = ln;
    }
    w.m_Proj = Values(w.m_Output * kUnits, 21);
    w.m_ProjBias = Values(w.m_Output, 22);
    return w;
}

double Sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

/// The reference step: h and c updated in place.
void ReferenceStep(const Switches& s, const Weights& w, const std::vector<float>& x, std::vector<double>& h,
                   std::vector<double>& c)
{
    const unsigned int O = w.m_Output;
    // The new states get buffers of their own because the input, forget and cell gates read the
    // old cell state while the output gate reads the new one. Both start at zero.
    std::vector<double> hNew(kBatch * O), cNew(kBatch * kUnits);
    for (unsigned int b = 0; b < kBatch; ++b)
    {
        // Computes one gate's value before its activation, for batch entry b and all units. The
        // cell argument decides which cell state the peephole term sees, since that differs
        // between gates.
        auto gate = [&](int g, const std::vector<double>& cell) {
            std::vector<double> z(kUnits);
            for (unsigned int u = 0; u < kUnits; ++u)
            {
                for (unsigned int k = 0; k < kInput; ++k) { z[u] += w.m_Wx[g][u * kInput + k] * x[b * kInput + k]; }
                for (unsigned int k = 0; k < O; ++k) { z[u] += w.m_Wh[g][u * O + k] * h[b * O + k]; }
                // The cell candidate (index 2) has no peephole connection, so m_P[2] is filled but
                // never read.
                if (s.m_Peephole && g != 2) { z[u] += w.m_P[g][u] * cell[b * kUnits + u]; }
            }
            // Normalises over the units of one batch entry, using the variance divided by the unit
            // count. The 1e-8 keeps the division finite when all units hold the same value.
            if (s.m_LayerNorm)
            {
                double mean = 0, var = 0;
                for (double v : z) { mean += v / kUnits; }
                for (double v : z) { var += (v - mean) * (v - mean) / kUnits; }
                for (unsigned int u = 0; u < kUnits; ++u) { z[u] = (z[u] - mean) / std::sqrt(var + 1e-8) * w.m_Ln[g][u]; }
            }
            // The bias must come after the normalisation; added earlier, its average would be
            // removed by the mean subtraction.
            for (unsigned int u = 0; u < kUnits; ++u) { z[u] += w.m_B[g][u]; }
            return z;
        };
        const auto f = gate(1, c);
        const auto i = gate(0, c);
        const auto g = gate(2, c);
        for (unsigned int u = 0; u < kUnits; ++u)
        {
            const double fi = Sig(f[u]);
            // With CIFG the input gate is tied to the forget gate, so a forget value of 0.3 gives
            // an input value of 0.7 and the separately computed i is ignored.
            const double ii = s.m_Cifg ? 1.0 - fi : Sig(i[u]);
            cNew[b * kUnits + u] = fi * c[b * kUnits + u] + ii * std::tanh(g[u]);
        }
        // This has to follow the loop above, because the output gate's peephole looks at the
        // updated cell state. Row b of cNew is complete by now, and it is the only row the gate
        // reads.
        const auto o = gate(3, cNew);
        std::vector<double> hidden(kUnits);
        for (unsigned int u = 0; u < kUnits; ++u) { hidden[u] = Sig(o[u]) * std::tanh(cNew[b * kUnits + u]); }
        // Projection maps the 4 hidden values to 3 outputs. Without it O equals kUnits, which is
        // what makes the plain copy by index k valid.
        for (unsigned int k = 0; k < O; ++k)
        {
            if (s.m_Projection)
            {
                double sum = w.m_ProjBias[k];
                for (unsigned int u = 0; u < kUnits; ++u) { sum += w.m_Proj[k * kUnits + u] * hidden[u]; }
                hNew[b * O + k] = sum;
            }
            else
            {
                hNew[b * O + k] = hidden[k];
            }
        }
    }
    // Overwriting the caller's states lets a sequence be run by calling this once per time step
    // with the same two vectors.
    h = hNew;
    c = cNew;
}

/// The constants in the kinds' order: nine always, then the groups the switches ask for.
std::vector<ConstTensor> Constants(const Switches& s, const Weights& w, ConstStore& store,
                                   DataType weightType = DataType::Float32)
{
    const unsigned int O = w.m_Output;
    // Only the weight matrices follow weightType. The scale of 1/64 must match the rounding in
    // Requantize, or the reference would work with other weights than the layer.
    auto weights = [&](const std::vector<float>& v, TensorShape shape) {
        return weightType == DataType::Float32 ? store.AddF32(shape, v)
                                               : store.Add(Encoded(shape, weightType, v, 1.0f / 64, 0));
    };
    // Biases, peephole, layer norm and projection bias vectors stay Float32 even when the matrices
    // are quantized.
    auto vec = [&](const std::vector<float>& v, unsigned int n) { return store.AddF32({n}, v); };
    // Gates run forget, cell, output here. The input gate is left for the optional group because
    // CIFG has no weights for it.
    std::vector<ConstTensor> c{weights(w.m_Wx[1], {kUnits, kInput}), weights(w.m_Wx[2], {kUnits, kInput}),
                               weights(w.m_Wx[3], {kUnits, kInput}), weights(w.m_Wh[1], {kUnits, O}),
                               weights(w.m_Wh[2], {kUnits, O}),      weights(w.m_Wh[3], {kUnits, O}),
                               vec(w.m_B[1], kUnits),                vec(w.m_B[2], kUnits),
                               vec(w.m_B[3], kUnits)};
    if (!s.m_Cifg)
    {
        c.push_back(weights(w.m_Wx[0], {kUnits, kInput}));
        c.push_back(weights(w.m_Wh[0], {kUnits, O}));
        c.push_back(vec(w.m_B[0], kUnits));
    }
    // Peephole adds three vectors, or two with CIFG, and none for the cell gate. With all switches
    // but CIFG on, the list holds 9 + 3 + 3 + 2 + 4 = 21 constants.
    if (s.m_Peephole)
    {
        if (!s.m_Cifg) { c.push_back(vec(w.m_P[0], kUnits)); }
        c.push_back(vec(w.m_P[1], kUnits));
        c.push_back(vec(w.m_P[3], kUnits));
    }
    if (s.m_Projection)
    {
        c.push_back(weights(w.m_Proj, {O, kUnits}));
        c.push_back(vec(w.m_ProjBias, O));
    }
    if (s.m_LayerNorm)
    {
        // Unlike peephole, layer norm does cover the cell gate, so it adds four vectors, or three
        // with CIFG.
        if (!s.m_Cifg) { c.push_back(vec(w.m_Ln[0], kUnits)); }
        c.push_back(vec(w.m_Ln[1], kUnits));
        c.push_back(vec(w.m_Ln[2], kUnits));
        c.push_back(vec(w.m_Ln[3], kUnits));
    }
    return c;
}

/// When quantized weights are used, the reference works with their decoded values.
void Requantize(Weights& w)
{
    // Rounds to the nearest 1/64 without clamping: values up to 0.5 in size become at most 32
    // steps, well inside 8 bits. The sixteenths from Values pass unchanged, 0.1875 being 12 steps,
    // so this starts to matter only if the test data gets finer.
    auto q = [](std::vector<float>& v) {
        for (float& x : v) { x = std::round(x * 64) / 64; }
    };
    // The vectors that Constants passes as Float32 are deliberately left out.
    for (int g = 0; g < 4; ++g) { q(w.m_Wx[g]); q(w.m_Wh[g]); }
    q(w.m_Proj);
}

// Counts through all 16 combinations with one bit per switch; 5, for example, turns on CIFG and
// projection.
std::vector<Switches> AllSwitches()
{
    std::vector<Switches> all;
    for (int bits = 0; bits < 16; ++bits)
    {
        all.push_back(Switches{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0});
    }
    return all;
}

// Labels a failure with its switch combination, since the tests loop over many of them in one
// body.
std::string Name(const Switches& s)
{
    return std::string("cifg=") + (s.m_Cifg ? "1" : "0") + " peephole=" + (s.m_Peephole ? "1" : "0") +
           " projection=" + (s.m_Projection ? "1" : "0") + " layernorm=" + (s.m_LayerNorm ? "1" : "0");
}

/// An LstmDescriptor or QLstmDescriptor with the switches set; the rest of its fields keep their defaults.
template <typename Descriptor>
Descriptor Switched(const Switches& s)
{
    Descriptor d;
    d.m_CifgEnabled = s.m_Cifg;
    d.m_PeepholeEnabled = s.m_Peephole;
    d.m_ProjectionEnabled = s.m_Projection;
    d.m_LayerNormEnabled = s.m_LayerNorm;
    return d;
}

TEST(Lstm, HandComputedSingleUnit)
{
    // CIFG, zero weights: f = sigmoid(0) = 0.5, i = 0.5, g = tanh(1), c' = 0.5 * 2 + 0.5 * tanh(1),
    // o = sigmoid(0) = 0.5, h' = 0.5 * tanh(c').
    LstmDescriptor d;
    d.m_ActivationFunc = 4;
    ConstStore store;
    std::vector<ConstTensor> c;
    // Six zero weights, then biases for forget, cell and output. The single 1 falls on the cell
    // gate, which gives g = tanh(1). With zero weights the input value 3 must have no influence.
    // No switch is set, so the test leans on the descriptor's defaults to mean CIFG.
    for (int i = 0; i < 6; ++i) { c.push_back(store.AddF32({1, 1}, {0})); }
    c.push_back(store.AddF32({1}, {0}));
    c.push_back(store.AddF32({1}, {1}));
    c.push_back(store.AddF32({1}, {0}));
    Layer layer{LayerType::Lstm, &d, {F32({1, 1}, {3}), F32({1, 1}, {0}), F32({1, 1}, {2})},
                {Out({1, 3}), Out({1, 1}), Out({1, 1}), Out({1, 1})}, c};
    // About 1.381, which makes the expected output 0.5 * tanh(1.381), about 0.441.
    const double cell = 1.0 + 0.5 * std::tanh(1.0);
    for (const auto& backend : Backends())
    {
        const auto out = RunLayer(backend, layer);
        EXPECT_NEAR(out[2].As<float>()[0], cell, 1e-6);
        EXPECT_NEAR(out[3].As<float>()[0], 0.5 * std::tanh(cell), 1e-6);
        // Output state and output are the same quantity, so they must match exactly and not just
        // within a tolerance.
        EXPECT_EQ(out[1].As<float>(), out[3].As<float>());
    }
}

// Runs one step per combination on each backend. Slots 1 and 3 are both held against the reference
// h and slot 2 against c; slot 0 is not compared.
TEST(Lstm, EverySwitchCombination)
{
    for (const Switches& s : AllSwitches())
    {
        const Weights w = MakeWeights(s);
        LstmDescriptor d = Switched<LstmDescriptor>(s);
        d.m_ActivationFunc = 4;
        ConstStore store;
        const unsigned int O = w.m_Output;
        const std::vector<float> x = Values(kBatch * kInput, 30), h0 = Values(kBatch * O, 31),
                                 c0 = Values(kBatch * kUnits, 32);
        Layer layer{LayerType::Lstm, &d, {F32({kBatch, kInput}, x), F32({kBatch, O}, h0), F32({kBatch, kUnits}, c0)},
                    {Out({kBatch, kUnits * 4}), Out({kBatch, O}), Out({kBatch, kUnits}), Out({kBatch, O})},
                    Constants(s, w, store)};
        // Widened copies, because ReferenceStep turns them into the expected results while h0 and
        // c0 remain the layer's inputs.
        std::vector<double> h(h0.begin(), h0.end()), c(c0.begin(), c0.end());
        ReferenceStep(s, w, x, h, c);
        for (const auto& backend : Backends())
        {
            const auto out = RunLayer(backend, layer);
            ExpectNear(out[3].As<float>(), h, 1e-5, Name(s) + " output " + backend);
            ExpectNear(out[1].As<float>(), h, 1e-5, Name(s) + " output state");
            ExpectNear(out[2].As<float>(), c, 1e-5, Name(s) + " cell state");
        }
    }
}

TEST(UnidirectionalSequenceLstm, StepsThroughTimeInBothMajorities)
{
    constexpr unsigned int kTime = 3;
    // The first set has a separate input gate and every optional group, the second has CIFG alone,
    // so each constant group is both present and absent once.
    for (const Switches& s : {Switches{false, true, true, true}, Switches{true, false, false, false}})
    {
        const Weights w = MakeWeights(s);
        const unsigned int O = w.m_Output;
        const std::vector<float> x = Values(kBatch * kTime * kInput, 40), h0 = Values(kBatch * O, 41),
                                 c0 = Values(kBatch * kUnits, 42);
        // Reference over batch-major input [batch, time, input].
        std::vector<double> h(h0.begin(), h0.end()), c(c0.begin(), c0.end());
        std::vector<double> expected(kBatch * kTime * O);
        for (unsigned int t = 0; t < kTime; ++t)
        {
            std::vector<float> step;
            for (unsigned int b = 0; b < kBatch; ++b)
            {
                // Collects time step t of every batch entry into one [batch, input] block. Entry b
                // = 1 at t = 2 starts at (1 * 3 + 2) * 3 = 15.
                step.insert(step.end(), x.begin() + (b * kTime + t) * kInput, x.begin() + (b * kTime + t + 1) * kInput);
            }
            // h and c carry over from one step to the next, so the steps have to run in time
            // order.
            ReferenceStep(s, w, step, h, c);
            for (unsigned int b = 0; b < kBatch; ++b)
            {
                std::copy(h.begin() + b * O, h.begin() + (b + 1) * O, expected.begin() + (b * kTime + t) * O);
            }
        }
        for (bool timeMajor : {false, true})
        {
            LstmDescriptor d = Switched<LstmDescriptor>(s);
            d.m_ActivationFunc = 4;
            d.m_TimeMajor = timeMajor;
            std::vector<float> input = x;
            std::vector<double> want = expected;
            if (timeMajor)
            {
                // Moves row b * kTime + t to row t * kBatch + b, for input and expectation alike.
                // Row 3 (b = 1, t = 0) becomes row 1. The numbers themselves do not change, so one
                // reference run serves both layouts.
                for (unsigned int b = 0; b < kBatch; ++b)
                {
                    for (unsigned int t = 0; t < kTime; ++t)
                    {
                        std::copy(x.begin() + (b * kTime + t) * kInput, x.begin() + (b * kTime + t + 1) * kInput,
                                  input.begin() + (t * kBatch + b) * kInput);
                        std::copy(expected.begin() + (b * kTime + t) * O, expected.begin() + (b * kTime + t + 1) * O,
                                  want.begin() + (t * kBatch + b) * O);
                    }
                }
            }
            const TensorShape inShape = timeMajor ? TensorShape({kTime, kBatch, kInput}) : TensorShape({kBatch, kTime, kInput});
            const TensorShape outShape = timeMajor ? TensorShape({kTime, kBatch, O}) : TensorShape({kBatch, kTime, O});
            ConstStore store;
            Layer layer{LayerType::UnidirectionalSequenceLstm, &d,
                        {F32(inShape, input), F32({kBatch, O}, h0), F32({kBatch, kUnits}, c0)}, {Out(outShape)},
                        Constants(s, w, store)};
            for (const auto& backend : Backends())
            {
                ExpectNear(RunLayer(backend, layer)[0].As<float>(), want, 1e-5,
                           Name(s) + (timeMajor ? " time major " : " batch major ") + backend);
            }
        }
    }
}

// The reference starts from the decoded inputs and states, so the differences left to tolerate
// come from the layer's own quantized results.
TEST(QLstm, QuantizedStatesWithinOneStep)
{
    for (const Switches& s : AllSwitches())
    {
        Weights w = MakeWeights(s);
        Requantize(w);
        const unsigned int O = w.m_Output;
        QLstmDescriptor d = Switched<QLstmDescriptor>(s);
        const float stateScale = 1.0f / 128;
        // A 16-bit value at this scale reaches almost 16 either way. The new cell state stays
        // below 0.5 + 1 in size, so it needs no clamp, unlike the output.
        const float cellScale = 1.0f / 2048;
        const Data x = Encoded({kBatch, kInput}, DataType::QAsymmS8, Values(kBatch * kInput, 50), stateScale, 0);
        const Data h0 = Encoded({kBatch, O}, DataType::QAsymmS8, Values(kBatch * O, 51), stateScale, 0);
        const Data c0 = Encoded({kBatch, kUnits}, DataType::QSymmS16, Values(kBatch * kUnits, 52), cellScale, 0);
        ConstStore store;
        Layer layer{LayerType::QLstm, &d, {x, h0, c0},
                    {Out({kBatch, O}, DataType::QAsymmS8, stateScale, 0),
                     Out({kBatch, kUnits}, DataType::QSymmS16, cellScale, 0),
                     Out({kBatch, O}, DataType::QAsymmS8, stateScale, 0)},
                    Constants(s, w, store, DataType::QSymmS8)};
        const auto hIn = h0.AsFloat();
        const auto cIn = c0.AsFloat();
        std::vector<double> h(hIn.begin(), hIn.end()), c(cIn.begin(), cIn.end());
        ReferenceStep(s, w, x.AsFloat(), h, c);
        // At scale 1/128 the 8-bit output covers only -1 to 127/128, and a projection can go
        // beyond that. The reference is clamped to the same range so that saturation does not
        // count as an error.
        for (double& v : h) { v = std::min(std::max(v, -128.0 * stateScale), 127.0 * stateScale); }
        const auto out = RunLayer("CpuRef", layer);
        // One quantization step, plus one percent so that a difference of exactly one step does
        // not fail on rounding. The slots differ from Lstm: output state, cell state, output.
        ExpectNear(out[2].AsFloat(), h, stateScale * 1.01, Name(s) + " output");
        ExpectNear(out[0].AsFloat(), h, stateScale * 1.01, Name(s) + " output state");
        ExpectNear(out[1].AsFloat(), c, cellScale * 1.01, Name(s) + " cell state");
    }
}

TEST(QuantizedLstm, TwelveConstantsAndSixteenBitCell)
{
    const Switches s{false, false, false, false};
    Weights w = MakeWeights(s);
    Requantize(w);
    ConstStore store;
    std::vector<ConstTensor> c;
    // This layer wants its constants grouped by kind with the input gate first, so Constants
    // cannot be used. Zero point 128 puts the weights' range of -0.5 to 0.5 at 96 to 160.
    for (int g = 0; g < 4; ++g) { c.push_back(store.Add(Encoded({kUnits, kInput}, DataType::QAsymmU8, w.m_Wx[g], 1.0f / 64, 128))); }
    for (int g = 0; g < 4; ++g) { c.push_back(store.Add(Encoded({kUnits, kUnits}, DataType::QAsymmU8, w.m_Wh[g], 1.0f / 64, 128))); }
    for (int g = 0; g < 4; ++g) { c.push_back(store.AddF32({kUnits}, w.m_B[g])); }
    const float stateScale = 1.0f / 128;
    const float cellScale = 1.0f / 2048;
    const Data x = Encoded({kBatch, kInput}, DataType::QAsymmU8, Values(kBatch * kInput, 60), stateScale, 128);
    const Data h0 = Encoded({kBatch, kUnits}, DataType::QAsymmU8, Values(kBatch * kUnits, 61), stateScale, 128);
    const Data c0 = Encoded({kBatch, kUnits}, DataType::QSymmS16, Values(kBatch * kUnits, 62), cellScale, 0);
    const auto hIn = h0.AsFloat();
    const auto cIn = c0.AsFloat();
    std::vector<double> h(hIn.begin(), hIn.end()), cell(cIn.begin(), cIn.end());
    // No clamp is needed here: h is a sigmoid times a tanh, so it stays under 1 in size and misses
    // the largest encodable value, 127/128, by less than one step.
    ReferenceStep(s, w, x.AsFloat(), h, cell);
    // Slots: input, cell state in, output state in; outputs cell state, output.
    Layer layer{LayerType::QuantizedLstm, nullptr, {x, c0, h0},
                {Out({kBatch, kUnits}, DataType::QSymmS16, cellScale, 0),
                 Out({kBatch, kUnits}, DataType::QAsymmU8, stateScale, 128)}, c};
    // Replaces the null pointer given above before the layer is run; the object has to outlive the
    // loop below.
    NullDescriptor none;
    layer.m_Descriptor = &none;
    for (const auto& backend : Backends())
    {
        const auto out = RunLayer(backend, layer);
        ExpectNear(out[0].AsFloat(), cell, cellScale * 1.01, "cell state " + backend);
        ExpectNear(out[1].AsFloat(), h, stateScale * 1.01, "output");
    }
}

TEST(Lstm, RefusesMissingAndMisshapenTensors)
{
    const Switches s{false, true, false, false};
    const Weights w = MakeWeights(s);
    LstmDescriptor d;
    d.m_ActivationFunc = 4;
    d.m_CifgEnabled = false;
    d.m_PeepholeEnabled = true;
    ConstStore store;
    std::vector<ConstTensor> constants = Constants(s, w, store);
    // Each layer points to the shared d, so a later change to d shows up in the layers built after
    // it.
    auto layerWith = [&](std::vector<ConstTensor> c) {
        return Layer{LayerType::Lstm, &d,
                     {F32({kBatch, kInput}, Values(kBatch * kInput, 1)), F32({kBatch, kUnits}, Values(kBatch * kUnits, 2)),
                      F32({kBatch, kUnits}, Values(kBatch * kUnits, 3))},
                     {Out({kBatch, kUnits * 4}), Out({kBatch, kUnits}), Out({kBatch, kUnits}), Out({kBatch, kUnits})},
                     c};
    };
    std::string reason;
    // The unmodified layer must be accepted first; otherwise the refusals below could stem from
    // something other than the one thing each case changes.
    EXPECT_TRUE(IsSupported("CpuRef", layerWith(constants), reason)) << reason;
    // Peephole is the last group present, so this drops the output gate's peephole vector and
    // leaves 14 of 15 constants.
    std::vector<ConstTensor> shorter(constants.begin(), constants.end() - 1);
    EXPECT_FALSE(IsSupported("CpuRef", layerWith(shorter), reason));
    EXPECT_NE(reason.find("peephole"), std::string::npos) << reason;
    std::vector<ConstTensor> misshapen = constants;
    // Index 0 holds the forget gate's input weights in the order of Constants. The tensor is
    // consistent in itself, 4 x 4 with 16 values, and only disagrees with the input width of 3.
    misshapen[0] = store.AddF32({kUnits, kInput + 1}, Values(kUnits * (kInput + 1), 4));
    EXPECT_FALSE(IsSupported("CpuRef", layerWith(misshapen), reason));
    EXPECT_NE(reason.find("forget gate input weights"), std::string::npos) << reason;
    // The constants are intact again, so the activation value alone has to cause the refusal.
    d.m_ActivationFunc = 2;
    EXPECT_FALSE(IsSupported("CpuRef", layerWith(constants), reason));
}

} // namespace
