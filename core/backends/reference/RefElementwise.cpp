//
// CpuRef elementwise kernels: Comparison, LogicalBinary, ElementwiseUnary, Floor, Pow, Prelu.
// Float, Float16 and quantized elements are computed in float; Signed32 and Signed64 natively.
//
#include "RefWorkloadUtils.hpp"

#include <functional>

namespace norvi
{
namespace reference
{
namespace
{

/// Integer-like elements read as 64-bit values.
int64_t ReadInteger(DataType type, const void* data, uint64_t index)
{
    // Widening to 64 bits lets a Signed32 tensor be compared with a Signed64 one without loss. A
    // Boolean is normalized to 0 or 1, so stored bytes 1 and 2 count as equal.
    switch (type)
    {
        case DataType::Signed32: return static_cast<const int32_t*>(data)[index];
        case DataType::Signed64: return static_cast<const int64_t*>(data)[index];
        case DataType::Boolean: return static_cast<const uint8_t*>(data)[index] != 0 ? 1 : 0;
        default: return 0;
    }
}

// Boolean is grouped with the integers because ReadInteger gives all of them a common 64-bit form.
bool IsIntegerLike(DataType type)
{
    return IsIntegerType(type) || type == DataType::Boolean;
}

// --- Comparison -----------------------------------------------------------------------------------------------

template <typename T>
bool Compare(ComparisonOperation op, T a, T b)
{
    // Instantiated for int64_t and float. For floats the usual NaN rules apply: with a NaN operand
    // NotEqual is true and the other operations are false.
    switch (op)
    {
        case ComparisonOperation::Equal: return a == b;
        case ComparisonOperation::Greater: return a > b;
        case ComparisonOperation::GreaterOrEqual: return a >= b;
        case ComparisonOperation::Less: return a < b;
        case ComparisonOperation::LessOrEqual: return a <= b;
        case ComparisonOperation::NotEqual: return a != b;
        default: return false;
    }
}

// Accepts two inputs of the same family, float-computed or integer-like, though not necessarily of
// the same type. CreateComparison depends on this, as it picks its path from the first input
// alone.
bool IsComparisonSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 2, 1))
    {
        return false;
    }
    const auto op = info.GetDescriptor<ComparisonDescriptor>().m_Operation;
    // The name lookup doubles as the range check, so an operation value without a name is refused
    // here rather than reaching the default case of Compare, which would yield false for each
    // element.
    if (std::string(GetComparisonOperationName(op)) == "Unknown")
    {
        return Refuse(info, reason, "unknown comparison operation " + std::to_string(static_cast<int>(op)));
    }
    const DataType a = info.m_InputInfos[0].GetDataType();
    const DataType b = info.m_InputInfos[1].GetDataType();
    const bool bothFloat = IsFloatComputed(a) && IsFloatComputed(b);
    const bool bothInteger = IsIntegerLike(a) && IsIntegerLike(b);
    if (!bothFloat && !bothInteger)
    {
        return Refuse(info, reason, "inputs of types " + TypeText(a) + " and " + TypeText(b) +
                                        " are not supported (both float, Float16 or quantized, or both "
                                        "Signed32, Signed64 or Boolean)");
    }
    if (info.m_OutputInfos[0].GetDataType() != DataType::Boolean)
    {
        return Refuse(info, reason, "output must be Boolean, is " + TypeText(info.m_OutputInfos[0].GetDataType()));
    }
    // Only the verdict matters here; the strides are thrown away and computed again by
    // CreateComparison.
    std::array<BroadcastStrides, 2> strides;
    return CheckBroadcast(info, reason, strides);
}

// Builds one workload with two paths, integer or float, chosen at creation. Both write a byte of 0
// or 1 per output element.
IWorkloadPtr CreateComparison(const WorkloadInfo& info)
{
    const auto op = info.GetDescriptor<ComparisonDescriptor>().m_Operation;
    const TensorInfo a = info.m_InputInfos[0];
    const TensorInfo b = info.m_InputInfos[1];
    const TensorShape outShape = info.m_OutputInfos[0].GetShape();
    std::array<BroadcastStrides, 2> strides;
    MakeBroadcastStrides(a.GetShape(), outShape, strides[0]);
    MakeBroadcastStrides(b.GetShape(), outShape, strides[1]);
    // Looking at input a is enough, because the support check refuses a mix of integer-like and
    // float-computed inputs.
    const bool integer = IsIntegerLike(a.GetDataType());
    // Integer inputs are read as they are; the float views are only made for the others.
    FloatInput floatA = integer ? FloatInput() : FloatInputOf(info, 0);
    FloatInput floatB = integer ? FloatInput() : FloatInputOf(info, 1);
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        auto* dst = static_cast<uint8_t*>(out[0]);
        if (integer)
        {
            // o is the output index and off holds the matching element index in each input. For
            // shapes [2, 3] and [1, 3], output element 4 (row 1, column 1) reads element 4 of the
            // first and element 1 of the second.
            ForEachBroadcast(outShape, strides, [&](uint64_t o, const std::array<uint64_t, 2>& off) {
                dst[o] = Compare(op, ReadInteger(a.GetDataType(), in[0], off[0]),
                                 ReadInteger(b.GetDataType(), in[1], off[1]))
                             ? 1
                             : 0;
            });
            return;
        }
        const float* x = floatA.Get(in[0]);
        const float* y = floatB.Get(in[1]);
        ForEachBroadcast(outShape, strides, [&](uint64_t o, const std::array<uint64_t, 2>& off) {
            dst[o] = Compare(op, x[off[0]], y[off[1]]) ? 1 : 0;
        });
    });
}

// --- LogicalBinary --------------------------------------------------------------------------------------------

bool IsLogicalBinarySupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReadableSlots(info, reason, 2, 1))
    {
        return false;
    }
    // Both known operations are listed explicitly because CreateLogicalBinary only tests for
    // LogicalAnd and would treat any other value as LogicalOr.
    const auto op = info.GetDescriptor<LogicalBinaryDescriptor>().m_Operation;
    if (op != LogicalBinaryOperation::LogicalAnd && op != LogicalBinaryOperation::LogicalOr)
    {
        return Refuse(info, reason, "unknown logical operation " + std::to_string(static_cast<int>(op)));
    }
    for (const TensorInfo* t : {&info.m_InputInfos[0], &info.m_InputInfos[1], &info.m_OutputInfos[0]})
    {
        if (t->GetDataType() != DataType::Boolean)
        {
            return Refuse(info, reason, "every input and output must be Boolean, found " + TypeText(t->GetDataType()));
        }
    }
    std::array<BroadcastStrides, 2> strides;
    return CheckBroadcast(info, reason, strides);
}

// Relies on IsLogicalBinarySupported having required Boolean tensors throughout, since the run
// reads and writes plain bytes without a type switch.
IWorkloadPtr CreateLogicalBinary(const WorkloadInfo& info)
{
    const bool isAnd = info.GetDescriptor<LogicalBinaryDescriptor>().m_Operation == LogicalBinaryOperation::LogicalAnd;
    const TensorShape outShape = info.m_OutputInfos[0].GetShape();
    std::array<BroadcastStrides, 2> strides;
    MakeBroadcastStrides(info.m_InputInfos[0].GetShape(), outShape, strides[0]);
    MakeBroadcastStrides(info.m_InputInfos[1].GetShape(), outShape, strides[1]);
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) {
        const auto* x = static_cast<const uint8_t*>(in[0]);
        const auto* y = static_cast<const uint8_t*>(in[1]);
        auto* dst = static_cast<uint8_t*>(out[0]);
        ForEachBroadcast(outShape, strides, [&](uint64_t o, const std::array<uint64_t, 2>& off) {
            // Comparing with 0 first makes any nonzero byte count as true, and the result is
            // written as exactly 0 or 1.
            const bool p = x[off[0]] != 0;
            const bool q = y[off[1]] != 0;
            dst[o] = (isAnd ? (p && q) : (p || q)) ? 1 : 0;
        });
    });
}

// --- ElementwiseUnary, Floor, Pow -----------------------------------------------------------------------------

using FloatFunction = float (*)(float);

// Plain functions with the FloatFunction signature, because the overloaded std functions cannot be
// put into the table without choosing an overload.
float AbsF(float x) { return std::fabs(x); }
float ExpF(float x) { return std::exp(x); }
float SqrtF(float x) { return std::sqrt(x); }
// Follows floating-point division: 0 gives infinity and a negative input gives NaN. No input is
// refused.
float RsqrtF(float x) { return 1.0f / std::sqrt(x); }
float NegF(float x) { return -x; }
float LogF(float x) { return std::log(x); }
float SinF(float x) { return std::sin(x); }

/// One row per operation: the float function, and whether it also runs on Signed32 / Signed64 elements.
struct UnaryRow
{
    UnaryOperation m_Operation;
    // Null for LogicalNot, which works on Boolean bytes; CreateElementwiseUnary must handle that
    // operation before it uses this pointer.
    FloatFunction m_Float;
    // May be true only for operations that IntegerUnary implements, now Abs and Neg.
    bool m_Integer;
};

// A new float operation needs only a row here. Without a row the support check refuses the
// operation as unknown.
const UnaryRow g_UnaryTable[] = {
    {UnaryOperation::Abs, AbsF, true},     {UnaryOperation::Exp, ExpF, false},
    {UnaryOperation::Sqrt, SqrtF, false},  {UnaryOperation::Rsqrt, RsqrtF, false},
    {UnaryOperation::Neg, NegF, true},     {UnaryOperation::LogicalNot, nullptr, false},
    {UnaryOperation::Log, LogF, false},    {UnaryOperation::Sin, SinF, false},
};

// Returns a pointer into the static table, or null for an operation without a row. The support
// check tests for null; the factory, which runs on accepted workloads, does not.
const UnaryRow* FindUnary(UnaryOperation op)
{
    for (const auto& row : g_UnaryTable)
    {
        if (row.m_Operation == op)
        {
            return &row;
        }
    }
    return nullptr;
}

// Negates through the unsigned type, where wraparound is defined. For int32_t x = -5, u is
// 4294967291 and 0 - u is 5; for the lowest value, -2147483648, the result is that value again,
// for Abs as well as Neg. Any operation other than Abs is treated as Neg, so callers must let only
// these two through.
template <typename T>
T IntegerUnary(UnaryOperation op, T x)
{
    // Wraps like two's complement for the lowest value rather than overflowing.
    const auto u = static_cast<typename std::make_unsigned<T>::type>(x);
    const T negated = static_cast<T>(0u - u);
    return op == UnaryOperation::Abs ? (x < 0 ? negated : x) : negated;
}

/// Shared by ElementwiseUnary, Floor and Pow: same element count in and out.
bool CheckUnaryShapes(const WorkloadInfo& info, std::string& reason)
{
    // The slot check stands first, so that the short circuit prevents indexing a missing input or
    // output.
    return CheckReadableSlots(info, reason, 1, 1) &&
           CheckSameElementCount(info, reason, info.m_InputInfos[0], info.m_OutputInfos[0], "input and output");
}

// Decides by input type which of three paths applies: Boolean for LogicalNot, native integers for
// Abs and Neg, float for the rest. CreateElementwiseUnary repeats these tests in the same order,
// so a change to one needs the same change in the other.
bool IsElementwiseUnarySupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckUnaryShapes(info, reason))
    {
        return false;
    }
    const auto op = info.GetDescriptor<ElementwiseUnaryDescriptor>().m_Operation;
    const UnaryRow* row = FindUnary(op);
    if (row == nullptr)
    {
        return Refuse(info, reason, "unknown unary operation " + std::to_string(static_cast<int>(op)));
    }
    const DataType in = info.m_InputInfos[0].GetDataType();
    const DataType out = info.m_OutputInfos[0].GetDataType();
    const std::string opName = GetUnaryOperationName(op);
    // Settled before the type tests below, as its table row has neither a float function nor
    // integer support.
    if (op == UnaryOperation::LogicalNot)
    {
        if (in != DataType::Boolean || out != DataType::Boolean)
        {
            return Refuse(info, reason, "LogicalNot needs Boolean input and output, has " + TypeText(in) + " and " +
                                            TypeText(out));
        }
        return true;
    }
    if (IsIntegerType(in))
    {
        // Integer results are written with the element type of the input, without conversion, so
        // the output type has to be identical.
        if (!row->m_Integer || out != in)
        {
            return Refuse(info, reason, opName + " on " + TypeText(in) + " to " + TypeText(out) +
                                            " is not supported (Abs and Neg run on integers of one type)");
        }
        return true;
    }
    // Unlike the integer path, input and output types may differ here, as both only need to be
    // float-computed.
    if (!IsFloatComputed(in) || !IsFloatComputed(out))
    {
        return Refuse(info, reason, opName + " on " + TypeText(in) + " to " + TypeText(out) + " is not supported");
    }
    return true;
}

/// Float-computed map of one input to one output.
IWorkloadPtr CreateFloatMap(const WorkloadInfo& info, std::function<float(float)> fn)
{
    // The element count replaces the shape, since the map treats each element on its own. The
    // support check has made sure that input and output hold equally many.
    const uint64_t count = NumElements(info.m_OutputInfos[0]);
    return MakeFloatWorkload(info, [=](const float* x, float* y) {
        for (uint64_t i = 0; i < count; ++i)
        {
            y[i] = fn(x[i]);
        }
    });
}

// T must be the element type of both input and output, because the buffers are cast to it
// directly.
template <typename T>
IWorkloadPtr CreateIntegerUnary(UnaryOperation op, uint64_t count)
{
    return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) {
        const auto* x = static_cast<const T*>(in[0]);
        auto* y = static_cast<T*>(out[0]);
        for (uint64_t i = 0; i < count; ++i)
        {
            y[i] = IntegerUnary(op, x[i]);
        }
    });
}

IWorkloadPtr CreateElementwiseUnary(const WorkloadInfo& info)
{
    const auto op = info.GetDescriptor<ElementwiseUnaryDescriptor>().m_Operation;
    const DataType type = info.m_InputInfos[0].GetDataType();
    const uint64_t count = NumElements(info.m_OutputInfos[0]);
    // Must come before the lookup at the end: the row for LogicalNot holds a null function.
    if (op == UnaryOperation::LogicalNot)
    {
        return MakeWorkload([=](const std::vector<const void*>& in, const std::vector<void*>& out) {
            const auto* x = static_cast<const uint8_t*>(in[0]);
            auto* y = static_cast<uint8_t*>(out[0]);
            for (uint64_t i = 0; i < count; ++i)
            {
                y[i] = x[i] ? 0 : 1;
            }
        });
    }
    // Only Abs and Neg reach the integer branches, as the support check refuses other operations
    // on integer inputs.
    if (type == DataType::Signed32)
    {
        return CreateIntegerUnary<int32_t>(op, count);
    }
    if (type == DataType::Signed64)
    {
        return CreateIntegerUnary<int64_t>(op, count);
    }
    // The lookup cannot return null here, because the support check has already found a row for
    // this operation.
    return CreateFloatMap(info, FindUnary(op)->m_Float);
}

// Used for Floor and Pow, whose factories have no path other than CreateFloatMap, so both tensors
// must be float-computed.
bool IsFloatMapSupported(const WorkloadInfo& info, std::string& reason)
{
    return CheckUnaryShapes(info, reason) && CheckFloatComputed(info, reason);
}

IWorkloadPtr CreateFloor(const WorkloadInfo& info)
{
    return CreateFloatMap(info, [](float x) { return std::floor(x); });
}

IWorkloadPtr CreatePow(const WorkloadInfo& info)
{
    // Copied out of the descriptor, so the workload does not depend on info after creation.
    const float exponent = info.GetDescriptor<PowDescriptor>().m_Exponent;
    // std::pow sets the edge cases: a negative x with a fractional exponent gives NaN, and an
    // exponent of 0 gives 1 for every x.
    return CreateFloatMap(info, [exponent](float x) { return std::pow(x, exponent); });
}

// --- Prelu ----------------------------------------------------------------------------------------------------

bool IsPreluSupported(const WorkloadInfo& info, std::string& reason)
{
    // Alpha is an ordinary second input, not a constant, so it takes part in the type check and
    // the broadcast.
    if (!CheckReadableSlots(info, reason, 2, 1) || !CheckFloatComputed(info, reason))
    {
        return false;
    }
    std::array<BroadcastStrides, 2> strides;
    return CheckBroadcast(info, reason, strides);
}

// Negative elements are multiplied by a learned slope, which broadcasts against the input. An
// alpha of [1, 1, 1, C] with an input of [1, H, W, C] thus applies one slope per channel.
IWorkloadPtr CreatePrelu(const WorkloadInfo& info)
{
    const TensorInfo inInfo = info.m_InputInfos[0];
    const TensorInfo alphaInfo = info.m_InputInfos[1];
    const TensorInfo outInfo = info.m_OutputInfos[0];
    std::array<BroadcastStrides, 2> strides;
    MakeBroadcastStrides(inInfo.GetShape(), outInfo.GetShape(), strides[0]);
    MakeBroadcastStrides(alphaInfo.GetShape(), outInfo.GetShape(), strides[1]);
    // The lambda is mutable because the captured input views and the output are used through calls
    // that may change them.
    return MakeWorkload([=, input = FloatInputOf(info, 0), alphas = FloatInputOf(info, 1),
                         output = FloatOutput(outInfo)](const std::vector<const void*>& in,
                                                        const std::vector<void*>& out) mutable {
        const float* x = input.Get(in[0]);
        const float* alpha = alphas.Get(in[1]);
        float* y = output.Get(out[0]);
        ForEachBroadcast(outInfo.GetShape(), strides, [&](uint64_t o, const std::array<uint64_t, 2>& off) {
            const float v = x[off[0]];
            // With alpha 0.25, 3 stays 3 and -2 becomes -0.5. A NaN fails the comparison, takes
            // the multiplication and stays NaN.
            y[o] = v > 0.0f ? v : v * alpha[off[1]];
        });
        // Has to follow the last write to y, as it completes the output tensor from the computed
        // floats.
        output.Finish(out[0]);
    }, DecodesQuantized(info));
}

} // namespace

// Each registration pairs a support check with its factory. The factories skip validation and
// depend on the conditions of their own check, so the two have to be changed together.
NORVI_REGISTER_KERNEL("CpuRef", Comparison, IsComparisonSupported, CreateComparison);
NORVI_REGISTER_KERNEL("CpuRef", LogicalBinary, IsLogicalBinarySupported, CreateLogicalBinary);
NORVI_REGISTER_KERNEL("CpuRef", ElementwiseUnary, IsElementwiseUnarySupported, CreateElementwiseUnary);
// Floor and Pow share a check but differ in the function they map.
NORVI_REGISTER_KERNEL("CpuRef", Floor, IsFloatMapSupported, CreateFloor);
NORVI_REGISTER_KERNEL("CpuRef", Pow, IsFloatMapSupported, CreatePow);
NORVI_REGISTER_KERNEL("CpuRef", Prelu, IsPreluSupported, CreatePrelu);

} // namespace reference
} // namespace norvi
