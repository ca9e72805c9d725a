/*
 * Checked arithmetic on axes and shapes: axes, dimension ranges and element counts that are out of
 * range throw InvalidArgumentException, and the shape functions return new shapes.
 */
#include <norvi/utils/TensorUtils.hpp>

#include <fmt/format.h>

#include <vector>

namespace norviUtils
{

unsigned int GetUnsignedAxis(const unsigned int inputDimension, const int axis)
{
    // Signed and 64 bits wide so that the rank can be negated; for rank 4, axis -1 gives 3 and
    // axis 4 throws.
    const int64_t rank = static_cast<int64_t>(inputDimension);
    if (axis < -rank || axis >= rank)
    {
        throw InvalidArgumentException(
            fmt::format("Axis {} is outside the range [-{}, {}) of a tensor of rank {}", axis, rank, rank, rank));
    }
    return axis < 0 ? static_cast<unsigned int>(rank + axis) : static_cast<unsigned int>(axis);
}

unsigned int GetNumElementsBetween(const norvi::TensorShape& shape, unsigned int first, unsigned int last)
{
    if (first > last || last > shape.GetNumDimensions())
    {
        throw InvalidArgumentException(fmt::format("Invalid dimension range [{}, {}) of a shape of rank {}", first,
                                                   last, shape.GetNumDimensions()));
    }
    uint64_t count = 1;
    for (unsigned int i = first; i < last; ++i)
    {
        // Both factors fit 32 bits, so the product cannot wrap before the check below. An empty
        // range leaves the count at 1.
        count *= shape[i];
        if (count > UINT32_MAX)
        {
            throw InvalidArgumentException("The number of elements does not fit 32 bits");
        }
    }
    return static_cast<unsigned int>(count);
}

norvi::TensorShape ExpandDims(const norvi::TensorShape& shape, int axis)
{
    const unsigned int rank = shape.GetNumDimensions();
    // The axis refers to the result, which has one dimension more: {2, 3} with axis -1 gives {2,
    // 3, 1}.
    const unsigned int position = GetUnsignedAxis(rank + 1, axis);
    std::vector<unsigned int> sizes = shape.AsVector();
    sizes.insert(sizes.begin() + position, 1u);
    return norvi::TensorShape(sizes);
}

// Drops leading ones only, so the result can keep more dimensions than requested: {1, 1, 2, 3}
// reduced to 1 gives {2, 3}.
norvi::TensorShape ReduceDims(const norvi::TensorShape& shape, unsigned int dimensions)
{
    std::vector<unsigned int> sizes = shape.AsVector();
    while (sizes.size() > dimensions && !sizes.empty() && sizes.front() == 1)
    {
        sizes.erase(sizes.begin());
    }
    return norvi::TensorShape(sizes);
}

} // namespace norviUtils
