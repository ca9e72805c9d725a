//
// Gather, Slice, StridedSlice, Stack, ChannelShuffle, Switch, Merge.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

using namespace kt;

namespace
{

// Checks layers that select, reorder or route elements, mostly on inputs that count upwards, so an
// expected number tells which source position it came from. File-level tables and local rows
// supply parameters and results; a test turns them into a descriptor and a Layer, runs it with
// RunLayer and compares the stored or decoded output. Bad axes, types, shapes and counts must be
// refused by IsSupported, in some cases with a telling reason. Gather indices are input data, so a
// bad one is found when the workload runs.
struct GatherCase
{
    const char* m_Name;
    int32_t m_Axis;
    TensorShape m_IndexShape;
    std::vector<int32_t> m_Indices;
    // The parameter shape with the gathered axis replaced by the index shape: [3, 2] gathered on
    // axis 0 with [2, 2] indices gives [2, 2, 2].
    TensorShape m_Out;
    std::vector<float> m_Expected;
};

// Parameters: [3, 2] holding 1..6.
const GatherCase g_GatherCases[] = {
    {"rows", 0, {2}, {2, 0}, {2, 2}, {5, 6, 1, 2}},
    {"negative_axis", -1, {3}, {1, 1, 0}, {3, 3}, {2, 2, 1, 4, 4, 3, 6, 6, 5}},
    {"matrix_of_indices", 0, {2, 2}, {0, 1, 2, 2}, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 5, 6}},
};

TEST(Gather, HandCasesWithBothIndexTypes)
{
    // In "rows" the indices 2 and 0 copy {5, 6} and then {1, 2}. In "negative_axis" axis -1 is the
    // last one, so {1, 1, 0} picks within a row and {1, 2} becomes {2, 2, 1}.
    for (const auto& c : g_GatherCases)
    {
        GatherDescriptor desc(c.m_Axis);
        const std::vector<int64_t> wide(c.m_Indices.begin(), c.m_Indices.end());
        // The two index tensors differ in element type alone and must give the same output.
        for (const Data& indices : {I32(c.m_IndexShape, c.m_Indices), I64(c.m_IndexShape, wide)})
        {
            Layer layer{LayerType::Gather, &desc, {F32({3, 2}, Iota(6)), indices}, {Out(c.m_Out)}};
            for (const auto& backend : Backends())
            {
                EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), c.m_Expected) << c.m_Name << " " << backend;
            }
        }
    }
    // Quantized and integer parameters move unchanged.
    GatherDescriptor desc(0);
    Layer u8{LayerType::Gather, &desc, {Raw<uint8_t>({3}, DataType::QAsymmU8, {10, 20, 30}, 0.5f, 3), I32({2}, {2, 1})},
             {Out({2}, DataType::QAsymmU8, 0.5f, 3)}};
    EXPECT_EQ(RunLayer("CpuRef", u8)[0].As<uint8_t>(), (std::vector<uint8_t>{30, 20}));
    // 1LL << 45 does not survive a detour through 32-bit integers, so this shows that values keep
    // their full width.
    Layer s64{LayerType::Gather, &desc, {I64({2}, {1LL << 45, 7}), I32({3}, {1, 0, 1})}, {Out({3}, DataType::Signed64)}};
    EXPECT_EQ(RunLayer("CpuRef", s64)[0].As<int64_t>(), (std::vector<int64_t>{7, 1LL << 45, 7}));
}

TEST(Gather, IndexOutOfRangeThrowsFromTheWorkload)
{
    GatherDescriptor desc(0);
    struct Bad
    {
        Data m_Indices;
    };
    // With three rows the valid indices are 0 to 2, and negative ones do not count from the end.
    // 1LL << 33 would turn into a valid 0 if cut to 32 bits before the check. In {0, 3} the first
    // index is valid, so checking that one alone is not enough.
    const std::vector<Data> badIndices{I32({2}, {0, 3}), I32({1}, {-1}), I64({1}, {1LL << 33}),
                                       I32({2}, {std::numeric_limits<int32_t>::lowest(), 0})};
    for (const auto& indices : badIndices)
    {
        // The output shape follows the number of indices, which leaves the index value as the one
        // thing wrong.
        Layer layer{LayerType::Gather, &desc, {F32({3, 2}, Iota(6)), indices}, {Out({indices.m_Info.GetNumElements(), 2})}};
        for (const auto& backend : Backends())
        {
            EXPECT_THROW(RunLayer(backend, layer), InvalidArgumentException) << backend;
        }
    }
}

TEST(Gather, RefusesBadAxisAndIndexType)
{
    std::string reason;
    GatherDescriptor axis2(2);
    Layer layer{LayerType::Gather, &axis2, {F32({3, 2}, Iota(6)), I32({1}, {0})}, {Out({3, 1})}};
    EXPECT_FALSE(IsSupported("CpuRef", layer, reason));
    // The message must name the rejected axis; for two dimensions -2 to 1 are valid.
    EXPECT_NE(reason.find("axis 2"), std::string::npos) << reason;
    GatherDescriptor axis0(0);
    Layer floatIndices{LayerType::Gather, &axis0, {F32({3, 2}, Iota(6)), F32({1}, {0})}, {Out({1, 2})}};
    EXPECT_FALSE(IsSupported("CpuRef", floatIndices, reason));
    // Two indices on axis 0 give [2, 2], so the planned [2, 3] does not match.
    Layer wrongOut{LayerType::Gather, &axis0, {F32({3, 2}, Iota(6)), I32({2}, {0, 1})}, {Out({2, 3})}};
    EXPECT_FALSE(IsSupported("CpuRef", wrongOut, reason));
}

TEST(Slice, TakesTheWindow)
{
    // The second list holds sizes, not end positions. The window covers a = 1 and 2, b = 0, c = 1
    // and 2, so its first element is 6 + 0 + 1 + 1 = 8.
    SliceDescriptor desc({1, 0, 1}, {2, 1, 2});
    // Input [3, 2, 3] = 1..18: element (a, b, c) = a * 6 + b * 3 + c + 1.
    Layer layer{LayerType::Slice, &desc, {F32({3, 2, 3}, Iota(18))}, {Out({2, 1, 2})}};
    for (const auto& backend : Backends())
    {
        EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), (std::vector<float>{8, 9, 14, 15})) << backend;
    }
    // A constant input says nothing about positions; this run covers the integer type.
    Layer s32{LayerType::Slice, &desc, {I32({3, 2, 3}, std::vector<int32_t>(18, 4))}, {Out({2, 1, 2}, DataType::Signed32)}};
    EXPECT_EQ(RunLayer("CpuRef", s32)[0].As<int32_t>(), (std::vector<int32_t>(4, 4)));
    std::string reason;
    // On axis 0, begin 2 plus size 2 reaches 4, past the extent of 3.
    SliceDescriptor tooFar({2, 0, 0}, {2, 1, 1});
    Layer bad{LayerType::Slice, &tooFar, {F32({3, 2, 3}, Iota(18))}, {Out({2, 1, 1})}};
    EXPECT_FALSE(IsSupported("CpuRef", bad, reason));
    EXPECT_NE(reason.find("exceed"), std::string::npos) << reason;
}

struct StridedCase
{
    const char* m_Name;
    // The three lists run in parallel and may be shorter than the input's rank. Axes left over are
    // taken whole, as in "shrink_first".
    std::vector<int> m_Begin, m_End, m_Stride;
    // Bit i belongs to entry i of the lists, which is not always input axis i. In
    // "ellipsis_then_last" entry 0 stands for the first two axes, so entry 1 applies to the last
    // one.
    int32_t m_BeginMask, m_EndMask, m_ShrinkMask, m_EllipsisMask, m_NewAxisMask;
    TensorShape m_Out;
    std::vector<float> m_Expected;
};

// Input [3, 2, 3] = 1..18: element (a, b, c) = a * 6 + b * 3 + c + 1.
const StridedCase g_StridedCases[] = {
    {"plain", {1, 0, 0}, {2, 1, 3}, {1, 1, 1}, 0, 0, 0, 0, 0, {1, 1, 3}, {7, 8, 9}},
    {"negative_stride", {1, -1, 0}, {2, -3, 3}, {1, -1, 1}, 0, 0, 0, 0, 0, {1, 2, 3}, {10, 11, 12, 7, 8, 9}},
    {"shrink_first", {1}, {2}, {1}, 0, 0, 1, 0, 0, {2, 3}, {7, 8, 9, 10, 11, 12}},
    {"shrink_negative_index", {0, 0, -1}, {0, 0, 0}, {1, 1, 1}, 3, 3, 4, 0, 0, {3, 2}, {3, 6, 9, 12, 15, 18}},
    {"ellipsis_then_last", {0, 1}, {0, 2}, {1, 1}, 0, 0, 0, 1, 0, {3, 2, 1}, {2, 5, 8, 11, 14, 17}},
    {"reverse_everything", {0, 0, 0}, {0, 0, 0}, {-1, -1, -1}, 7, 7, 0, 0, 0, {3, 2, 3},
     {18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
    {"new_axis_first", {0, 0}, {0, 0}, {1, 1}, 2, 2, 0, 0, 1, {1, 3, 2, 3}, Iota(18)},
    {"step_two", {0, 0, 0}, {0, 0, 0}, {1, 1, 2}, 7, 7, 0, 0, 0, {3, 2, 2}, {1, 3, 4, 6, 7, 9, 10, 12, 13, 15, 16, 18}},
    {"backward_past_start", {0, 0, -1}, {0, 0, -4}, {1, 1, -1}, 3, 3, 0, 0, 0, {3, 2, 3},
     {3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13, 18, 17, 16}},
    {"clamped_end", {2, 0, 1}, {10, 5, 100}, {1, 1, 1}, 0, 0, 0, 0, 0, {1, 2, 2}, {14, 15, 17, 18}},
    {"empty_range", {2, 0, 0}, {1, 2, 3}, {1, 1, 1}, 0, 0, 0, 0, 0, {0, 2, 3}, {}},
};

TEST(StridedSlice, MasksAndStrides)
{
    // Negative positions count from the end before the walk starts. In "negative_stride" -1
    // becomes 1 and -3 becomes -1 on an axis of two, so b runs 1, 0. Ends past the axis are
    // clamped, and a begin of 2 with an end of 1 gives an extent of 0 and no values.
    for (const auto& c : g_StridedCases)
    {
        StridedSliceDescriptor desc(c.m_Begin, c.m_End, c.m_Stride);
        // A set begin or end bit ignores the number given and uses the full range in the stride's
        // direction. That is how "reverse_everything" starts at the last element although its
        // begins are 0.
        desc.m_BeginMask = c.m_BeginMask;
        desc.m_EndMask = c.m_EndMask;
        // A shrunk entry takes the single position at begin and drops the axis. Its end is not
        // used: "shrink_negative_index" has begin -1 and end 0 and still picks c = 2.
        desc.m_ShrinkAxisMask = c.m_ShrinkMask;
        desc.m_EllipsisMask = c.m_EllipsisMask;
        desc.m_NewAxisMask = c.m_NewAxisMask;
        Layer layer{LayerType::StridedSlice, &desc, {F32({3, 2, 3}, Iota(18))}, {Out(c.m_Out)}};
        for (const auto& backend : Backends())
        {
            EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), c.m_Expected) << c.m_Name << " " << backend;
        }
    }
}

TEST(StridedSlice, RefusesZeroStrideAndBadShrink)
{
    std::string reason;
    // A stride of 0 would never move towards the end, so it has to be refused up front.
    StridedSliceDescriptor zero({0, 0, 0}, {1, 1, 1}, {1, 0, 1});
    Layer layer{LayerType::StridedSlice, &zero, {F32({3, 2, 3}, Iota(18))}, {Out({1, 1, 1})}};
    EXPECT_FALSE(IsSupported("CpuRef", layer, reason));
    EXPECT_NE(reason.find("stride 0"), std::string::npos) << reason;
    // Ranges are clamped, but a shrunk entry needs its one position to exist, and 5 is outside an
    // axis of three.
    StridedSliceDescriptor shrink({5}, {6}, {1});
    shrink.m_ShrinkAxisMask = 1;
    Layer outside{LayerType::StridedSlice, &shrink, {F32({3, 2, 3}, Iota(18))}, {Out({2, 3})}};
    EXPECT_FALSE(IsSupported("CpuRef", outside, reason));
    StridedSliceDescriptor plain({0, 0, 0}, {1, 1, 1}, {1, 1, 1});
    Layer wrongOut{LayerType::StridedSlice, &plain, {F32({3, 2, 3}, Iota(18))}, {Out({2, 1, 1})}};
    EXPECT_FALSE(IsSupported("CpuRef", wrongOut, reason));
}

TEST(Stack, EveryAxis)
{
    const Data a = F32({2, 2}, {1, 2, 3, 4});
    const Data b = F32({2, 2}, {5, 6, 7, 8});
    struct Row
    {
        uint32_t m_Axis;
        TensorShape m_Out;
        std::vector<float> m_Expected;
    };
    // The three outputs have the same shape, so the order of values alone tells the axes apart:
    // whole inputs in turn for axis 0, alternating rows for axis 1, alternating elements for axis
    // 2.
    for (const Row& row : {Row{0, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8}}, Row{1, {2, 2, 2}, {1, 2, 5, 6, 3, 4, 7, 8}},
                           Row{2, {2, 2, 2}, {1, 5, 2, 6, 3, 7, 4, 8}}})
    {
        StackDescriptor desc(row.m_Axis, 2, TensorShape({2, 2}));
        Layer layer{LayerType::Stack, &desc, {a, b}, {Out(row.m_Out)}};
        for (const auto& backend : Backends())
        {
            EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), row.m_Expected) << row.m_Axis << " " << backend;
        }
    }
    // Inputs quantized differently are brought to the output's quantization.
    StackDescriptor desc(0, 2, TensorShape({2}));
    // The second input stores 3 and 4 as 20 and 24, which must become 6 and 8 in the output.
    // Copied as they are, they would decode to 10 and 12.
    Layer q{LayerType::Stack, &desc,
            {Encoded({2}, DataType::QAsymmU8, {1, 2}, 0.5f, 0), Encoded({2}, DataType::QAsymmU8, {3, 4}, 0.25f, 8)},
            {Out({2, 2}, DataType::QAsymmU8, 0.5f, 0)}};
    EXPECT_EQ(RunLayer("CpuRef", q)[0].AsFloat(), (std::vector<float>{1, 2, 3, 4}));
    std::string reason;
    // The planned output agrees with the descriptor's count of three, so the two inputs actually
    // given are the mismatch.
    StackDescriptor wrongCount(0, 3, TensorShape({2, 2}));
    Layer bad{LayerType::Stack, &wrongCount, {a, b}, {Out({3, 2, 2})}};
    EXPECT_FALSE(IsSupported("CpuRef", bad, reason));
}

TEST(ChannelShuffle, InterleavesGroups)
{
    struct Row
    {
        uint32_t m_Groups;
        std::vector<float> m_Expected;
    };
    // The channels are laid out as one row per group and read by column. Two groups give {0, 1, 2}
    // and {3, 4, 5}, read as 0, 3, 1, 4, 2, 5. One group changes nothing.
    for (const Row& row : {Row{2, {0, 3, 1, 4, 2, 5}}, Row{3, {0, 2, 4, 1, 3, 5}}, Row{1, {0, 1, 2, 3, 4, 5}}})
    {
        ChannelShuffleDescriptor desc(row.m_Groups, 1);
        Layer layer{LayerType::ChannelShuffle, &desc, {F32({1, 6}, Iota(6, 0))}, {Out({1, 6})}};
        for (const auto& backend : Backends())
        {
            EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), row.m_Expected) << row.m_Groups;
        }
    }
    // Channels in the middle: [1, 4, 2], two groups along axis 1.
    ChannelShuffleDescriptor middle(2, 1);
    Layer layer{LayerType::ChannelShuffle, &middle, {F32({1, 4, 2}, Iota(8, 0))}, {Out({1, 4, 2})}};
    // A channel here is a pair of values that must stay together: channel order 0, 2, 1, 3 moves
    // {4, 5} ahead of {2, 3}.
    EXPECT_EQ(RunLayer("CpuRef", layer)[0].As<float>(), (std::vector<float>{0, 1, 4, 5, 2, 3, 6, 7}));
    std::string reason;
    // Six channels cannot be split into four equal groups.
    ChannelShuffleDescriptor four(4, 1);
    Layer bad{LayerType::ChannelShuffle, &four, {F32({1, 6}, Iota(6))}, {Out({1, 6})}};
    EXPECT_FALSE(IsSupported("CpuRef", bad, reason));
}

TEST(SwitchAndMerge, RouteByPredicate)
{
    NullDescriptor none;
    // The predicate doubles as the index of the output that receives the data: 0 for false, 1 for
    // true.
    for (uint8_t predicate : {0, 1})
    {
        Layer sw{LayerType::Switch, &none, {F32({3}, {1, 2, 3}), Bool({1}, {predicate})}, {Out({3}), Out({3})}};
        for (const auto& backend : Backends())
        {
            const auto outputs = RunLayer(backend, sw);
            EXPECT_EQ(outputs[predicate].As<float>(), (std::vector<float>{1, 2, 3}));
            // The output not chosen still has its full shape and is filled with zeros.
            EXPECT_EQ(outputs[1 - predicate].As<float>(), (std::vector<float>{0, 0, 0}));
        }
    }
    Layer merge{LayerType::Merge, &none, {I32({2}, {4, 5}), I32({2}, {6, 7})}, {Out({2}, DataType::Signed32)}};
    // When both inputs hold data, the first one is passed on.
    EXPECT_EQ(RunLayer("CpuRef", merge)[0].As<int32_t>(), (std::vector<int32_t>{4, 5}));
    std::string reason;
    Layer floatPredicate{LayerType::Switch, &none, {F32({3}, {1, 2, 3}), F32({1}, {1})}, {Out({3}), Out({3})}};
    // The predicate must be Boolean; a Float32 one is refused even with the value 1.
    EXPECT_FALSE(IsSupported("CpuRef", floatPredicate, reason));
}

} // namespace
