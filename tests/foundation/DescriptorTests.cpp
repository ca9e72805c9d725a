/*
 * Pins the default values of the layer descriptors and checks the small amount of logic they
 * carry. Defaults are compared one by one because code that leaves a field unset depends on them,
 * and they differ between descriptors that look alike. The later tests cover index checks in the
 * concat and split descriptors and the way strided slices turn begin, end, stride and masks into a
 * start and a stop. For those, the start is computed first and then passed to the stop
 * calculation.
 */
#include <norvi/Descriptors.hpp>

#include <gtest/gtest.h>

#include <cstring>

using namespace norvi;

namespace
{
// Copies the bytes with memcpy, since reading a float through an integer pointer would break the
// aliasing rules. Comparing bits demands the exact same float, with no tolerance.
uint32_t Bits(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

TEST(DescriptorDefaults, LayoutsAndStrides)
{
    // Layout defaults are not uniform: 3D convolution puts channels last while 3D pooling puts
    // them second. Code that combines the two has to set the field itself.
    EXPECT_EQ(SpaceToDepthDescriptor().m_DataLayout, DataLayout::NHWC);
    EXPECT_EQ(Convolution3dDescriptor().m_DataLayout, DataLayout::NDHWC);
    EXPECT_EQ(Pooling3dDescriptor().m_DataLayout, DataLayout::NCDHW);
    EXPECT_EQ(Convolution2dDescriptor().m_DataLayout, DataLayout::NCHW);
    EXPECT_EQ(DepthwiseConvolution2dDescriptor().m_DataLayout, DataLayout::NCHW);
    EXPECT_EQ(Pooling2dDescriptor().m_DataLayout, DataLayout::NCHW);
    EXPECT_EQ(BatchNormalizationDescriptor().m_DataLayout, DataLayout::NCHW);
    EXPECT_EQ(ResizeDescriptor().m_DataLayout, DataLayout::NCHW);
    EXPECT_EQ(StridedSliceDescriptor().m_DataLayout, DataLayout::NCHW);
    EXPECT_EQ(TransposeConvolution2dDescriptor().m_DataLayout, DataLayout::NCHW);

    EXPECT_EQ(Convolution2dDescriptor().m_StrideX, 1u);
    EXPECT_EQ(DepthwiseConvolution2dDescriptor().m_StrideY, 1u);
    EXPECT_EQ(Convolution3dDescriptor().m_StrideZ, 1u);
    EXPECT_EQ(Convolution2dDescriptor().m_DilationX, 1u);
    // Pooling and transpose convolution strides start at 0, not at 1 as for the convolutions
    // above, so a caller who forgets them gets no usable step.
    EXPECT_EQ(Pooling2dDescriptor().m_StrideX, 0u);
    EXPECT_EQ(Pooling3dDescriptor().m_StrideZ, 0u);
    EXPECT_EQ(TransposeConvolution2dDescriptor().m_StrideX, 0u);
}

TEST(DescriptorDefaults, ValuesAndFloatBitPatterns)
{
    EXPECT_EQ(Bits(BatchNormalizationDescriptor().m_Eps), 0x38d1b717u);
    EXPECT_EQ(Bits(InstanceNormalizationDescriptor().m_Eps), 0x2b8cbcccu);
    EXPECT_EQ(Bits(L2NormalizationDescriptor().m_Eps), 0x2b8cbcccu);
    EXPECT_EQ(InstanceNormalizationDescriptor().m_Gamma, 1.0f);
    EXPECT_EQ(SoftmaxDescriptor().m_Beta, 1.0f);
    EXPECT_EQ(SoftmaxDescriptor().m_Axis, -1);
    EXPECT_EQ(ArgMinMaxDescriptor().m_Axis, -1);
    EXPECT_EQ(ArgMinMaxDescriptor().m_OutputType, DataType::Signed32);
    EXPECT_EQ(ActivationDescriptor().m_ActivationFunction, ActivationFunction::Sigmoid);
    EXPECT_TRUE(FullyConnectedDescriptor().m_ConstantWeights);
    EXPECT_FALSE(FullyConnectedDescriptor().m_BiasEnabled);
    EXPECT_EQ(DetectionPostProcessDescriptor().m_MaxClassesPerDetection, 1u);
    EXPECT_EQ(DetectionPostProcessDescriptor().m_DetectionsPerClass, 1u);
    EXPECT_EQ(LstmDescriptor().m_ActivationFunc, 1u);
    EXPECT_TRUE(LstmDescriptor().m_CifgEnabled);
    EXPECT_TRUE(QLstmDescriptor().m_CifgEnabled);
    EXPECT_EQ(Pooling2dDescriptor().m_PaddingMethod, PaddingMethod::Exclude);
    EXPECT_EQ(ResizeDescriptor().m_Method, ResizeMethod::NearestNeighbor);
    EXPECT_EQ(ReduceDescriptor().m_ReduceOperation, ReduceOperation::Sum);
    EXPECT_EQ(SpaceToDepthDescriptor().m_BlockSize, 1u);

    const BatchToSpaceNdDescriptor b2s;
    // The defaults describe two block dimensions, with one crop or pad entry for each.
    EXPECT_EQ(b2s.m_BlockShape, (std::vector<unsigned int>{1, 1}));
    EXPECT_EQ(b2s.m_Crops.size(), 2u);
    const SpaceToBatchNdDescriptor s2b;
    EXPECT_EQ(s2b.m_PadList.size(), 2u);

    const StridedSliceDescriptor slice;
    EXPECT_TRUE(slice.m_Begin.empty() && slice.m_End.empty() && slice.m_Stride.empty());
    // The OR of the five masks is 0 only if each of them is 0, so one check covers all.
    EXPECT_EQ(slice.m_BeginMask | slice.m_EndMask | slice.m_ShrinkAxisMask | slice.m_EllipsisMask |
                  slice.m_NewAxisMask,
              0);

    Convolution3dDescriptor conv3d;
    // The count follows the bias flag at the time of the call: 2 without bias and 3 with it, so
    // set the flag before asking.
    EXPECT_EQ(conv3d.GetNumInputs(), 2u);
    conv3d.m_BiasEnabled = true;
    EXPECT_EQ(conv3d.GetNumInputs(), 3u);
    FullyConnectedDescriptor fc;
    fc.m_BiasEnabled = true;
    EXPECT_EQ(fc.GetNumInputs(), 3u);
}

TEST(OriginsAndViews, SettersCheckIndices)
{
    // Two views of four dimensions: view 1 and coordinate 3 are the last valid indices, so view 2
    // and coordinate 4 must throw.
    OriginsDescriptor origins(2, 4);
    origins.SetViewOriginCoord(1, 3, 7);
    origins.SetConcatAxis(3);
    EXPECT_EQ(origins.GetViewOrigin(1)[3], 7u);
    EXPECT_EQ(origins.GetConcatAxis(), 3u);
    EXPECT_THROW(origins.SetViewOriginCoord(2, 0, 1), InvalidArgumentException);
    EXPECT_THROW(origins.SetViewOriginCoord(0, 4, 1), InvalidArgumentException);
    EXPECT_THROW(origins.GetViewOrigin(2), InvalidArgumentException);

    OriginsDescriptor copy = origins;
    EXPECT_TRUE(copy == origins);

    // Three views of two dimensions. Each view has a size besides its origin, and both are set
    // through the same kind of checked index.
    ViewsDescriptor views(3, 2);
    views.SetViewSize(2, 1, 5);
    views.SetViewOriginCoord(2, 0, 4);
    EXPECT_EQ(views.GetViewSizes(2)[1], 5u);
    EXPECT_EQ(views.GetViewOrigin(2)[0], 4u);
    EXPECT_THROW(views.SetViewSize(3, 0, 1), InvalidArgumentException);
    EXPECT_THROW(views.SetViewSize(0, 2, 1), InvalidArgumentException);
    EXPECT_THROW(views.GetViewSizes(3), InvalidArgumentException);
}

TEST(StridedSliceRanges, MasksAndNegativeIndices)
{
    const TensorShape shape({10});
    struct Row
    {
        int begin, end, stride, beginMask, endMask;
        int start, stop;
    };
    // With 10 elements, begin -3 becomes 7 and end -1 becomes 9, while end 100 is clamped to 10. A
    // masked begin starts at 0, or at 9 for a negative stride. A masked end stops at 10, or at -1
    // for a negative stride, because the stop is exclusive and 0 would leave out the first
    // element.
    const Row rows[] = {
        {0, 10, 3, 0, 0, 0, 10},
        {-3, -1, 1, 0, 0, 7, 9},
        {5, 100, 1, 0, 0, 5, 10},
        {5, 0, 1, 1, 0, 0, 0},
        {5, 0, 1, 0, 1, 5, 10},
        {-1, 0, -1, 0, 1, 9, -1},
        {8, 2, -2, 0, 0, 8, 2},
        {0, 0, -1, 1, 1, 9, -1},
    };
    for (const Row& row : rows)
    {
        StridedSliceDescriptor desc({row.begin}, {row.end}, {row.stride});
        // Bit 0 of a mask stands for axis 0, so the value 1 masks the only axis here.
        desc.m_BeginMask = row.beginMask;
        desc.m_EndMask = row.endMask;
        const int start = desc.GetStartForAxis(shape, 0);
        EXPECT_EQ(start, row.start) << row.begin << " " << row.end << " " << row.stride;
        EXPECT_EQ(desc.GetStopForAxis(shape, 0, start), row.stop) << row.begin << " " << row.end << " " << row.stride;
    }
}

TEST(StridedSliceRanges, AShrunkAxisTakesOneElementAtItsStart)
{
    // A begin-masked shrunk axis is element 0 for a positive stride (the last for a negative one), as in
    // TensorFlow Lite; its begin value is ignored.
    const TensorShape shape({10});
    struct Row
    {
        int begin, stride, beginMask;
        int start;
    };
    // Begin -1 resolves to 9. With the begin masked, the begin value 2 is ignored and the stride's
    // sign alone picks element 0 or 9.
    const Row rows[] = {
        {2, 1, 1, 0},
        {2, 1, 0, 2},
        {-1, 1, 0, 9},
        {2, -1, 1, 9},
        {2, -1, 0, 2},
    };
    for (const Row& row : rows)
    {
        // For begin -1 the end given is 0, which would make an ordinary slice from 9 empty.
        // Shrinking must ignore it and stop at 9 + 1 = 10.
        StridedSliceDescriptor desc({row.begin}, {row.begin + 1}, {row.stride});
        desc.m_BeginMask = row.beginMask;
        desc.m_ShrinkAxisMask = 1;
        const int start = desc.GetStartForAxis(shape, 0);
        EXPECT_EQ(start, row.start) << row.begin << " " << row.stride << " " << row.beginMask;
        // The stop lies one above the start even for a negative stride.
        EXPECT_EQ(desc.GetStopForAxis(shape, 0, start), row.start + 1) << row.begin << " " << row.stride;
    }
}
