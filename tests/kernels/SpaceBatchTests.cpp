//
// SpaceToBatchNd, BatchToSpaceNd, SpaceToDepth, DepthToSpace.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

using namespace kt;

namespace
{

// One SpaceToBatchNd case, which is also run backwards through BatchToSpaceNd. Block sizes and
// pads are listed per spatial dimension, height first and then width, whatever the layout.
struct BlockCase
{
    const char* m_Name;
    DataLayout m_Layout;
    TensorShape m_In;
    std::vector<unsigned int> m_Block;
    // Pairs of elements added before and after the dimension; the inverse layer removes the same
    // amounts as crops.
    std::vector<std::pair<unsigned int, unsigned int>> m_Pads;
    TensorShape m_Out;
    std::vector<float> m_Expected;
};

// Inputs count up from 1. Each output batch collects the pixels at one offset within the block, in
// row-major order of offsets. In the first case offset (0, 0) takes 1, 3, 9, 11 and offset (0, 1)
// takes 2, 4, 10, 12. With padding before the height, the pad row becomes batch 0 as 0, 0 and the
// real row becomes batch 1.
const BlockCase g_SpaceToBatchCases[] = {
    {"nhwc_2x2", DataLayout::NHWC, {1, 4, 4, 1}, {2, 2}, {{0, 0}, {0, 0}}, {4, 2, 2, 1},
     {1, 3, 9, 11, 2, 4, 10, 12, 5, 7, 13, 15, 6, 8, 14, 16}},
    {"nhwc_padded_width", DataLayout::NHWC, {1, 2, 2, 1}, {2, 2}, {{0, 0}, {0, 2}}, {4, 1, 2, 1},
     {1, 0, 2, 0, 3, 0, 4, 0}},
    {"nhwc_two_channels", DataLayout::NHWC, {1, 2, 2, 2}, {2, 2}, {{0, 0}, {0, 0}}, {4, 1, 1, 2},
     {1, 2, 3, 4, 5, 6, 7, 8}},
    {"nchw_two_channels", DataLayout::NCHW, {1, 2, 2, 2}, {2, 2}, {{0, 0}, {0, 0}}, {4, 2, 1, 1},
     {1, 5, 2, 6, 3, 7, 4, 8}},
    {"nhwc_pad_before_height", DataLayout::NHWC, {1, 1, 2, 1}, {2, 1}, {{1, 0}, {0, 0}}, {2, 1, 2, 1},
     {0, 0, 1, 2}},
};

TEST(SpaceToBatchNd, HandCases)
{
    for (const auto& c : g_SpaceToBatchCases)
    {
        for (const auto& backend : Backends())
        {
            SpaceToBatchNdDescriptor desc(c.m_Block, c.m_Pads);
            desc.m_DataLayout = c.m_Layout;
            // The layer holds a pointer to the descriptor, so desc has to stay alive until
            // RunLayer returns.
            Layer layer{LayerType::SpaceToBatchNd, &desc, {F32(c.m_In, Iota(c.m_In.GetNumElements()))},
                        {Out(c.m_Out)}};
            EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), c.m_Expected) << c.m_Name << " on " << backend;

            // The inverse with the pads as crops gives the input back.
            BatchToSpaceNdDescriptor inverse(c.m_Block, c.m_Pads);
            inverse.m_DataLayout = c.m_Layout;
            // The expected values are the input this time, so the inverse is tested independently
            // of what the forward kernel produced.
            Layer back{LayerType::BatchToSpaceNd, &inverse, {F32(c.m_Out, c.m_Expected)}, {Out(c.m_In)}};
            EXPECT_EQ(RunLayer(backend, back)[0].As<float>(), Iota(c.m_In.GetNumElements())) << c.m_Name;
        }
    }
}

// Padding must mean the real value 0, which is stored as the offset. With scale 0.5 and offset 10,
// a stored 0 would decode to (0 - 10) * 0.5 = -5 and fail the comparison.
TEST(SpaceToBatchNd, QuantizedPaddingIsTheZeroPoint)
{
    SpaceToBatchNdDescriptor desc({2, 2}, {{0, 0}, {0, 2}});
    desc.m_DataLayout = DataLayout::NHWC;
    for (DataType type : {DataType::QAsymmU8, DataType::QAsymmS8, DataType::QSymmS16})
    {
        // QSymmS16 is symmetric, so its offset has to be 0.
        const int32_t offset = type == DataType::QSymmS16 ? 0 : 10;
        Layer layer{LayerType::SpaceToBatchNd, &desc, {Encoded({1, 2, 2, 1}, type, {1, 2, 3, 4}, 0.5f, offset)},
                    {Out({4, 1, 2, 1}, type, 0.5f, offset)}};
        EXPECT_EQ(RunLayer("CpuRef", layer)[0].AsFloat(), (std::vector<float>{1, 0, 2, 0, 3, 0, 4, 0}))
            << GetDataTypeName(type);
    }
}

TEST(SpaceToBatchNd, RefusesInconsistentShapes)
{
    std::string reason;
    SpaceToBatchNdDescriptor desc({2, 2}, {{0, 0}, {0, 1}}); // padded width 3 is no multiple of 2
    desc.m_DataLayout = DataLayout::NHWC;
    Layer layer{LayerType::SpaceToBatchNd, &desc, {F32({1, 2, 2, 1}, Iota(4))}, {Out({4, 1, 1, 1})}};
    EXPECT_FALSE(IsSupported("CpuRef", layer, reason));
    EXPECT_NE(reason.find("multiple"), std::string::npos) << reason;

    // A block of 0 would lead to a division by zero when working out the output batch, so it has
    // to be refused when support is queried.
    BatchToSpaceNdDescriptor zeroBlock({0, 2}, {{0, 0}, {0, 0}});
    Layer zero{LayerType::BatchToSpaceNd, &zeroBlock, {F32({4, 1, 1, 1}, Iota(4))}, {Out({1, 1, 2, 2})}};
    EXPECT_FALSE(IsSupported("CpuRef", zero, reason));

    BatchToSpaceNdDescriptor b2s({2, 2}, {{0, 0}, {0, 0}});
    // Three batches cannot be shared out over the 2 * 2 = 4 block offsets.
    Layer oddBatch{LayerType::BatchToSpaceNd, &b2s, {F32({3, 1, 1, 1}, Iota(3))}, {Out({1, 1, 2, 2})}};
    EXPECT_FALSE(IsSupported("CpuRef", oddBatch, reason));
}

TEST(BatchToSpaceNd, CropsAndBatches)
{
    // Two output batches, crop one column at the end.
    BatchToSpaceNdDescriptor desc({1, 2}, {{0, 0}, {0, 1}});
    desc.m_DataLayout = DataLayout::NHWC;
    // Input batches: shift0/n0, shift0/n1, shift1/n0, shift1/n1, each [1, 2, 1].
    Layer layer{LayerType::BatchToSpaceNd, &desc, {F32({4, 1, 2, 1}, {1, 3, 10, 30, 2, 4, 20, 40})},
                {Out({2, 1, 3, 1})}};
    for (const auto& backend : Backends())
    {
        EXPECT_EQ(RunLayer(backend, layer)[0].As<float>(), (std::vector<float>{1, 2, 3, 10, 20, 30})) << backend;
    }
}

// One pair of equivalent tensors, used as input and expected output in turn, so each row tests
// both directions.
struct DepthCase
{
    const char* m_Name;
    DataLayout m_Layout;
    unsigned int m_Block;
    TensorShape m_Deep;    // depth side
    TensorShape m_Shallow; // space side
    std::vector<float> m_DeepValues;
    std::vector<float> m_ShallowValues;
};

// Each group of channels fills one block, row by row. In nhwc_2x2 the first pixel's 1, 2, 3, 4
// becomes 1, 2 on the first row and 3, 4 on the second. With two output channels, the depth
// channel is block position * 2 + channel, so in NCHW channel 0 gets 1, 3, 5, 7.
const DepthCase g_DepthCases[] = {
    {"nhwc_1x1", DataLayout::NHWC, 2, {1, 1, 1, 4}, {1, 2, 2, 1}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"nhwc_2x2", DataLayout::NHWC, 2, {1, 2, 2, 4}, {1, 4, 4, 1}, Iota(16),
     {1, 2, 5, 6, 3, 4, 7, 8, 9, 10, 13, 14, 11, 12, 15, 16}},
    {"nhwc_two_channels", DataLayout::NHWC, 2, {1, 1, 1, 8}, {1, 2, 2, 2}, Iota(8), Iota(8)},
    {"nchw_1x1", DataLayout::NCHW, 2, {1, 4, 1, 1}, {1, 1, 2, 2}, {1, 2, 3, 4}, {1, 2, 3, 4}},
    {"nchw_two_channels", DataLayout::NCHW, 2, {1, 8, 1, 1}, {1, 2, 2, 2}, Iota(8), {1, 3, 5, 7, 2, 4, 6, 8}},
};

TEST(DepthToSpace, HandCasesBothDirections)
{
    for (const auto& c : g_DepthCases)
    {
        for (const auto& backend : Backends())
        {
            // One descriptor serves both layers, as block size and layout mean the same in either
            // direction.
            DepthToSpaceDescriptor desc(c.m_Block, c.m_Layout);
            Layer d2s{LayerType::DepthToSpace, &desc, {F32(c.m_Deep, c.m_DeepValues)}, {Out(c.m_Shallow)}};
            EXPECT_EQ(RunLayer(backend, d2s)[0].As<float>(), c.m_ShallowValues) << c.m_Name << " " << backend;
            Layer s2d{LayerType::SpaceToDepth, &desc, {F32(c.m_Shallow, c.m_ShallowValues)}, {Out(c.m_Deep)}};
            EXPECT_EQ(RunLayer(backend, s2d)[0].As<float>(), c.m_DeepValues) << c.m_Name << " " << backend;
        }
    }
}

TEST(DepthToSpace, EveryElementTypeMovesBytes)
{
    DepthToSpaceDescriptor desc(2, DataLayout::NHWC);
    const std::vector<int64_t> values{-5, 1LL << 40, 7, -(1LL << 50)};
    Layer wide{LayerType::DepthToSpace, &desc, {I64({1, 1, 1, 4}, values)}, {Out({1, 2, 2, 1}, DataType::Signed64)}};
    // A single pixel of four channels unfolds to a 2x2 block in the same order, so the output
    // equals the input and the check is about 8-byte elements surviving intact.
    EXPECT_EQ(RunLayer("CpuRef", wide)[0].As<int64_t>(), values);

    Layer boolean{LayerType::SpaceToDepth, &desc, {Bool({1, 2, 2, 1}, {1, 0, 0, 1})},
                  {Out({1, 1, 1, 4}, DataType::Boolean)}};
    EXPECT_EQ(RunLayer("CpuRef", boolean)[0].As<uint8_t>(), (std::vector<uint8_t>{1, 0, 0, 1}));

    std::string reason;
    Layer bf16{LayerType::DepthToSpace, &desc, {Raw<uint16_t>({1, 1, 1, 4}, DataType::BFloat16, {1, 2, 3, 4})},
               {Out({1, 2, 2, 1}, DataType::BFloat16)}};
    // Element size alone does not decide support: BFloat16 is as wide as other 16-bit types and is
    // still refused, with the type named in the reason.
    EXPECT_FALSE(IsSupported("CpuRef", bf16, reason));
    EXPECT_NE(reason.find("BFloat16"), std::string::npos) << reason;
}

TEST(SpaceToDepth, RefusesBadBlock)
{
    std::string reason;
    // A zero block would make the divisibility check itself divide by zero, so it must be caught
    // first.
    SpaceToDepthDescriptor zero(0, DataLayout::NHWC);
    Layer layer{LayerType::SpaceToDepth, &zero, {F32({1, 2, 2, 1}, Iota(4))}, {Out({1, 1, 1, 4})}};
    EXPECT_FALSE(IsSupported("CpuRef", layer, reason));
    // A height and width of 2 cannot be cut into blocks of 3.
    SpaceToDepthDescriptor three(3, DataLayout::NHWC);
    Layer notMultiple{LayerType::SpaceToDepth, &three, {F32({1, 2, 2, 1}, Iota(4))}, {Out({1, 1, 1, 4})}};
    EXPECT_FALSE(IsSupported("CpuRef", notMultiple, reason));
}

} // namespace
