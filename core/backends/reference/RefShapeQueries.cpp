//
// CpuRef Rank, Shape and Fill: kinds whose result is a shape or is made from one.
//
#include "RefWorkloadUtils.hpp"

namespace norvi
{
namespace reference
{
namespace
{

// Each value is narrowed to T without a range check; dst must have room for values.size()
// elements.
template <typename T>
void WriteIntegers(const std::vector<int64_t>& values, void* dst)
{
    auto* out = static_cast<T*>(dst);
    for (size_t i = 0; i < values.size(); ++i)
    {
        out[i] = static_cast<T>(values[i]);
    }
}

/// Integers known at configure time, written as Signed32 or Signed64.
IWorkloadPtr ConstantIntegers(const std::vector<int64_t>& values, DataType type)
{
    // The values are captured by copy, so the workload does not depend on the WorkloadInfo it was
    // made from. The inputs are ignored at run time. Any type other than Signed64 is written as
    // 32-bit, so CheckIntegerOutput must have accepted the output first.
    return MakeWorkload([=](const std::vector<const void*>&, const std::vector<void*>& out) {
        type == DataType::Signed64 ? WriteIntegers<int64_t>(values, out[0]) : WriteIntegers<int32_t>(values, out[0]);
    });
}

// Shared by Rank and Shape. The count matters because WriteIntegers writes as many elements as it
// has values, without looking at the size of the output.
bool CheckIntegerOutput(const WorkloadInfo& info, std::string& reason, uint64_t count)
{
    const TensorInfo& out = info.m_OutputInfos[0];
    if (!IsIntegerType(out.GetDataType()))
    {
        return Refuse(info, reason, "output must be Signed32 or Signed64, is " + TypeText(out.GetDataType()));
    }
    if (NumElements(out) != count)
    {
        return Refuse(info, reason, "output must hold " + std::to_string(count) + " element(s), holds " +
                                        std::to_string(NumElements(out)));
    }
    return true;
}

bool IsRankSupported(const WorkloadInfo& info, std::string& reason)
{
    return CheckReadableSlots(info, reason, 1, 1) && CheckIntegerOutput(info, reason, 1);
}

// Only the number of dimensions is used, never the elements: a 2x3x4 input yields the single value
// 3.
IWorkloadPtr CreateRank(const WorkloadInfo& info)
{
    return ConstantIntegers({info.m_InputInfos[0].GetNumDimensions()}, info.m_OutputInfos[0].GetDataType());
}

bool IsShapeSupported(const WorkloadInfo& info, std::string& reason)
{
    // One output element per input dimension. An input of rank 0 therefore needs an output with no
    // elements.
    return CheckReadableSlots(info, reason, 1, 1) &&
           CheckIntegerOutput(info, reason, info.m_InputInfos[0].GetNumDimensions());
}

// A 2x3x4 input yields 2, 3, 4. The sizes are widened to 64 bits here and narrowed again only if
// the output is Signed32.
IWorkloadPtr CreateShape(const WorkloadInfo& info)
{
    const auto dims = info.m_InputInfos[0].GetShape().AsVector();
    return ConstantIntegers(std::vector<int64_t>(dims.begin(), dims.end()), info.m_OutputInfos[0].GetDataType());
}

bool IsFillSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 1, 1))
    {
        return false;
    }
    const TensorInfo& dims = info.m_InputInfos[0];
    const TensorInfo& out = info.m_OutputInfos[0];
    if (!IsIntegerType(dims.GetDataType()))
    {
        return Refuse(info, reason, "the shape input must be Signed32 or Signed64, is " + TypeText(dims.GetDataType()));
    }
    // Only the number of sizes can be checked at this point; their values arrive with the input
    // data and are compared when the workload runs.
    if (NumElements(dims) != out.GetNumDimensions())
    {
        return Refuse(info, reason, "the shape input holds " + std::to_string(NumElements(dims)) +
                                        " sizes for an output of " + std::to_string(out.GetNumDimensions()) +
                                        " dimensions");
    }
    if (!IsFloatComputed(out.GetDataType()) && !IsIntegerType(out.GetDataType()))
    {
        return Refuse(info, reason, "output type " + TypeText(out.GetDataType()) + " is not supported");
    }
    return true;
}

IWorkloadPtr CreateFill(const WorkloadInfo& info)
{
    // Copied by value, since the workload keeps these after the WorkloadInfo reference has gone.
    const TensorInfo dimsInfo = info.m_InputInfos[0];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    const std::string name = KindName(info);
    // The value encoded once; the fill repeats its bytes.
    const float value = info.GetDescriptor<FillDescriptor>().m_Value;
    const uint64_t count = NumElements(outInfo);
    const size_t elementSize = GetDataTypeSize(outInfo.GetDataType());
    // Holds the whole encoded output, not one element, so the workload keeps as many bytes as the
    // output tensor and each run is a single copy.
    std::vector<uint8_t> pattern(static_cast<size_t>(count) * elementSize);
    const std::vector<float> values(static_cast<size_t>(count), value);
    // With no elements there is nothing to encode, and the vectors' data pointers may be null.
    if (count > 0)
    {
        EncodeTensor(outInfo, values.data(), pattern.data(), count);
    }
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) {
        // The shape input is data: it must name the shape the output was planned with.
        const TensorShape& shape = outInfo.GetShape();
        for (unsigned int i = 0; i < shape.GetNumDimensions(); ++i)
        {
            // Both widths are read into a signed 64-bit value, so a negative size stays negative
            // and fails the comparison instead of wrapping to a large one. An output of 2x3
            // accepts only the sizes 2 and 3, in that order.
            const int64_t size = dimsInfo.GetDataType() == DataType::Signed64 ? static_cast<const int64_t*>(in[0])[i]
                                                                               : static_cast<const int32_t*>(in[0])[i];
            if (size != static_cast<int64_t>(shape[i]))
            {
                // Thrown before anything is written, so a mismatch leaves the output buffer as it
                // was.
                throw InvalidArgumentException(name + ": shape input gives size " + std::to_string(size) +
                                               " for dimension " + std::to_string(i) + ", the output has " +
                                               std::to_string(shape[i]));
            }
        }
        std::memcpy(out[0], pattern.data(), pattern.size());
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Rank, IsRankSupported, CreateRank);
NORVI_REGISTER_KERNEL("CpuRef", Shape, IsShapeSupported, CreateShape);
NORVI_REGISTER_KERNEL("CpuRef", Fill, IsFillSupported, CreateFill);

} // namespace reference
} // namespace norvi
