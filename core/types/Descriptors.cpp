//
// Out-of-line operations of the core value types: permutations, concatenation origins, splitter views and
// strided-slice ranges.
//
#include "graph/LayerKinds.hpp"

#include <norvi/Descriptors.hpp>
#include <norvi/Types.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace norvi
{

namespace
{

// Tells whether the bit for an axis is set: mask 5 (binary 101) marks axes 0 and 2. The axis test
// comes first because shifting a 32-bit value by 32 or more is undefined, and the cast makes the
// shift of a negative mask well defined.
bool IsMasked(int32_t mask, unsigned int axis)
{
    return axis < 32 && ((static_cast<uint32_t>(mask) >> axis) & 1u) != 0;
}

} // namespace

// Accepts a mapping only if it is a true permutation: n entries, each below n and none repeated,
// must use every index once. {0, 2, 1} passes; {0, 2, 2} fails at index 2 and {0, 3, 1} at index
// 1. An empty mapping is valid, even with a null pointer.
PermutationVector::PermutationVector(const ValueType* dimMappings, const SizeType numDimMappings)
    : m_DimMappings{}, m_NumDimMappings(0)
{
    // Must precede the loop: it bounds both i and dstIndex, which index arrays of fixed size
    // there.
    if (numDimMappings > MaxTensorDimensions)
    {
        throw InvalidArgumentException(fmt::format(
            "The number of mappings ({}) cannot be greater than the maximum number of dimensions supported ({})",
            numDimMappings, MaxTensorDimensions));
    }
    if (numDimMappings > 0 && dimMappings == nullptr)
    {
        throw InvalidArgumentException("PermutationVector mappings must not be NULL");
    }

    std::array<bool, MaxTensorDimensions> seen{};
    for (SizeType i = 0; i < numDimMappings; ++i)
    {
        const ValueType dstIndex = dimMappings[i];
        if (dstIndex >= numDimMappings)
        {
            // The upper bound in the message cannot wrap below zero, as the loop body runs only
            // when there is at least one mapping.
            throw InvalidArgumentException(fmt::format(
                "Dimension mapping at index {} is invalid: {} is outside of the valid range [0,{}]", i, dstIndex,
                numDimMappings - 1));
        }
        if (seen[dstIndex])
        {
            throw InvalidArgumentException(
                fmt::format("Dimension mapping at index {} is invalid: {} is used twice", i, dstIndex));
        }
        seen[dstIndex] = true;
        m_DimMappings[i] = dstIndex;
    }
    m_NumDimMappings = numDimMappings;
}

PermutationVector::PermutationVector(std::initializer_list<ValueType> dimMappings)
    : PermutationVector(dimMappings.begin(), static_cast<SizeType>(dimMappings.size()))
{}

OriginsDescriptor::OriginsDescriptor() = default;

// Every view starts at the origin 0 in all dimensions, and the concat axis starts at 1 until
// SetConcatAxis changes it. With no views the inner vector is built empty, but the dimension count
// is still stored as given.
OriginsDescriptor::OriginsDescriptor(uint32_t numViews, uint32_t numDimensions)
    : m_ConcatAxis(1), m_NumViews(numViews), m_NumDimensions(numDimensions),
      m_ViewOrigins(numViews, std::vector<uint32_t>(numViews != 0 ? numDimensions : 0u, 0u))
{}

OriginsDescriptor::OriginsDescriptor(const OriginsDescriptor& other) = default;

// The argument is already a copy, so if copying throws, this object is untouched; swapping then
// takes over the new contents and leaves the old ones to die with the parameter. Self-assignment
// needs no special case.
OriginsDescriptor& OriginsDescriptor::operator=(OriginsDescriptor other)
{
    swap(*this, other);
    return *this;
}

OriginsDescriptor::~OriginsDescriptor() = default;

void OriginsDescriptor::SetViewOriginCoord(uint32_t view, uint32_t coord, uint32_t value)
{
    if (view >= m_NumViews)
    {
        throw InvalidArgumentException(
            fmt::format("OriginsDescriptor::SetViewOriginCoord: view argument: {} is out of range {}", view,
                        m_NumViews));
    }
    if (coord >= m_NumDimensions)
    {
        throw InvalidArgumentException(
            fmt::format("OriginsDescriptor::SetViewOriginCoord: coord argument: {} is out of range {}", coord,
                        m_NumDimensions));
    }
    m_ViewOrigins[view][coord] = value;
}

// The pointer covers GetNumDimensions() values and belongs to this descriptor. Assigning to the
// descriptor or reordering its origins makes it stale.
const uint32_t* OriginsDescriptor::GetViewOrigin(uint32_t idx) const
{
    if (idx >= m_NumViews)
    {
        throw InvalidArgumentException(
            fmt::format("OriginsDescriptor::GetViewOrigin: view index {} is out of range {}", idx, m_NumViews));
    }
    return m_ViewOrigins[idx].data();
}

uint32_t* OriginsDescriptor::GetViewOrigin(uint32_t idx)
{
    if (idx >= m_NumViews)
    {
        throw InvalidArgumentException(
            fmt::format("OriginsDescriptor::GetViewOrigin: view index {} is out of range {}", idx, m_NumViews));
    }
    return m_ViewOrigins[idx].data();
}

// Stored without a range check against the dimension count, unlike the view and coordinate
// setters.
void OriginsDescriptor::SetConcatAxis(unsigned int concatAxis)
{
    m_ConcatAxis = concatAxis;
}

// Position i receives the view that newOrdering[i] names: with origins A, B, C and the ordering
// {2, 0, 1} the result is C, A, B.
void OriginsDescriptor::ReorderOrigins(unsigned int* newOrdering, unsigned int numNewOrdering)
{
    if (numNewOrdering != m_NumViews || newOrdering == nullptr)
    {
        throw InvalidArgumentException("OriginsDescriptor::ReorderOrigins: the new ordering must name every view");
    }
    // The result is built on the side, so an ordering rejected halfway leaves the descriptor as it
    // was. Copying is needed because a moved-out view could not be kept in that case.
    std::vector<std::vector<uint32_t>> reordered(m_NumViews);
    std::vector<bool> used(m_NumViews, false);
    for (unsigned int i = 0; i < numNewOrdering; ++i)
    {
        const unsigned int from = newOrdering[i];
        if (from >= m_NumViews || used[from])
        {
            throw InvalidArgumentException("OriginsDescriptor::ReorderOrigins: the new ordering is no permutation");
        }
        used[from] = true;
        reordered[i] = m_ViewOrigins[from];
    }
    m_ViewOrigins = std::move(reordered);
}

bool OriginsDescriptor::operator==(const OriginsDescriptor& rhs) const
{
    return m_ConcatAxis == rhs.m_ConcatAxis && m_NumViews == rhs.m_NumViews &&
           m_NumDimensions == rhs.m_NumDimensions && m_ViewOrigins == rhs.m_ViewOrigins;
}

// Swaps member by member. It must not fall back on std::swap for whole descriptors, since that
// assigns them and operator= calls swap again, which would recurse without end.
void swap(OriginsDescriptor& first, OriginsDescriptor& second)
{
    using std::swap;
    swap(first.m_ConcatAxis, second.m_ConcatAxis);
    swap(first.m_NumViews, second.m_NumViews);
    swap(first.m_NumDimensions, second.m_NumDimensions);
    swap(first.m_ViewOrigins, second.m_ViewOrigins);
}

ViewsDescriptor::ViewsDescriptor() = default;

ViewsDescriptor::ViewsDescriptor(uint32_t numViews, uint32_t numDimensions)
    // Without views nothing is sized by the dimension count, which a model file may set to anything.
    : m_Origins(numViews, numDimensions),
      m_ViewSizes(numViews, std::vector<uint32_t>(numViews != 0 ? numDimensions : 0u, 0u))
{}

ViewsDescriptor::ViewsDescriptor(const ViewsDescriptor& other) = default;

ViewsDescriptor& ViewsDescriptor::operator=(ViewsDescriptor other)
{
    swap(*this, other);
    return *this;
}

ViewsDescriptor::~ViewsDescriptor() = default;

// The origins part does the range checks, so the error text names OriginsDescriptor.
void ViewsDescriptor::SetViewOriginCoord(uint32_t view, uint32_t coord, uint32_t value)
{
    m_Origins.SetViewOriginCoord(view, coord, value);
}

// m_ViewSizes was built with the same view and dimension counts as m_Origins, so checking against
// those counts also bounds the indexing here. Whether origin plus size fits the split tensor is
// not checked.
void ViewsDescriptor::SetViewSize(uint32_t view, uint32_t coord, uint32_t value)
{
    if (view >= GetNumViews())
    {
        throw InvalidArgumentException(
            fmt::format("ViewsDescriptor::SetViewSize: view argument: {} is out of range {}", view, GetNumViews()));
    }
    if (coord >= GetNumDimensions())
    {
        throw InvalidArgumentException(fmt::format(
            "ViewsDescriptor::SetViewSize: coord argument: {} is out of range {}", coord, GetNumDimensions()));
    }
    m_ViewSizes[view][coord] = value;
}

const uint32_t* ViewsDescriptor::GetViewSizes(uint32_t idx) const
{
    if (idx >= GetNumViews())
    {
        throw InvalidArgumentException(
            fmt::format("ViewsDescriptor::GetViewSizes: view index {} is out of range {}", idx, GetNumViews()));
    }
    return m_ViewSizes[idx].data();
}

bool ViewsDescriptor::operator==(const ViewsDescriptor& rhs) const
{
    return m_Origins == rhs.m_Origins && m_ViewSizes == rhs.m_ViewSizes;
}

// The unqualified call finds the OriginsDescriptor overload for the origins, while the using
// declaration supplies std::swap for the vector.
void swap(ViewsDescriptor& first, ViewsDescriptor& second)
{
    using std::swap;
    swap(first.m_Origins, second.m_Origins);
    swap(first.m_ViewSizes, second.m_ViewSizes);
}

// The masks are unpacked to one flag each for this axis, and the shared range helper does the
// arithmetic. An axis beyond the input shape throws InvalidArgumentException, and one beyond the
// begin, end or stride lists fails in at().
int StridedSliceDescriptor::GetStartForAxis(const TensorShape& inputShape, unsigned int axis) const
{
    return static_cast<int>(ResolveStridedSliceRange(inputShape[axis], m_Begin.at(axis), m_End.at(axis),
                                                     m_Stride.at(axis), IsMasked(m_BeginMask, axis),
                                                     IsMasked(m_EndMask, axis), IsMasked(m_ShrinkAxisMask, axis))
                                .m_Start);
}

// startForAxis should be the result of GetStartForAxis for the same axis. It is used just for a
// shrunk axis; otherwise the range is resolved afresh from the descriptor.
int StridedSliceDescriptor::GetStopForAxis(const TensorShape& inputShape, unsigned int axis, int startForAxis) const
{
    if (IsMasked(m_ShrinkAxisMask, axis))
    {
        // A shrunk axis keeps exactly one element, whatever its end value or end mask says: start
        // 3 gives stop 4.
        return startForAxis + 1;
    }
    // The shrink flag is a plain false because shrunk axes have already returned.
    return static_cast<int>(ResolveStridedSliceRange(inputShape[axis], m_Begin.at(axis), m_End.at(axis),
                                                     m_Stride.at(axis), IsMasked(m_BeginMask, axis),
                                                     IsMasked(m_EndMask, axis), false)
                                .m_Stop);
}

} // namespace norvi
