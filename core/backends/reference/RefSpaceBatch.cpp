//
// CpuRef kernels that move elements between space, batch and depth: SpaceToBatchNd, BatchToSpaceNd,
// SpaceToDepth, DepthToSpace. Elements are moved as bytes; a padded element is the type's zero.
//
#include "RefWorkloadUtils.hpp"

#include <norvi/utils/DataLayoutIndexed.hpp>

namespace norvi
{
namespace reference
{
namespace
{

/// Index of the first spatial dimension for a layout with the block dimensions right after batch (NHWC) or
/// after batch and channels (NCHW).
unsigned int FirstSpatialDim(DataLayout layout)
{
    return layout == DataLayout::NCHW ? 2u : 1u;
}

// This has to pass before FirstSpatialDim is trusted with a layout, because that function answers
// 1 for everything except NCHW and would treat an unsupported layout as NHWC.
bool CheckLayout2d(const WorkloadInfo& info, std::string& reason, DataLayout layout)
{
    if (layout != DataLayout::NCHW && layout != DataLayout::NHWC)
    {
        return Refuse(info, reason, "data layout must be NCHW or NHWC");
    }
    return true;
}

// --- SpaceToBatchNd and BatchToSpaceNd ------------------------------------------------------------------------

struct BlockParams
{
    // Entry k of the block list and entry k of the pad list both describe dimension m_FirstSpatial
    // + k, so the two lists must have equal length.
    std::vector<unsigned int> m_Block;
    std::vector<std::pair<unsigned int, unsigned int>> m_Pads; // pads (space to batch) or crops (batch to space)
    unsigned int m_FirstSpatial = 1;
};

/// Checks the block parameters against the input and computes the expected output shape.
bool BlockOutputShape(const WorkloadInfo& info, std::string& reason, const BlockParams& p, bool toBatch,
                      TensorShape& outShape)
{
    // Works on 64-bit values and narrows a dimension only after checking that it fits 32 bits. The
    // reason text is set through Refuse on the first rule that fails, and outShape is complete
    // only when the result is true.
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    const size_t m = p.m_Block.size();
    if (m == 0 || p.m_Pads.size() != m)
    {
        return Refuse(info, reason, "block shape and pad/crop lists must be non-empty and of equal length");
    }
    if (in.GetNumDimensions() < p.m_FirstSpatial + m)
    {
        return Refuse(info, reason, "input of " + std::to_string(in.GetNumDimensions()) +
                                        " dimensions is too small for a block of " + std::to_string(m));
    }
    // Dimensions that the loop does not reach, such as the channels, keep their input size. The
    // batch is set last because it needs the product of all the block sizes.
    outShape = in;
    uint64_t blockProduct = 1;
    for (size_t k = 0; k < m; ++k)
    {
        const uint64_t b = p.m_Block[k];
        // A zero block size must be refused here, since b is a divisor a few lines below and again
        // in the kernel.
        if (b < 1)
        {
            return Refuse(info, reason, "block sizes must be at least 1");
        }
        CheckedMul(blockProduct, b, blockProduct);
        const unsigned int dim = p.m_FirstSpatial + static_cast<unsigned int>(k);
        const uint64_t size = in[dim];
        const uint64_t before = p.m_Pads[k].first;
        const uint64_t after = p.m_Pads[k].second;
        uint64_t result = 0;
        if (toBatch)
        {
            // Size 3 with pads 1 and 0 gives 4, and a block of 2 turns that into an output size of
            // 2. With a block of 3 the same padded size would be refused, as 4 % 3 is not 0.
            const uint64_t padded = size + before + after;
            if (padded % b != 0)
            {
                return Refuse(info, reason, "padded size " + std::to_string(padded) + " of dimension " +
                                                std::to_string(dim) + " is not a multiple of the block size " +
                                                std::to_string(b));
            }
            result = padded / b;
        }
        else
        {
            // The inverse calculation: size 2 with a block of 2 spans 4 positions, and crops of 1
            // and 0 leave 3. Crops that add up to exactly the full size are accepted and give a
            // dimension of 0.
            const uint64_t full = size * b;
            if (before + after > full)
            {
                return Refuse(info, reason, "crops exceed dimension " + std::to_string(dim));
            }
            result = full - before - after;
        }
        if (result > 0xffffffffull)
        {
            return Refuse(info, reason, "output dimension too large");
        }
        outShape[dim] = static_cast<unsigned int>(result);
    }
    if (blockProduct > 0xffffffffull)
    {
        return Refuse(info, reason, "block too large");
    }
    // Each offset inside a block becomes a separate group of batches, so an input batch of 2 with
    // a 2x2 block gives 2 * 4 = 8.
    if (toBatch)
    {
        uint64_t batch = 0;
        if (!CheckedMul(in[0], blockProduct, batch) || batch > 0xffffffffull)
        {
            return Refuse(info, reason, "output batch too large");
        }
        outShape[0] = static_cast<unsigned int>(batch);
    }
    else
    {
        // Going back, a batch of 8 with a 2x2 block gives 2. A batch of 6 is refused because its
        // last group of block offsets would be incomplete.
        if (in[0] % blockProduct != 0)
        {
            return Refuse(info, reason, "input batch " + std::to_string(in[0]) +
                                            " is not a multiple of the block product " + std::to_string(blockProduct));
        }
        outShape[0] = static_cast<unsigned int>(in[0] / blockProduct);
    }
    return true;
}

// Brings the descriptor into the form shared by both directions, so that the support check and the
// kernel work from the same values.
BlockParams SpaceToBatchParams(const WorkloadInfo& info)
{
    const auto& d = info.GetDescriptor<SpaceToBatchNdDescriptor>();
    return BlockParams{d.m_BlockShape, d.m_PadList, FirstSpatialDim(d.m_DataLayout)};
}

BlockParams BatchToSpaceParams(const WorkloadInfo& info)
{
    const auto& d = info.GetDescriptor<BatchToSpaceNdDescriptor>();
    return BlockParams{d.m_BlockShape, d.m_Crops, FirstSpatialDim(d.m_DataLayout)};
}

// Support check for both block directions. It computes the only output shape that fits the input
// and parameters, then requires the actual output to have it; the kernel relies on this and does
// no range checks on the output side.
template <bool ToBatch>
bool IsBlockSupported(const WorkloadInfo& info, std::string& reason)
{
    // The slot check stands first because the operand after it, and the rest of the function,
    // index entry 0 of the input and output lists. Equal types are needed because the kernel
    // copies raw element bytes.
    if (!CheckReadableSlots(info, reason, 1, 1) ||
        !CheckSameType(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0]))
    {
        return false;
    }
    // The two operations have different descriptor types, so the template argument has to select
    // the one that belongs to the operation being checked.
    const DataLayout layout = ToBatch ? info.GetDescriptor<SpaceToBatchNdDescriptor>().m_DataLayout
                                      : info.GetDescriptor<BatchToSpaceNdDescriptor>().m_DataLayout;
    if (!CheckLayout2d(info, reason, layout))
    {
        return false;
    }
    TensorShape expected;
    const BlockParams p = ToBatch ? SpaceToBatchParams(info) : BatchToSpaceParams(info);
    return BlockOutputShape(info, reason, p, ToBatch, expected) &&
           CheckShape(info, reason, info.m_OutputInfos[0].GetShape(), expected, "output");
}

/// An element-by-element move: map(outCoords, inCoords) sets, in inCoords (which starts as a copy of
/// outCoords), where each output element comes from, or answers false for a padded element (a zero of the
/// type). The result is then requantized when the output's quantization differs.
template <typename Map>
IWorkloadPtr MakeCoordinateMove(const WorkloadInfo& info, Map map)
{
    // The infos are copied so that the workload can still use the shapes when it runs, without
    // referring back to info.
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const size_t elementSize = GetDataTypeSize(inInfo.GetDataType());
    // The zero is built from the input's info, not the output's, because the whole output buffer
    // holds input-quantized values until the requantizer has run.
    const std::vector<uint8_t> zero = ZeroElement(inInfo);
    Requantizer requantize(inInfo, outInfo);
    return MakeWorkload([=](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) mutable {
        const auto* src = static_cast<const uint8_t*>(inputs[0]);
        auto* dst = static_cast<uint8_t*>(outputs[0]);
        const TensorShape& inShape = inInfo.GetShape();
        const TensorShape& outShape = outInfo.GetShape();
        ForEachCoord(outShape, [&](const Coords& oc) {
            // Starting from a copy means that map only needs to set the coordinates that change;
            // for the block moves the channel coordinate passes straight through.
            Coords ic = oc;
            uint8_t* out = dst + FlatIndex(outShape, oc) * elementSize;
            if (map(oc, ic))
            {
                std::memcpy(out, src + FlatIndex(inShape, ic) * elementSize, elementSize);
            }
            else
            {
                std::memcpy(out, zero.data(), elementSize);
            }
        });
        // Runs once after every element has been written, over moved and padded elements alike.
        // Calling it earlier would mix the two quantizations in one buffer.
        requantize.Apply(dst);
    });
}

// Builds the coordinate map for either block direction. Nothing is validated again here, so the
// block sizes must already be known to be non-zero and the output shape to match.
template <bool ToBatch>
IWorkloadPtr CreateBlockWorkload(const WorkloadInfo& info)
{
    const BlockParams p = ToBatch ? SpaceToBatchParams(info) : BatchToSpaceParams(info);
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const TensorShape inShape = inInfo.GetShape();
    const TensorShape outShape = outInfo.GetShape();
    const size_t m = p.m_Block.size();
    // The space side is the input for SpaceToBatch and the output for BatchToSpace.
    const unsigned int spaceBatch = ToBatch ? inShape[0] : outShape[0];
    return MakeCoordinateMove(info, [=](const Coords& oc, Coords& ic) {
        bool padded = false;
        if (ToBatch)
        {
            // The output batch is blockIndex * spaceBatch + original batch. With spaceBatch 2,
            // output batch 5 is block index 2 of original batch 1.
            unsigned int blockIndex = oc[0] / spaceBatch;
            ic[0] = oc[0] % spaceBatch;
            // The block index is a mixed-radix number whose last block dimension varies fastest,
            // so its digits are peeled off from the last dimension to the first. For a 2x3 block,
            // index 4 gives shift 1 in the second dimension and then 1 in the first.
            for (int k = static_cast<int>(m) - 1; k >= 0; --k)
            {
                const unsigned int shift = blockIndex % p.m_Block[k];
                blockIndex /= p.m_Block[k];
                const unsigned int dim = p.m_FirstSpatial + static_cast<unsigned int>(k);
                // The arithmetic is signed because the leading pad can take the position below
                // zero: output 0 with shift 0 and a leading pad of 1 gives -1, which is padding.
                // With output 1, shift 1, block 2 and no pad, the source position is 3.
                const int64_t pos = static_cast<int64_t>(oc[dim]) * p.m_Block[k] + shift - p.m_Pads[k].first;
                // One dimension outside the input is enough to make the element padding. The loop
                // still finishes, but the coordinates are then not used for reading.
                if (pos < 0 || pos >= static_cast<int64_t>(inShape[dim]))
                {
                    padded = true;
                }
                ic[dim] = static_cast<unsigned int>(pos < 0 ? 0 : pos);
            }
        }
        else
        {
            unsigned int blockIndex = 0;
            for (size_t k = 0; k < m; ++k)
            {
                const unsigned int dim = p.m_FirstSpatial + static_cast<unsigned int>(k);
                // Adding the leading crop turns an output position into a position in the
                // uncropped result, from which the block offset and the input position follow.
                const unsigned int pos = oc[dim] + p.m_Pads[k].first;
                // Builds the block index from the first dimension to the last, the reverse of the
                // peeling above. For a 2x2 block, uncropped positions 3 and 1 give offsets 1 and
                // 1, so the index is 1 * 2 + 1 = 3, read at input position 1, 0.
                blockIndex = blockIndex * p.m_Block[k] + pos % p.m_Block[k];
                ic[dim] = pos / p.m_Block[k];
            }
            ic[0] = blockIndex * spaceBatch + oc[0];
        }
        return !padded;
    });
}

// --- SpaceToDepth and DepthToSpace ----------------------------------------------------------------------------

template <bool ToDepth>
bool DepthOutputShape(const WorkloadInfo& info, std::string& reason, TensorShape& outShape)
{
    // Both directions read the same descriptor type; only the template argument tells them apart.
    const auto& d = info.GetDescriptor<SpaceToDepthDescriptor>();
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    if (!CheckLayout2d(info, reason, d.m_DataLayout))
    {
        return false;
    }
    if (in.GetNumDimensions() != 4)
    {
        return Refuse(info, reason, "input must have 4 dimensions, has " + std::to_string(in.GetNumDimensions()));
    }
    // Held in 64 bits so that b * b cannot overflow for any 32-bit block size.
    const uint64_t b = d.m_BlockSize;
    if (b < 1)
    {
        return Refuse(info, reason, "block size must be at least 1");
    }
    const norviUtils::DataLayoutIndexed idx(d.m_DataLayout);
    const unsigned int h = idx.GetHeightIndex();
    const unsigned int w = idx.GetWidthIndex();
    const unsigned int c = idx.GetChannelsIndex();
    outShape = in;
    if (ToDepth)
    {
        // Height and width must divide evenly, since the kernel has no padding case. An NHWC input
        // of 1x4x6x3 with block 2 becomes 1x2x3x12.
        if (in[h] % b != 0 || in[w] % b != 0)
        {
            return Refuse(info, reason, "height and width must be multiples of the block size " + std::to_string(b));
        }
        uint64_t depth = 0;
        if (!CheckedMul(in[c], b * b, depth) || depth > 0xffffffffull)
        {
            return Refuse(info, reason, "output depth too large");
        }
        outShape[h] = static_cast<unsigned int>(in[h] / b);
        outShape[w] = static_cast<unsigned int>(in[w] / b);
        outShape[c] = static_cast<unsigned int>(depth);
    }
    else
    {
        uint64_t height = 0;
        uint64_t width = 0;
        // The squared block size is limited to 32 bits before it is used as a divisor. Depth 12
        // with block 2 gives 3, while depth 10 is refused because 10 % 4 is 2.
        if (b * b > 0xffffffffull || in[c] % (b * b) != 0)
        {
            return Refuse(info, reason, "depth " + std::to_string(in[c]) +
                                            " is not a multiple of the squared block size");
        }
        if (!CheckedMul(in[h], b, height) || !CheckedMul(in[w], b, width) || height > 0xffffffffull ||
            width > 0xffffffffull)
        {
            return Refuse(info, reason, "output size too large");
        }
        outShape[h] = static_cast<unsigned int>(height);
        outShape[w] = static_cast<unsigned int>(width);
        outShape[c] = static_cast<unsigned int>(in[c] / (b * b));
    }
    return true;
}

// Follows the same pattern as the block check: derive the one valid output shape, then compare the
// real output with it. The layout is checked inside DepthOutputShape before any dimension index is
// taken from it.
template <bool ToDepth>
bool IsDepthSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1) ||
        !CheckSameType(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0]))
    {
        return false;
    }
    TensorShape expected;
    return DepthOutputShape<ToDepth>(info, reason, expected) &&
           CheckShape(info, reason, info.m_OutputInfos[0].GetShape(), expected, "output");
}

template <bool ToDepth>
IWorkloadPtr CreateDepthWorkload(const WorkloadInfo& info)
{
    const auto& d = info.GetDescriptor<SpaceToDepthDescriptor>();
    const unsigned int b = d.m_BlockSize;
    const norviUtils::DataLayoutIndexed idx(d.m_DataLayout);
    const unsigned int h = idx.GetHeightIndex();
    const unsigned int w = idx.GetWidthIndex();
    const unsigned int c = idx.GetChannelsIndex();
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    // Depth index = (row-in-block * b + column-in-block) * shallowDepth + channel.
    const unsigned int shallowDepth = ToDepth ? inInfo.GetShape()[c] : outInfo.GetShape()[c];
    return MakeCoordinateMove(info, [=](const Coords& oc, Coords& ic) {
        if (ToDepth)
        {
            // With block 2 and a shallow depth of 3, output channel 7 has block position 2, which
            // is row 1, column 0 of the block, and comes from input channel 1.
            const unsigned int blockPos = oc[c] / shallowDepth;
            ic[c] = oc[c] % shallowDepth;
            ic[h] = oc[h] * b + blockPos / b;
            ic[w] = oc[w] * b + blockPos % b;
        }
        else
        {
            ic[h] = oc[h] / b;
            ic[w] = oc[w] / b;
            // The inverse of the case above: an odd row and even column with channel 1 read from
            // depth (1 * 2 + 0) * 3 + 1 = 7.
            ic[c] = ((oc[h] % b) * b + oc[w] % b) * shallowDepth + oc[c];
        }
        // There is no padding in these moves, so every output element has a source.
        return true;
    });
}

} // namespace

// The check and the create function of a registration must carry the same template argument;
// otherwise the shape would be verified for one direction and the elements moved in the other.
NORVI_REGISTER_KERNEL("CpuRef", SpaceToBatchNd, IsBlockSupported<true>, CreateBlockWorkload<true>);
NORVI_REGISTER_KERNEL("CpuRef", BatchToSpaceNd, IsBlockSupported<false>, CreateBlockWorkload<false>);
NORVI_REGISTER_KERNEL("CpuRef", SpaceToDepth, IsDepthSupported<true>, CreateDepthWorkload<true>);
NORVI_REGISTER_KERNEL("CpuRef", DepthToSpace, IsDepthSupported<false>, CreateDepthWorkload<false>);

} // namespace reference
} // namespace norvi
