//
// Permutation and transposition of shapes and data.
//
#include <norvi/utils/Permute.hpp>

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace norviUtils
{

using norvi::PermutationVector;
using norvi::TensorInfo;
using norvi::TensorShape;

namespace
{
// Has to run before any indexing, because the callers read mappings[k] for every k below the
// shape's rank.
void CheckRank(const TensorShape& shape, const PermutationVector& mappings, const char* what)
{
    if (shape.GetNumDimensions() != mappings.GetSize())
    {
        throw InvalidArgumentException(fmt::format("{}: a permutation of {} entries cannot apply to a shape of rank {}",
                                                   what, mappings.GetSize(), shape.GetNumDimensions()));
    }
}

// Copies every element of a source of shape srcShape to dst, where source dimension k lands at destination
// position dstPosOfSrc[k].
void PermuteData(const TensorShape& srcShape, const std::array<unsigned int, norvi::MaxTensorDimensions>& dstPosOfSrc,
                 const void* src, void* dst, size_t dataTypeSize)
{
    const unsigned int rank = srcShape.GetNumDimensions();
    if (rank == 0)
    {
        return;
    }
    std::array<unsigned int, norvi::MaxTensorDimensions> dstShape{};
    for (unsigned int k = 0; k < rank; ++k)
    {
        dstShape[dstPosOfSrc[k]] = srcShape[k];
    }
    // Strides of the destination, in elements, per destination dimension.
    std::array<size_t, norvi::MaxTensorDimensions> dstStrides{};
    // Built from the innermost dimension outwards: a destination shape of {3, 2} gets strides {2,
    // 1}.
    size_t stride = 1;
    for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
    {
        dstStrides[static_cast<unsigned int>(d)] = stride;
        stride *= dstShape[static_cast<unsigned int>(d)];
    }
    // Destination stride of each source dimension.
    std::array<size_t, norvi::MaxTensorDimensions> srcToDstStride{};
    for (unsigned int k = 0; k < rank; ++k)
    {
        srcToDstStride[k] = dstStrides[dstPosOfSrc[k]];
    }

    // The source is read linearly while the destination offset jumps. For a 2x3 source with its
    // dimensions swapped, the source dimensions have destination strides {1, 2}, and the elements
    // go to offsets 0, 2, 4, 1, 3, 5.
    const size_t total = srcShape.GetNumElements();
    const auto* in = static_cast<const unsigned char*>(src);
    auto* out = static_cast<unsigned char*>(dst);
    std::array<unsigned int, norvi::MaxTensorDimensions> index{};
    size_t dstOffset = 0;
    for (size_t i = 0; i < total; ++i)
    {
        // Offsets count elements and are scaled to bytes only here. The copy ignores the element
        // type, and the two buffers must not overlap.
        std::memcpy(out + dstOffset * dataTypeSize, in + i * dataTypeSize, dataTypeSize);
        // Advance the source index in row-major order, keeping the destination offset in step.
        for (int k = static_cast<int>(rank) - 1; k >= 0; --k)
        {
            const unsigned int uk = static_cast<unsigned int>(k);
            ++index[uk];
            dstOffset += srcToDstStride[uk];
            if (index[uk] < srcShape[uk])
            {
                break;
            }
            // This dimension has run out: index[uk] now equals its size, so the subtraction takes
            // back all its steps before the carry into the next outer dimension. In the 2x3 case
            // the offset goes from 4 to 6, back to 0 and then to 1.
            dstOffset -= srcToDstStride[uk] * index[uk];
            index[uk] = 0;
        }
    }
}
} // namespace

// Entry k of the mappings is the destination position of source dimension k: {1, 2, 3, 4} with {0,
// 2, 3, 1} gives {1, 4, 2, 3}.
TensorShape Permuted(const TensorShape& srcShape, const PermutationVector& mappings)
{
    CheckRank(srcShape, mappings, "Permuted");
    const unsigned int rank = srcShape.GetNumDimensions();
    std::array<unsigned int, norvi::MaxTensorDimensions> sizes{};
    for (unsigned int k = 0; k < rank; ++k)
    {
        sizes[mappings[k]] = srcShape[k];
    }
    return TensorShape(rank, sizes.data());
}

TensorInfo Permuted(const TensorInfo& info, const PermutationVector& mappings)
{
    TensorInfo out(info);
    out.SetShape(Permuted(info.GetShape(), mappings));
    if (info.GetQuantizationDim().has_value())
    {
        // The quantization dimension has to move with its data: under {0, 2, 3, 1}, dimension 3
        // becomes dimension 1.
        const unsigned int dim = info.GetQuantizationDim().value();
        out.SetQuantizationDim(norvi::MakeOptional<unsigned int>(mappings[dim]));
    }
    return out;
}

// Takes the shape of the result, where Transpose takes that of the source. The source sizes are
// recovered by undoing Permuted: source dimension k is as large as destination dimension
// mappings[k].
void Permute(const TensorShape& dstShape, const PermutationVector& mappings, const void* src, void* dst,
             size_t dataTypeSize)
{
    CheckRank(dstShape, mappings, "Permute");
    const unsigned int rank = dstShape.GetNumDimensions();
    std::array<unsigned int, norvi::MaxTensorDimensions> srcSizes{};
    std::array<unsigned int, norvi::MaxTensorDimensions> dstPosOfSrc{};
    for (unsigned int k = 0; k < rank; ++k)
    {
        srcSizes[k] = dstShape[mappings[k]];
        dstPosOfSrc[k] = mappings[k];
    }
    PermuteData(TensorShape(rank, srcSizes.data()), dstPosOfSrc, src, dst, dataTypeSize);
}

// Reads the mappings the other way round from Permuted: entry i names the source dimension that
// output dimension i takes. {1, 2, 3, 4} with {0, 2, 3, 1} gives {1, 3, 4, 2}.
TensorShape TransposeTensorShape(const TensorShape& srcShape, const PermutationVector& mappings)
{
    CheckRank(srcShape, mappings, "TransposeTensorShape");
    const unsigned int rank = srcShape.GetNumDimensions();
    std::array<unsigned int, norvi::MaxTensorDimensions> sizes{};
    for (unsigned int i = 0; i < rank; ++i)
    {
        sizes[i] = srcShape[mappings[i]];
    }
    return TensorShape(rank, sizes.data());
}

TensorInfo TransposeTensorShape(const TensorInfo& info, const PermutationVector& mappings)
{
    TensorInfo out(info);
    out.SetShape(TransposeTensorShape(info.GetShape(), mappings));
    if (info.GetQuantizationDim().has_value())
    {
        const unsigned int dim = info.GetQuantizationDim().value();
        // The mappings lead from output to source here, so the new position is that of the entry
        // naming the old dimension: under {0, 2, 3, 1}, dimension 3 moves to 2.
        for (unsigned int i = 0; i < mappings.GetSize(); ++i)
        {
            if (mappings[i] == dim)
            {
                out.SetQuantizationDim(norvi::MakeOptional<unsigned int>(i));
            }
        }
    }
    return out;
}

// Inverts the mappings into the source-to-destination form that PermuteData expects: {0, 2, 3, 1}
// becomes {0, 3, 1, 2}.
void Transpose(const TensorShape& srcShape, const PermutationVector& mappings, const void* src, void* dst,
               size_t dataTypeSize)
{
    CheckRank(srcShape, mappings, "Transpose");
    const unsigned int rank = srcShape.GetNumDimensions();
    // Output dimension i takes source dimension mappings[i]: source dimension mappings[i] lands at i.
    std::array<unsigned int, norvi::MaxTensorDimensions> dstPosOfSrc{};
    for (unsigned int i = 0; i < rank; ++i)
    {
        dstPosOfSrc[mappings[i]] = i;
    }
    PermuteData(srcShape, dstPosOfSrc, src, dst, dataTypeSize);
}

} // namespace norviUtils
