//
// Tensor shapes and tensor descriptions.
//
#include <norvi/Tensor.hpp>
#include <norvi/utils/CheckedArithmetic.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace norvi
{

namespace
{
// Shared by the constructors and SetNumDimensions, and called before they fill the dimension
// arrays, whose capacity is MaxTensorDimensions. Exactly that many dimensions is still accepted.
void CheckNumDimensions(unsigned int numDimensions)
{
    if (numDimensions > MaxTensorDimensions)
    {
        throw InvalidArgumentException(fmt::format(
            "Tensor numDimensions must be less than or equal to MaxTensorDimensions: {} > {}", numDimensions,
            MaxTensorDimensions));
    }
}
} // namespace

TensorShape::TensorShape() = default;

// A scalar is stored as one specified dimension of size 1, so code that walks the dimensions works
// on it too. The other two kinds start with no dimensions; SetNumDimensions can add them later.
TensorShape::TensorShape(Dimensionality dimensionality) : m_Dimensionality(dimensionality)
{
    switch (dimensionality)
    {
        case Dimensionality::Scalar:
            m_NumDimensions = 1;
            m_Dimensions[0] = 1;
            m_DimensionsSpecificity[0] = true;
            break;
        case Dimensionality::NotSpecified:
        case Dimensionality::Specified:
            m_NumDimensions = 0;
            break;
        default:
            throw InvalidArgumentException("Invalid Dimensionality value");
    }
}

// Delegates to the pointer constructor, so an empty list gives a shape without dimensions and a
// list that is too long throws.
TensorShape::TensorShape(std::initializer_list<unsigned int> dimensionSizeList)
    : TensorShape(static_cast<unsigned int>(dimensionSizeList.size()), dimensionSizeList.begin())
{}

TensorShape::TensorShape(unsigned int numDimensions, const unsigned int* dimensionSizes)
{
    CheckNumDimensions(numDimensions);
    if (numDimensions > 0 && dimensionSizes == nullptr)
    {
        throw InvalidArgumentException("Tensor dimensionSizes must not be NULL");
    }
    m_NumDimensions = numDimensions;
    for (unsigned int i = 0; i < numDimensions; ++i)
    {
        m_Dimensions[i] = dimensionSizes[i];
        m_DimensionsSpecificity[i] = true;
    }
}

// Lets single dimensions be marked as not yet known. The size given for such a dimension is stored
// all the same, and it takes part in comparison and in the element count.
TensorShape::TensorShape(unsigned int numDimensions, const unsigned int* dimensionSizes,
                         const bool* dimensionsSpecificity)
{
    CheckNumDimensions(numDimensions);
    if (numDimensions > 0 && (dimensionSizes == nullptr || dimensionsSpecificity == nullptr))
    {
        throw InvalidArgumentException("Tensor dimensionSizes and dimensionsSpecificity must not be NULL");
    }
    m_NumDimensions = numDimensions;
    for (unsigned int i = 0; i < numDimensions; ++i)
    {
        m_Dimensions[i] = dimensionSizes[i];
        m_DimensionsSpecificity[i] = dimensionsSpecificity[i];
    }
}

// Sets the number of dimensions and their flags but assigns no sizes; these are to be filled in
// afterwards, for instance by SetDimensionSize.
TensorShape::TensorShape(unsigned int numDimensions, bool initDimensionsSpecificity)
{
    CheckNumDimensions(numDimensions);
    m_NumDimensions = numDimensions;
    for (unsigned int i = 0; i < numDimensions; ++i)
    {
        m_DimensionsSpecificity[i] = initDimensionsSpecificity;
    }
}

TensorShape::TensorShape(const std::vector<unsigned int>& dimensionSizes)
{
    // The size is capped at one above the limit before it is narrowed: a length of 2^32 + 2 would
    // otherwise wrap to 2 and pass the check. Once the check has passed, the cast on the next line
    // is exact.
    CheckNumDimensions(static_cast<unsigned int>(std::min<size_t>(dimensionSizes.size(), MaxTensorDimensions + 1)));
    m_NumDimensions = static_cast<unsigned int>(dimensionSizes.size());
    for (unsigned int i = 0; i < m_NumDimensions; ++i)
    {
        m_Dimensions[i] = dimensionSizes[i];
        m_DimensionsSpecificity[i] = true;
    }
}

unsigned int TensorShape::operator[](unsigned int i) const
{
    if (i >= m_NumDimensions)
    {
        throw InvalidArgumentException(
            fmt::format("Invalid dimension index: {} (number of dimensions is {})", i, m_NumDimensions));
    }
    return m_Dimensions[i];
}

// Writing through this reference changes the size and leaves the specificity flag alone;
// SetDimensionSize sets both.
unsigned int& TensorShape::operator[](unsigned int i)
{
    if (i >= m_NumDimensions)
    {
        throw InvalidArgumentException(
            fmt::format("Invalid dimension index: {} (number of dimensions is {})", i, m_NumDimensions));
    }
    return m_Dimensions[i];
}

// The kind of shape counts as well: a scalar differs from a specified shape {1}, although both
// hold one dimension of size 1. Entries past m_NumDimensions are not compared.
bool TensorShape::operator==(const TensorShape& other) const
{
    if (m_Dimensionality != other.m_Dimensionality || m_NumDimensions != other.m_NumDimensions)
    {
        return false;
    }
    for (unsigned int i = 0; i < m_NumDimensions; ++i)
    {
        if (m_Dimensions[i] != other.m_Dimensions[i] ||
            m_DimensionsSpecificity[i] != other.m_DimensionsSpecificity[i])
        {
            return false;
        }
    }
    return true;
}

// Never throws on a product that is too large but returns the largest 64-bit value, which
// GetNumElements and GetNumBytes then reject. An unspecified shape and one without dimensions both
// count 0 elements, whereas a scalar counts 1.
uint64_t TensorShape::GetNumElements64() const
{
    if (m_Dimensionality == Dimensionality::NotSpecified)
    {
        return 0;
    }
    if (m_Dimensionality == Dimensionality::Scalar)
    {
        return 1;
    }
    if (m_NumDimensions == 0)
    {
        return 0;
    }
    uint64_t count = 1;
    for (unsigned int i = 0; i < m_NumDimensions; ++i)
    {
        if (!CheckedMul(count, m_Dimensions[i], count))
        {
            return std::numeric_limits<uint64_t>::max();
        }
    }
    return count;
}

// The 32-bit form of the count: {65536, 65535} gives 4294901760 and fits, while {65536, 65536}
// gives 4294967296, one more than the largest value, and throws.
unsigned int TensorShape::GetNumElements() const
{
    const uint64_t count = GetNumElements64();
    if (count > std::numeric_limits<unsigned int>::max())
    {
        throw InvalidArgumentException(fmt::format("The number of elements of the shape [{}] does not fit 32 bits",
                                                   fmt::join(AsVector(), ", ")));
    }
    return static_cast<unsigned int>(count);
}

bool TensorShape::GetDimensionSpecificity(unsigned int i) const
{
    if (i >= m_NumDimensions)
    {
        throw InvalidArgumentException(
            fmt::format("Invalid dimension index: {} (number of dimensions is {})", i, m_NumDimensions));
    }
    return m_DimensionsSpecificity[i];
}

// Starts the shape over: every size becomes 0, even for dimensions that existed before, and the
// kind becomes Specified. Calling it with 2 on {2, 3, 4} leaves {0, 0}, so sizes must be set after
// this call, not before.
void TensorShape::SetNumDimensions(unsigned int numDimensions, bool initDimensionsSpecificity)
{
    CheckNumDimensions(numDimensions);
    m_NumDimensions = numDimensions;
    m_Dimensionality = Dimensionality::Specified;
    // Runs over the full capacity, not just the new count, so nothing of a longer earlier shape
    // stays behind.
    for (unsigned int i = 0; i < MaxTensorDimensions; ++i)
    {
        m_Dimensions[i] = 0;
        m_DimensionsSpecificity[i] = i < numDimensions ? initDimensionsSpecificity : false;
    }
}

// Also marks the dimension as specified. It cannot add dimensions: an index at or past the current
// count throws, so SetNumDimensions has to come first.
void TensorShape::SetDimensionSize(unsigned int i, unsigned int dimensionSize)
{
    if (i >= m_NumDimensions)
    {
        throw InvalidArgumentException(
            fmt::format("Invalid dimension index: {} (number of dimensions is {})", i, m_NumDimensions));
    }
    m_Dimensions[i] = dimensionSize;
    m_DimensionsSpecificity[i] = true;
}

// A shape of kind Specified with no dimensions returns true here, as no flag is unset, yet false
// from IsAtLeastOneDimensionSpecified, as none is set.
bool TensorShape::AreAllDimensionsSpecified() const
{
    if (m_Dimensionality == Dimensionality::NotSpecified)
    {
        return false;
    }
    for (unsigned int i = 0; i < m_NumDimensions; ++i)
    {
        if (!m_DimensionsSpecificity[i])
        {
            return false;
        }
    }
    return true;
}

bool TensorShape::IsAtLeastOneDimensionSpecified() const
{
    if (m_Dimensionality == Dimensionality::NotSpecified)
    {
        return false;
    }
    for (unsigned int i = 0; i < m_NumDimensions; ++i)
    {
        if (m_DimensionsSpecificity[i])
        {
            return true;
        }
    }
    return false;
}

std::vector<unsigned int> TensorShape::AsVector() const
{
    // Copies just the dimensions in use, not the whole fixed array.
    return std::vector<unsigned int>(m_Dimensions.begin(), m_Dimensions.begin() + m_NumDimensions);
}

TensorInfo::TensorInfo() = default;

// For quantization with one scale and offset for the whole tensor; no quantization dimension is
// set here.
TensorInfo::TensorInfo(const TensorShape& shape, DataType dataType, float quantizationScale,
                       int32_t quantizationOffset, bool isConstant)
    : m_Shape(shape), m_DataType(dataType), m_IsConstant(isConstant)
{
    SetQuantizationScale(quantizationScale);
    SetQuantizationOffset(quantizationOffset);
}

TensorInfo::TensorInfo(unsigned int numDimensions, const unsigned int* dimensionSizes, DataType dataType,
                       float quantizationScale, int32_t quantizationOffset, bool isConstant)
    : TensorInfo(TensorShape(numDimensions, dimensionSizes), dataType, quantizationScale, quantizationOffset,
                 isConstant)
{}

// For per-axis quantization: a list of scales and the dimension they run along. No offset is
// passed on, and the length of the list is not compared with the size of that dimension here.
TensorInfo::TensorInfo(const TensorShape& shape, DataType dataType, const std::vector<float>& quantizationScales,
                       unsigned int quantizationDim, bool isConstant)
    : m_Shape(shape), m_DataType(dataType), m_IsConstant(isConstant)
{
    SetQuantizationScales(quantizationScales);
    SetQuantizationDim(MakeOptional<unsigned int>(quantizationDim));
}

TensorInfo::TensorInfo(unsigned int numDimensions, const unsigned int* dimensionSizes, DataType dataType,
                       const std::vector<float>& quantizationScales, unsigned int quantizationDim, bool isConstant)
    : TensorInfo(TensorShape(numDimensions, dimensionSizes), dataType, quantizationScales, quantizationDim,
                 isConstant)
{}

bool TensorInfo::operator==(const TensorInfo& other) const
{
    return m_Shape == other.m_Shape && m_DataType == other.m_DataType && m_Quantization == other.m_Quantization &&
           m_IsConstant == other.m_IsConstant;
}

// A set quantization dimension is enough, so a tensor with a single scale can count as per-axis
// too.
bool TensorInfo::HasPerAxisQuantization() const
{
    return HasMultipleQuantizationScales() || m_Quantization.m_QuantizationDim.has_value();
}

// With several scales this is the first one; callers that handle per-axis data need
// GetQuantizationScales instead.
float TensorInfo::GetQuantizationScale() const
{
    if (m_Quantization.m_Scales.empty())
    {
        // No scale set: a scale of 0 (meaning "not quantized").
        return 0.0f;
    }
    return m_Quantization.m_Scales[0];
}

int32_t TensorInfo::GetQuantizationOffset() const
{
    return m_Quantization.m_Offset.has_value() ? m_Quantization.m_Offset.value() : 0;
}

unsigned int TensorInfo::GetNumBytes() const
{
    const uint64_t elements = m_Shape.GetNumElements64();
    uint64_t bytes = 0;
    // Two tests are needed: an element count that already hit the 64-bit maximum passes the
    // multiplication when elements are one byte, and the 32-bit limit then catches it. For a
    // 4-byte type, {32768, 32768} has 2^30 elements, which fit, but 2^32 bytes, which do not.
    if (!CheckedMul(elements, GetDataTypeSize(m_DataType), bytes) ||
        bytes > std::numeric_limits<unsigned int>::max())
    {
        throw InvalidArgumentException(fmt::format("The byte size of a {} tensor of shape [{}] does not fit 32 bits",
                                                   GetDataTypeName(m_DataType), fmt::join(m_Shape.AsVector(), ", ")));
    }
    return static_cast<unsigned int>(bytes);
}

// Compares data type and quantization but not shape or constness, so it is looser than operator==.
// Which quantization check runs depends on this object: one scale and offset, or the whole scale
// list with its dimension. Without quantization, equal data types suffice.
bool TensorInfo::IsTypeSpaceMatch(const TensorInfo& other) const
{
    bool match = m_DataType == other.m_DataType;
    if (IsQuantized() && !HasMultipleQuantizationScales())
    {
        match &= GetQuantizationScale() == other.GetQuantizationScale() &&
                 GetQuantizationOffset() == other.GetQuantizationOffset();
    }
    if (HasMultipleQuantizationScales())
    {
        match &= GetQuantizationScales() == other.GetQuantizationScales() &&
                 GetQuantizationDim() == other.GetQuantizationDim();
    }
    return match;
}

} // namespace norvi
