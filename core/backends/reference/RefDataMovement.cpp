//
// Kinds that only move data: Constant, Reshape, Concat, Splitter, Permute, Transpose, Pad.
// Tensors of one type and quantization move as bytes (any type); tensors whose quantization differs are
// decoded to float, moved, and encoded to the output's quantization.
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

#include <norvi/utils/Permute.hpp>

#include <algorithm>
#include <cstring>
#include <functional>

namespace norvi
{
namespace reference
{

/// Copies a block of blockShape (row-major, elements of elementSize bytes) into a tensor of bigShape at origin;
/// with intoBig false the block is read out of the big tensor at origin instead.
void CopyBlock(const TensorShape& blockShape, const TensorShape& bigShape, const uint32_t* origin, bool intoBig,
               const unsigned char* src, unsigned char* dst, size_t elementSize)
{
    // Needs blocks and tensors of equal rank, one origin entry per dimension, and a block that
    // lies wholly inside the big tensor. The support checks of Concat, Splitter and Pad establish
    // this before a workload exists.
    const unsigned int rank = blockShape.GetNumDimensions();
    // A shape without dimensions holds no elements.
    if (rank == 0 || blockShape.GetNumElements64() == 0)
    {
        return;
    }
    const auto bigStrides = Strides(bigShape);
    // The last dimension is contiguous in both tensors, so a whole row moves with one memcpy.
    const uint64_t rowBytes = static_cast<uint64_t>(blockShape[rank - 1]) * elementSize;
    // The divisor cannot be zero: a last dimension of 0 makes the element count 0, which has
    // already returned.
    const uint64_t rows = blockShape.GetNumElements64() / blockShape[rank - 1];
    // Position of the current row within the block. The entry of the last dimension stays 0,
    // because a row always starts at the block's first column.
    std::array<uint32_t, MaxTensorDimensions> index{};
    for (uint64_t row = 0; row < rows; ++row)
    {
        uint64_t big = 0;
        for (unsigned int d = 0; d < rank; ++d)
        {
            // A 2x3 block at origin {1, 2} of a 4x5 tensor, whose strides are {5, 1}, has its rows
            // at elements 7 and 12. The sum is widened to 64 bits before it is multiplied.
            big += (static_cast<uint64_t>(origin[d]) + index[d]) * bigStrides[d];
        }
        // The block side is dense, so its offset is simply rows times row size. This one is in
        // bytes, while big counts elements.
        const uint64_t small = row * rowBytes;
        if (intoBig)
        {
            std::memcpy(dst + big * elementSize, src + small, rowBytes);
        }
        else
        {
            std::memcpy(dst + small, src + big * elementSize, rowBytes);
        }
        // Steps to the next row like an odometer: the first dimension that does not wrap ends the
        // carry. It starts at the second last dimension, since memcpy covers the last; for rank 1
        // there is one row and nothing to step.
        for (int d = static_cast<int>(rank) - 2; d >= 0; --d)
        {
            if (++index[d] < blockShape[d])
            {
                break;
            }
            index[d] = 0;
        }
    }
}

// Holds the leading padding only; the trailing amount follows from the two shapes.
struct PadParams
{
    TensorShape m_InputShape;
    TensorShape m_OutputShape;
    // Indexed by dimension; entries beyond the rank stay 0 and are not read.
    std::array<uint32_t, MaxTensorDimensions> m_Before{};
    PaddingMode m_Mode = PaddingMode::Constant;
};

/// padValue: one encoded element of the output type.
void Pad(const PadParams& p, const unsigned char* input, unsigned char* output, size_t elementSize,
         const unsigned char* padValue)
{
    const unsigned int rank = p.m_InputShape.GetNumDimensions();
    const uint64_t total = p.m_OutputShape.GetNumElements64();
    if (p.m_Mode == PaddingMode::Constant)
    {
        // Fills the whole output first and lays the input over it afterwards. In the reverse order
        // the fill would wipe out the copied data.
        for (uint64_t i = 0; i < total; ++i)
        {
            std::memcpy(output + i * elementSize, padValue, elementSize);
        }
        // An empty input copies nothing here and leaves an output made up of the pad value.
        CopyBlock(p.m_InputShape, p.m_OutputShape, p.m_Before.data(), true, input, output, elementSize);
        return;
    }
    // Reflect mirrors around the edge element (edge not repeated); Symmetric repeats the edge.
    const int64_t shift = p.m_Mode == PaddingMode::Reflect ? 0 : 1;
    const auto inStrides = Strides(p.m_InputShape);
    std::array<uint32_t, MaxTensorDimensions> index{};
    for (uint64_t i = 0; i < total; ++i)
    {
        uint64_t src = 0;
        for (unsigned int d = 0; d < rank; ++d)
        {
            const int64_t size = p.m_InputShape[d];
            // Output position relative to the input's first element: negative in the leading
            // padding, size or more in the trailing padding. It is signed because the subtraction
            // would wrap in unsigned arithmetic.
            int64_t j = static_cast<int64_t>(index[d]) - p.m_Before[d];
            if (j < 0)
            {
                // With j = -1, Reflect reads element 1 and Symmetric element 0.
                j = -j - shift;
            }
            else if (j >= size)
            {
                // With size 4 and j = 4, Reflect reads 8 - 4 - 2 = 2 and Symmetric reads 3.
                j = 2 * size - j - 2 + shift;
            }
            // One mirroring is enough to land inside the input, because IsPadSupported limits the
            // padding to size - 1 for Reflect and size for Symmetric.
            src += static_cast<uint64_t>(j) * inStrides[d];
        }
        std::memcpy(output + i * elementSize, input + src * elementSize, elementSize);
        // Advances through the output in row-major order. Unlike CopyBlock it starts at the last
        // dimension, since elements are copied one at a time here.
        for (int d = static_cast<int>(rank) - 1; d >= 0; --d)
        {
            if (++index[d] < p.m_OutputShape[d])
            {
                break;
            }
            index[d] = 0;
        }
    }
}

namespace
{

bool IsMovable(DataType type)
{
    return type != DataType::BFloat16 && GetDataTypeSize(type) != 0;
}

/// Whether every tensor matches the first output (byte moves), else whether all are float-computed.
bool CheckMovementTypes(const WorkloadInfo& info, std::string& reason, const std::vector<TensorInfo>& tensors)
{
    // The result is true for tensors that can move by one of the routes; which route is taken is
    // decided again when the MovementWorkload is built.
    if (!CheckTypes(info, reason, &IsMovable, "any type but BFloat16"))
    {
        return false;
    }
    const TensorInfo& reference = info.m_OutputInfos[0];
    bool match = true;
    bool floats = true;
    for (const TensorInfo& t : tensors)
    {
        // Asked in both directions, so the answer does not hinge on which tensor is the one asked.
        match &= t.IsTypeSpaceMatch(reference) && reference.IsTypeSpaceMatch(t);
        // A tensor with several quantization scales can move only as bytes, between tensors that
        // match; it rules out the float route for the whole workload.
        floats &= IsFloatComputed(t.GetDataType()) && !t.HasMultipleQuantizationScales();
    }
    if (!match && !floats)
    {
        return Refuse(info, reason, std::string("tensors of different types cannot be moved (output is ") +
                                        GetDataTypeName(reference.GetDataType()) + ")");
    }
    return true;
}

// Inputs first, then outputs. The outputs are included because a Splitter can have several, and
// they too must match the first one.
std::vector<TensorInfo> AllTensors(const WorkloadInfo& info)
{
    std::vector<TensorInfo> all = info.m_InputInfos;
    all.insert(all.end(), info.m_OutputInfos.begin(), info.m_OutputInfos.end());
    return all;
}

// Must use the same two-way test as CheckMovementTypes, so that a workload accepted as matching is
// also moved as raw bytes.
bool BytesMatch(const WorkloadInfo& info)
{
    const TensorInfo& reference = info.m_OutputInfos[0];
    for (const TensorInfo& t : AllTensors(info))
    {
        if (!t.IsTypeSpaceMatch(reference) || !reference.IsTypeSpaceMatch(t))
        {
            return false;
        }
    }
    return true;
}

/// Every slot integer-quantized per tensor in one element size, and the outputs in one quantization.
bool MovesInIntegers(const WorkloadInfo& info)
{
    const TensorInfo& out = info.m_OutputInfos[0];
    for (const TensorInfo& t : AllTensors(info))
    {
        // A single element size is handed to the move for all slots, so a mix of 8-bit and 16-bit
        // tensors cannot take this route.
        if (!QuantizedMove::Applies(t, out) || GetDataTypeSize(t.GetDataType()) != GetDataTypeSize(out.GetDataType()))
        {
            return false;
        }
    }
    // An input is rescaled once, towards the first output. Another output in a different
    // quantization would receive values encoded for the wrong scale.
    return std::all_of(info.m_OutputInfos.begin(), info.m_OutputInfos.end(),
                       [&](const TensorInfo& t) { return SameQuantization(t, out); });
}

/// Runs a move over raw bytes, over bytes rescaled in integers when integer quantizations differ, or over float
/// copies otherwise.
class MovementWorkload : public IWorkload
{
public:
    using Move = std::function<void(const std::vector<const void*>&, const std::vector<void*>&, size_t)>;

    // Picks the route once, in order of preference: raw bytes, integer rescale, float. Buffers and
    // pointer lists are sized here too, so Execute only fills them in.
    MovementWorkload(const WorkloadInfo& info, Move move) : m_Move(std::move(move)), m_Bytes(BytesMatch(info))
    {
        // In the float route the move sees decoded copies, so an element is a float there whatever
        // the slot types are.
        m_ElementSize = m_Bytes ? GetDataTypeSize(info.m_OutputInfos[0].GetDataType()) : sizeof(float);
        if (!m_Bytes && MovesInIntegers(info))
        {
            // Inputs of another quantization are rescaled into the output's first, then moved as bytes.
            m_Bytes = true;
            // Replaces the float size set above, since this route moves elements in their stored
            // type.
            m_ElementSize = GetDataTypeSize(info.m_OutputInfos[0].GetDataType());
            m_InPointers.resize(info.m_InputInfos.size());
            for (const TensorInfo& in : info.m_InputInfos)
            {
                // An input already in the output's quantization gets an empty buffer, and Execute
                // takes that as the sign to use the caller's data directly. It still gets an entry
                // in both lists, which keeps their indices in step with the inputs.
                const bool same = SameQuantization(in, info.m_OutputInfos[0]);
                m_Rescales.emplace_back(in, info.m_OutputInfos[0], info.m_Type == LayerType::Concat);
                m_Rescaled.emplace_back(same ? 0 : NumElements(in) * m_ElementSize);
            }
        }
        else if (!m_Bytes)
        {
            // Recorded for DecodesToFloat, since info is not kept after construction.
            m_Decodes = DecodesQuantized(info);
            for (size_t i = 0; i < info.m_InputInfos.size(); ++i)
            {
                m_Inputs.push_back(FloatInputOf(info, i));
            }
            for (const TensorInfo& t : info.m_OutputInfos)
            {
                m_Outputs.emplace_back(t);
            }
            m_InPointers.resize(m_Inputs.size());
            m_OutPointers.resize(m_Outputs.size());
        }
    }

    /// Float copies of quantized data: slots of other quantizations that the integer rescale does not cover.
    bool DecodesToFloat() const override { return !m_Bytes && !m_Inputs.empty() && m_Decodes; }

    // Expects the pointers in slot order, as many as the workload was built with, because the
    // per-slot lists are indexed alongside them.
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        // m_Bytes is also true for plain byte moves; a filled m_Rescales is what marks the integer
        // route.
        if (m_Bytes && !m_Rescales.empty())
        {
            for (size_t i = 0; i < inputs.size(); ++i)
            {
                m_InPointers[i] = inputs[i];
                if (!m_Rescaled[i].empty())
                {
                    // The buffer is counted in bytes and Apply is given elements, hence the
                    // division: 12 bytes of a 2-byte type are 6 elements.
                    m_Rescales[i].Apply(inputs[i], m_Rescaled[i].data(), m_Rescaled[i].size() / m_ElementSize);
                    m_InPointers[i] = m_Rescaled[i].data();
                }
            }
            // The outputs are written directly, as the inputs are by now in their encoding.
            m_Move(m_InPointers, outputs, m_ElementSize);
            return;
        }
        if (m_Bytes)
        {
            m_Move(inputs, outputs, m_ElementSize);
            return;
        }
        for (size_t i = 0; i < m_Inputs.size(); ++i)
        {
            m_InPointers[i] = m_Inputs[i].Get(inputs[i]);
        }
        // The output pointers have to be gathered before the move, which writes through them.
        for (size_t i = 0; i < m_Outputs.size(); ++i)
        {
            m_OutPointers[i] = m_Outputs[i].Get(outputs[i]);
        }
        m_Move(m_InPointers, m_OutPointers, m_ElementSize);
        // Finishing comes after the move, when the float results stand in the buffers that Get
        // handed out.
        for (size_t i = 0; i < m_Outputs.size(); ++i)
        {
            m_Outputs[i].Finish(outputs[i]);
        }
    }

private:
    // The kind's own copying, written without knowledge of types: it gets pointers and an element
    // size and must not interpret the values.
    Move m_Move;
    // True for the raw and the rescaled route alike; false means the move works on floats.
    bool m_Bytes;
    size_t m_ElementSize = 1;
    std::vector<FloatInput> m_Inputs;
    std::vector<FloatOutput> m_Outputs;
    bool m_Decodes = false;
    // Filled only in the integer route, with one entry per input.
    std::vector<QuantizedMove> m_Rescales;
    // One buffer per input, empty where the input needs no rescaling.
    std::vector<std::vector<uint8_t>> m_Rescaled;
    // Scratch lists rewritten during Execute in the rescaled and float routes, so two runs of one
    // workload must not overlap.
    std::vector<const void*> m_InPointers;
    std::vector<void*> m_OutPointers;
};

// Constant ------------------------------------------------------------------------------------------------------

bool IsConstantSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 0, 0, 1) || !CheckConstants(info, reason, 1))
    {
        return false;
    }
    // A constant is not an input slot, so it is passed by itself; CheckMovementTypes compares it
    // with the output.
    std::vector<TensorInfo> tensors{info.m_Constants[0].GetInfo()};
    if (!CheckMovementTypes(info, reason, tensors))
    {
        return false;
    }
    return CheckElementCount(info, reason, info.m_OutputInfos[0], info.m_Constants[0].GetShape().GetNumElements64(),
                             "output");
}

IWorkloadPtr CreateConstant(const WorkloadInfo& info)
{
    // Keep a copy in the output's encoding, written out on every run.
    const TensorInfo& outInfo = info.m_OutputInfos[0];
    const ConstTensor& constant = info.m_Constants[0];
    std::vector<unsigned char> bytes(outInfo.GetNumBytes());
    TensorInfo constantInfo = constant.GetInfo();
    // With equal encodings the stored bytes are taken as they are, which works for types that have
    // no float form and loses no precision.
    if (constantInfo.IsTypeSpaceMatch(outInfo) && outInfo.IsTypeSpaceMatch(constantInfo))
    {
        // An empty vector may return a null pointer, which memcpy must not be given even for a
        // length of 0.
        if (!bytes.empty())
        {
            std::memcpy(bytes.data(), constant.GetMemoryArea(), bytes.size());
        }
    }
    else
    {
        // The conversion is paid for once, at creation; a run is then a plain copy.
        std::vector<float> values = DecodeConstant(constant);
        TensorCodec(outInfo).Encode(values.data(), bytes.data());
    }
    // The closure owns the bytes, so runs do not depend on the memory behind the constant.
    return MakeWorkload(
        [bytes = std::move(bytes)](const std::vector<const void*>&, const std::vector<void*>& outputs) {
            if (!bytes.empty())
            {
                std::memcpy(outputs[0], bytes.data(), bytes.size());
            }
        });
}

// Reshape -------------------------------------------------------------------------------------------------------

bool IsReshapeSupported(const WorkloadInfo& info, std::string& reason)
{
    // The slot check has to come first: the calls after it read input 0 and output 0, and && stops
    // before them if a slot is lacking.
    return CheckSlots(info, reason, 1, 1, 1) && CheckMovementTypes(info, reason, AllTensors(info)) &&
           CheckElementCount(info, reason, info.m_OutputInfos[0], info.m_InputInfos[0].GetShape().GetNumElements64(),
                             "output");
}

IWorkloadPtr CreateReshape(const WorkloadInfo& info)
{
    const uint64_t count = info.m_InputInfos[0].GetShape().GetNumElements64();
    return IWorkloadPtr(new MovementWorkload(
        info, [count](const std::vector<const void*>& in, const std::vector<void*>& out, size_t size) {
            if (count != 0)
            {
                // Reshaping keeps the row-major order, so [2, 6] to [3, 4] is one copy of 12
                // elements. The element size comes from the route that MovementWorkload chose.
                std::memcpy(out[0], in[0], count * size);
            }
        }));
}

// Concat and Splitter -------------------------------------------------------------------------------------------

bool BlockFits(const TensorShape& block, const uint32_t* origin, const TensorShape& big)
{
    // Comes first because the loop below indexes both shapes and the origin by the block's
    // dimensions.
    if (block.GetNumDimensions() != big.GetNumDimensions())
    {
        return false;
    }
    for (unsigned int d = 0; d < block.GetNumDimensions(); ++d)
    {
        // Added in 64 bits, since a large origin plus the size could wrap in 32 bits and seem to
        // fit.
        if (static_cast<uint64_t>(origin[d]) + block[d] > big[d])
        {
            return false;
        }
    }
    return true;
}

bool IsConcatSupported(const WorkloadInfo& info, std::string& reason)
{
    const auto& desc = info.GetDescriptor<OriginsDescriptor>();
    if (!CheckSlots(info, reason, 1, AnySlotCount, 1) || !CheckMovementTypes(info, reason, AllTensors(info)))
    {
        return false;
    }
    const TensorShape& out = info.m_OutputInfos[0].GetShape();
    // View v belongs to input v and its origin has one entry per output dimension, so both counts
    // must agree before the loop below indexes by them.
    if (desc.GetNumViews() != info.m_InputInfos.size() || desc.GetNumDimensions() != out.GetNumDimensions())
    {
        return Refuse(info, reason, std::to_string(desc.GetNumViews()) + " views of " +
                                        std::to_string(desc.GetNumDimensions()) + " dimensions for " +
                                        std::to_string(info.m_InputInfos.size()) + " inputs and an output of rank " +
                                        std::to_string(out.GetNumDimensions()));
    }
    uint64_t covered = 0;
    for (uint32_t v = 0; v < desc.GetNumViews(); ++v)
    {
        if (!BlockFits(info.m_InputInfos[v].GetShape(), desc.GetViewOrigin(v), out))
        {
            return Refuse(info, reason, "input " + std::to_string(v) + " of shape " +
                                            ShapeText(info.m_InputInfos[v].GetShape()) +
                                            " does not fit the output " + ShapeText(out) + " at its origin");
        }
        covered += info.m_InputInfos[v].GetShape().GetNumElements64();
    }
    // Fewer elements than the output holds would leave part of it unwritten. Two 2x3 inputs bring
    // 12 elements, which suits a 4x3 output.
    if (covered != out.GetNumElements64())
    {
        return Refuse(info, reason, "the inputs hold " + std::to_string(covered) + " elements for an output of " +
                                        std::to_string(out.GetNumElements64()));
    }
    return true;
}

IWorkloadPtr CreateConcat(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<OriginsDescriptor>();
    std::vector<TensorShape> shapes;
    std::vector<std::vector<uint32_t>> origins;
    for (uint32_t v = 0; v < desc.GetNumViews(); ++v)
    {
        shapes.push_back(info.m_InputInfos[v].GetShape());
        // Copies the origin out of the descriptor as the range from its first entry to one past
        // its last, so the workload does not point into the descriptor later.
        origins.emplace_back(desc.GetViewOrigin(v), desc.GetViewOrigin(v) + desc.GetNumDimensions());
    }
    const TensorShape outShape = info.m_OutputInfos[0].GetShape();
    return IWorkloadPtr(new MovementWorkload(
        info, [shapes, origins, outShape](const std::vector<const void*>& in, const std::vector<void*>& out,
                                          size_t size) {
            // Inputs are laid down in view order, each at its own origin, with the output as the
            // big tensor.
            for (size_t v = 0; v < shapes.size(); ++v)
            {
                CopyBlock(shapes[v], outShape, origins[v].data(), true, static_cast<const unsigned char*>(in[v]),
                          static_cast<unsigned char*>(out[0]), size);
            }
        }));
}

bool IsSplitterSupported(const WorkloadInfo& info, std::string& reason)
{
    const auto& desc = info.GetDescriptor<ViewsDescriptor>();
    // Tested on its own because CheckSlots below is asked for just as many outputs as there are,
    // and CheckMovementTypes reads output 0.
    if (info.m_OutputInfos.empty())
    {
        return Refuse(info, reason, "no outputs");
    }
    if (!CheckSlots(info, reason, 1, 1, info.m_OutputInfos.size()) || !CheckMovementTypes(info, reason, AllTensors(info)))
    {
        return false;
    }
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    if (desc.GetNumViews() != info.m_OutputInfos.size() || desc.GetNumDimensions() != in.GetNumDimensions())
    {
        return Refuse(info, reason, std::to_string(desc.GetNumViews()) + " views of " +
                                        std::to_string(desc.GetNumDimensions()) + " dimensions for " +
                                        std::to_string(info.m_OutputInfos.size()) + " outputs and an input of rank " +
                                        std::to_string(in.GetNumDimensions()));
    }
    for (uint32_t v = 0; v < desc.GetNumViews(); ++v)
    {
        // The block comes from the sizes in the descriptor, not from the output's shape. The
        // output must only hold as many elements, so a view of [1, 4] may go to an output of [4].
        const TensorShape view(desc.GetNumDimensions(), desc.GetViewSizes(v));
        if (!BlockFits(view, desc.GetViewOrigin(v), in))
        {
            return Refuse(info, reason, "view " + std::to_string(v) + " of sizes " + ShapeText(view) +
                                            " does not fit the input " + ShapeText(in) + " at its origin");
        }
        if (!CheckElementCount(info, reason, info.m_OutputInfos[v], view.GetNumElements64(), "output"))
        {
            return false;
        }
    }
    return true;
}

// The mirror image of CreateConcat: the blocks are the views and the big tensor is the input.
// Shapes and origins are copied into the closure in view order, which is also the order of the
// outputs.
IWorkloadPtr CreateSplitter(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<ViewsDescriptor>();
    std::vector<TensorShape> shapes;
    std::vector<std::vector<uint32_t>> origins;
    for (uint32_t v = 0; v < desc.GetNumViews(); ++v)
    {
        shapes.emplace_back(desc.GetNumDimensions(), desc.GetViewSizes(v));
        origins.emplace_back(desc.GetViewOrigin(v), desc.GetViewOrigin(v) + desc.GetNumDimensions());
    }
    const TensorShape inShape = info.m_InputInfos[0].GetShape();
    return IWorkloadPtr(new MovementWorkload(
        info, [shapes, origins, inShape](const std::vector<const void*>& in, const std::vector<void*>& out,
                                         size_t size) {
            for (size_t v = 0; v < shapes.size(); ++v)
            {
                // With intoBig false, CopyBlock reads the view out of the input and writes it
                // densely to output v.
                CopyBlock(shapes[v], inShape, origins[v].data(), false, static_cast<const unsigned char*>(in[0]),
                          static_cast<unsigned char*>(out[v]), size);
            }
        }));
}

// Permute and Transpose -----------------------------------------------------------------------------------------

template <typename Descriptor, bool IsTranspose>
bool IsPermutationSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckMovementTypes(info, reason, AllTensors(info)))
    {
        return false;
    }
    const PermutationVector& mappings = info.GetDescriptor<Descriptor>().m_Permutation;
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    // Settled before the expected shape is worked out, since that needs one mapping entry per
    // input dimension.
    if (mappings.GetSize() != in.GetNumDimensions())
    {
        return Refuse(info, reason, "a permutation of " + std::to_string(mappings.GetSize()) +
                                        " entries for an input of rank " + std::to_string(in.GetNumDimensions()));
    }
    // The kinds differ in which helper applies the mappings, and it has to be the counterpart of
    // the one that moves the data in CreatePermute or CreateTranspose.
    const TensorShape expected = IsTranspose ? norviUtils::TransposeTensorShape(in, mappings)
                                             : norviUtils::Permuted(in, mappings);
    if (expected != info.m_OutputInfos[0].GetShape())
    {
        return Refuse(info, reason, "output shape " + ShapeText(info.m_OutputInfos[0].GetShape()) + " should be " +
                                        ShapeText(expected));
    }
    return true;
}

IWorkloadPtr CreatePermute(const WorkloadInfo& info)
{
    const PermutationVector mappings = info.GetDescriptor<PermuteDescriptor>().m_Permutation;
    const TensorShape outShape = info.m_OutputInfos[0].GetShape();
    return IWorkloadPtr(new MovementWorkload(
        info, [mappings, outShape](const std::vector<const void*>& in, const std::vector<void*>& out, size_t size) {
            // Driven by the output shape, whereas CreateTranspose passes the input shape to its
            // helper. The two calls are not interchangeable.
            norviUtils::Permute(outShape, mappings, in[0], out[0], size);
        }));
}

IWorkloadPtr CreateTranspose(const WorkloadInfo& info)
{
    const PermutationVector mappings = info.GetDescriptor<TransposeDescriptor>().m_Permutation;
    const TensorShape inShape = info.m_InputInfos[0].GetShape();
    return IWorkloadPtr(new MovementWorkload(
        info, [mappings, inShape](const std::vector<const void*>& in, const std::vector<void*>& out, size_t size) {
            norviUtils::Transpose(inShape, mappings, in[0], out[0], size);
        }));
}

// Pad -----------------------------------------------------------------------------------------------------------

bool IsPadSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckMovementTypes(info, reason, AllTensors(info)))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<PadDescriptor>();
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    const TensorShape& out = info.m_OutputInfos[0].GetShape();
    if (desc.m_PadList.size() != in.GetNumDimensions() || out.GetNumDimensions() != in.GetNumDimensions())
    {
        return Refuse(info, reason, std::to_string(desc.m_PadList.size()) + " pad pairs for an input of rank " +
                                        std::to_string(in.GetNumDimensions()));
    }
    for (unsigned int d = 0; d < in.GetNumDimensions(); ++d)
    {
        const auto& pad = desc.m_PadList[d];
        // Summed in 64 bits so that large pads cannot wrap. A size of 3 with pads 1 and 2 needs an
        // output of 6.
        if (static_cast<uint64_t>(in[d]) + pad.first + pad.second != out[d])
        {
            return Refuse(info, reason, "output shape " + ShapeText(out) + " does not match the padding of dimension " +
                                            std::to_string(d));
        }
        if (desc.m_PaddingMode != PaddingMode::Constant)
        {
            // Reflect mirrors without the edge, so it may pad at most size - 1; Symmetric at most size.
            const uint64_t limit = desc.m_PaddingMode == PaddingMode::Reflect ? (in[d] ? in[d] - 1 : 0) : in[d];
            if (pad.first > limit || pad.second > limit)
            {
                return Refuse(info, reason, "padding of " + std::to_string(std::max(pad.first, pad.second)) +
                                                " on dimension " + std::to_string(d) + " of size " +
                                                std::to_string(in[d]) + " is too large for mirror padding");
            }
        }
    }
    // Pad treats a mode that is neither Constant nor Reflect as Symmetric, so unknown values have
    // to be stopped here.
    if (desc.m_PaddingMode != PaddingMode::Constant && desc.m_PaddingMode != PaddingMode::Reflect &&
        desc.m_PaddingMode != PaddingMode::Symmetric)
    {
        return Refuse(info, reason, "unknown padding mode");
    }
    return true;
}

IWorkloadPtr CreatePad(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<PadDescriptor>();
    PadParams p;
    p.m_InputShape = info.m_InputInfos[0].GetShape();
    p.m_OutputShape = info.m_OutputInfos[0].GetShape();
    p.m_Mode = desc.m_PaddingMode;
    for (size_t d = 0; d < desc.m_PadList.size(); ++d)
    {
        p.m_Before[d] = desc.m_PadList[d].first;
    }
    // The pad value is a real value: encoded in the output's type for byte moves, kept as float otherwise.
    std::vector<unsigned char> padValue(8, 0);
    const TensorInfo& outInfo = info.m_OutputInfos[0];
    if (BytesMatch(info))
    {
        TensorInfo one(TensorShape({1}), outInfo.GetDataType(), outInfo.GetQuantizationScale(),
                       outInfo.GetQuantizationOffset());
        if (outInfo.GetDataType() == DataType::Signed32)
        {
            one.SetQuantizationScale(0.0f);
        }
        TensorCodec(one).Encode(&desc.m_PadValue, padValue.data());
    }
    else
    {
        std::memcpy(padValue.data(), &desc.m_PadValue, sizeof(float));
    }
    return IWorkloadPtr(new MovementWorkload(
        info, [p, padValue](const std::vector<const void*>& in, const std::vector<void*>& out, size_t size) {
            Pad(p, static_cast<const unsigned char*>(in[0]), static_cast<unsigned char*>(out[0]), size,
                padValue.data());
        }));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Constant, IsConstantSupported, CreateConstant);
NORVI_REGISTER_KERNEL("CpuRef", Reshape, IsReshapeSupported, CreateReshape);
NORVI_REGISTER_KERNEL("CpuRef", Concat, IsConcatSupported, CreateConcat);
NORVI_REGISTER_KERNEL("CpuRef", Splitter, IsSplitterSupported, CreateSplitter);
// The second template argument selects the shape rule and must agree with the factory registered
// beside it.
NORVI_REGISTER_KERNEL("CpuRef", Permute, (IsPermutationSupported<PermuteDescriptor, false>), CreatePermute);
NORVI_REGISTER_KERNEL("CpuRef", Transpose, (IsPermutationSupported<TransposeDescriptor, true>), CreateTranspose);
NORVI_REGISTER_KERNEL("CpuRef", Pad, IsPadSupported, CreatePad);

} // namespace reference
} // namespace norvi
