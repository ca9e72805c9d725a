//
// Addition, Subtraction, Multiplication, Division, Maximum, Minimum with numpy broadcasting.
// Quantized Addition, Subtraction and Multiplication are computed in integers, other float and quantized kinds
// in float; Signed32 and Signed64 in their own width.
//
#include "RefQuantizedKernels.hpp"
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <limits>

namespace norvi
{
namespace reference
{

namespace
{

// Integer overflow wraps (two's complement) instead of being undefined.
template <typename T>
T WrapAdd(T a, T b)
{
    using U = typename std::make_unsigned<T>::type;
    // The sum is formed in the unsigned type, where overflow is defined: for int32_t, 2147483647 +
    // 1 becomes 2147483648 unsigned and converts back to -2147483648.
    return static_cast<T>(static_cast<U>(a) + static_cast<U>(b));
}
template <typename T>
T WrapSub(T a, T b)
{
    using U = typename std::make_unsigned<T>::type;
    return static_cast<T>(static_cast<U>(a) - static_cast<U>(b));
}
template <typename T>
T WrapMul(T a, T b)
{
    using U = typename std::make_unsigned<T>::type;
    // Instantiated here for int32_t and int64_t only. A 16-bit type would not get the same
    // protection, because its unsigned form is promoted to signed int before the multiplication.
    // For int32_t, 65536 * 65536 is 2^32, which wraps to 0.
    return static_cast<T>(static_cast<U>(a) * static_cast<U>(b));
}

struct Add
{
    // For two floats this non-template overload wins over the template below. It has to exist,
    // because the template would reach std::make_unsigned<float>, which does not compile. Integer
    // arguments match the template exactly and so never pass through float. Sub, Mul and Div rely
    // on the same rule.
    float operator()(float a, float b) const { return a + b; }
    template <typename T> T operator()(T a, T b) const { return WrapAdd(a, b); }
};
struct Sub
{
    float operator()(float a, float b) const { return a - b; }
    template <typename T> T operator()(T a, T b) const { return WrapSub(a, b); }
};
struct Mul
{
    float operator()(float a, float b) const { return a * b; }
    template <typename T> T operator()(T a, T b) const { return WrapMul(a, b); }
};
struct Div
{
    // Floats get no zero check beforehand: by IEEE rules 1 / 0 gives infinity and 0 / 0 gives NaN.
    float operator()(float a, float b) const { return a / b; }
    // Integer division truncates toward zero; the minimum divided by -1 wraps to the minimum.
    // Division by zero is refused before the loop.
    template <typename T> T operator()(T a, T b) const
    {
        // Dividing the minimum by -1 is undefined in C++ and traps on some processors, so this
        // divisor is turned into a wrapping negation: 0 - (-2147483648) gives -2147483648 again.
        if (b == -1)
        {
            return WrapSub(T(0), a);
        }
        return a / b;
    }
};
// Needs no float overload and no wrapping: the result is one of the operands, and std::max works
// on floats and integers alike. Min is built the same way.
struct Max
{
    template <typename T> T operator()(T a, T b) const { return std::max(a, b); }
};
struct Min
{
    template <typename T> T operator()(T a, T b) const { return std::min(a, b); }
};

/// The output shape and both inputs' strides against it.
struct BroadcastPlan
{
    TensorShape m_Shape;
    // Indexed by input slot: entry 0 belongs to the left operand and entry 1 to the right one,
    // which matters for Sub and Div.
    std::array<BroadcastStrides, 2> m_Strides;
};

// T selects the overload inside Op, so one loop serves float, int32_t and int64_t. The plan must
// come from the same layer as the three buffers.
template <typename T, typename Op>
void Elementwise(const BroadcastPlan& plan, const T* a, const T* b, T* out)
{
    BroadcastBinary(plan.m_Shape, plan.m_Strides, a, b, out, Op());
}

// Scans the divisor's own elements, not the broadcast ones: a divisor of shape [3] against an
// output of [2, 3] is read 3 times, not 6. Running before the loop, it throws while the output is
// still untouched.
template <typename T>
void CheckNoZeroDivisor(const T* divisor, uint64_t count, const std::string& name)
{
    for (uint64_t i = 0; i < count; ++i)
    {
        if (divisor[i] == 0)
        {
            throw InvalidArgumentException("Division '" + name + "': integer division by zero at element " +
                                           std::to_string(i) + " of the divisor");
        }
    }
}

bool IsElementwiseType(DataType type)
{
    return IsFloatComputed(type) || type == DataType::Signed32 || type == DataType::Signed64;
}

bool IsElementwiseSupported(const WorkloadInfo& info, std::string& reason)
{
    // Goes first because the code below indexes output 0 and inputs 0 and 1 directly.
    if (!CheckSlots(info, reason, 2, 2, 1) ||
        !CheckTypes(info, reason, &IsElementwiseType, "float, quantized, Signed32 or Signed64 types"))
    {
        return false;
    }
    const DataType out = info.m_OutputInfos[0].GetDataType();
    const bool integer = out == DataType::Signed32 || out == DataType::Signed64;
    for (const TensorInfo& in : info.m_InputInfos)
    {
        const bool inInteger = in.GetDataType() == DataType::Signed32 || in.GetDataType() == DataType::Signed64;
        // With an integer output each input must have exactly that type, so Signed32 into Signed64
        // is refused. With any other output only integer inputs are refused; Float32 and quantized
        // inputs may be mixed, since each is decoded by its own description.
        if (integer ? in.GetDataType() != out : inInteger)
        {
            return Refuse(info, reason, std::string("inputs of ") + GetDataTypeName(in.GetDataType()) +
                                            " with an output of " + GetDataTypeName(out) +
                                            "; integer inputs and output must all be of one type");
        }
    }
    const unsigned int rank = info.m_OutputInfos[0].GetNumDimensions();
    // Stricter than plain broadcasting: an input of higher rank than the output is refused even if
    // its extra leading sizes are 1, such as [1, 3] into [3].
    if (rank == 0 || info.m_InputInfos[0].GetNumDimensions() > rank || info.m_InputInfos[1].GetNumDimensions() > rank)
    {
        return Refuse(info, reason, "input shapes " + ShapeText(info.m_InputInfos[0].GetShape()) + " and " +
                                        ShapeText(info.m_InputInfos[1].GetShape()) + " do not broadcast to " +
                                        ShapeText(info.m_OutputInfos[0].GetShape()));
    }
    // Needed only for the check; CreateElementwise computes the strides again for its plan.
    std::array<BroadcastStrides, 2> strides;
    return CheckBroadcast(info, reason, strides);
}

template <typename Op, bool IsDivision>
IWorkloadPtr CreateElementwise(const WorkloadInfo& info)
{
    // Must be asked before the type split below, because a quantized layer that is not taken here
    // falls through to the float path at the end.
    if (IsIntegerElementwise(info))
    {
        return CreateIntegerElementwise(info);
    }
    BroadcastPlan plan;
    plan.m_Shape = info.m_OutputInfos[0].GetShape();
    std::string unused;
    // The answer is ignored because IsElementwiseSupported, registered with this function, has
    // already accepted the same shapes; only the strides are wanted.
    CheckBroadcast(info, unused, plan.m_Strides);
    const DataType type = info.m_OutputInfos[0].GetDataType();
    const uint64_t divisorCount = info.m_InputInfos[1].GetShape().GetNumElements64();
    const std::string name = info.m_Name;
    if (type == DataType::Signed32 || type == DataType::Signed64)
    {
        const bool wide = type == DataType::Signed64;
        // Captures copies and no reference to info, so the workload does not depend on how long
        // info lives.
        return MakeWorkload([plan, wide, divisorCount, name](const std::vector<const void*>& inputs,
                                                                   const std::vector<void*>& outputs) {
            if (wide)
            {
                const int64_t* b = static_cast<const int64_t*>(inputs[1]);
                if (IsDivision)
                {
                    // Repeated on each execution, since the divisor's values are known only once
                    // the buffers arrive.
                    CheckNoZeroDivisor(b, divisorCount, name);
                }
                Elementwise<int64_t, Op>(plan, static_cast<const int64_t*>(inputs[0]), b,
                                                static_cast<int64_t*>(outputs[0]));
            }
            else
            {
                const int32_t* b = static_cast<const int32_t*>(inputs[1]);
                if (IsDivision)
                {
                    CheckNoZeroDivisor(b, divisorCount, name);
                }
                Elementwise<int32_t, Op>(plan, static_cast<const int32_t*>(inputs[0]), b,
                                                static_cast<int32_t*>(outputs[0]));
            }
        });
    }
    return MakeWorkload([plan, a = FloatInputOf(info, 0), b = FloatInputOf(info, 1),
                               out = FloatOutput(info.m_OutputInfos[0])](const std::vector<const void*>& inputs,
                                                                         const std::vector<void*>& outputs) mutable {
        // Get supplies float views of the inputs and the place for the results; Finish has to
        // follow the loop, when those results are complete.
        Elementwise<float, Op>(plan, a.Get(inputs[0]), b.Get(inputs[1]), out.Get(outputs[0]));
        out.Finish(outputs[0]);
    }, DecodesQuantized(info));
}

} // namespace

// The parentheses around the creator keep the comma in its template arguments from splitting the
// macro argument.
NORVI_REGISTER_KERNEL("CpuRef", Addition, IsElementwiseSupported, (CreateElementwise<Add, false>));
NORVI_REGISTER_KERNEL("CpuRef", Subtraction, IsElementwiseSupported, (CreateElementwise<Sub, false>));
NORVI_REGISTER_KERNEL("CpuRef", Multiplication, IsElementwiseSupported, (CreateElementwise<Mul, false>));
// The only registration that passes true, which turns on the zero scan for integer divisors.
NORVI_REGISTER_KERNEL("CpuRef", Division, IsElementwiseSupported, (CreateElementwise<Div, true>));
NORVI_REGISTER_KERNEL("CpuRef", Maximum, IsElementwiseSupported, (CreateElementwise<Max, false>));
NORVI_REGISTER_KERNEL("CpuRef", Minimum, IsElementwiseSupported, (CreateElementwise<Min, false>));

} // namespace reference
} // namespace norvi
