/*
 * Works out the tensor shapes and view origins needed to describe concatenations, reductions and
 * strided slices. The functions keep no state between calls and hand their results back through
 * reference parameters; the concatenation helper relies on its caller to carry the running origin
 * from one input to the next. The concatenation and slice helpers check ranks and list lengths
 * before indexing with them, and report a mismatch as a ParseException that includes the code
 * location.
 */
#include "ParserHelper.hpp"

#include <norvi/Exceptions.hpp>

#include <fmt/format.h>

#include <vector>

namespace norviUtils
{

namespace
{
// NHWC dimensions to their NCHW positions, and back.
const norvi::PermutationVector NHWCToNorvi = {0, 2, 3, 1};
const norvi::PermutationVector NorviToNHWC = {0, 3, 1, 2};
} // namespace

// Call this once per input, in concatenation order, passing the same mergeDimOrigin each time.
// Starting from 0, inputs of size 2 and 3 along the axis get origins 0 and 2, and mergeDimOrigin
// ends at 5, the output's size along that axis. A refused input throws before the descriptor or
// mergeDimOrigin is changed.
void ProcessConcatInputTensorInfo(norvi::TensorInfo& inputTensorInfo, norvi::OriginsDescriptor& concatDescriptor,
                                  const unsigned int& concatAxis, unsigned int inputIndex,
                                  unsigned int& mergeDimOrigin)
{
    const uint32_t inputRank = concatDescriptor.GetNumDimensions();

    // double check dimensions of the tensors
    if (inputTensorInfo.GetNumDimensions() != inputRank)
    {
        throw ParseException(fmt::format(
            "The number of dimensions: {0} for input tensors of the concatenation op should be {1} {2}",
            inputTensorInfo.GetNumDimensions(), inputRank, CHECK_LOCATION().AsString()));
    }
    // This has to come before the code below, which reads the input's shape at concatAxis.
    if (concatAxis >= inputRank)
    {
        throw ParseException(fmt::format("The concatenation axis {0} is out of range for rank {1} {2}", concatAxis,
                                         inputRank, CHECK_LOCATION().AsString()));
    }
    if (inputIndex >= concatDescriptor.GetNumViews())
    {
        throw ParseException(fmt::format("The concatenation input {0} is beyond the {1} views {2}", inputIndex,
                                         concatDescriptor.GetNumViews(), CHECK_LOCATION().AsString()));
    }

    for (unsigned int j = 0; j < concatAxis; ++j)
    {
        concatDescriptor.SetViewOriginCoord(inputIndex, j, 0);
    }

    concatDescriptor.SetViewOriginCoord(inputIndex, concatAxis, mergeDimOrigin);
    mergeDimOrigin += inputTensorInfo.GetShape()[concatAxis];

    for (unsigned int j = concatAxis + 1; j < inputRank; ++j)
    {
        concatDescriptor.SetViewOriginCoord(inputIndex, j, 0);
    }
}

// An axis at or above the input's rank matches no dimension and so has no effect. Of the input's
// info, only the data type is passed on to the output.
void CalculateReducedOutputTensoInfo(const norvi::TensorInfo& inputTensorInfo, const std::set<unsigned int>& axisSet,
                                     bool keepDims, norvi::TensorInfo& outputTensorInfo)
{
    std::vector<unsigned int> outputShapeVector;
    bool dimensionFound = false;
    unsigned int size = 1;

    for (unsigned int i = 0; i < inputTensorInfo.GetNumDimensions(); ++i)
    {
        dimensionFound = false;
        for (unsigned int axis : axisSet)
        {
            if (axis == i)
            {
                dimensionFound = true;
                break;
            }
        }

        if (!dimensionFound)
        {
            size *= inputTensorInfo.GetShape()[i];

            if (keepDims)
            {
                outputShapeVector.push_back(inputTensorInfo.GetShape()[i]);
            }
        }
        else
        {
            if (keepDims)
            {
                // A reduced dimension stays as size 1, so the rank is kept: [2, 3, 4] over axis 1
                // becomes [2, 1, 4].
                outputShapeVector.push_back(1);
            }
        }
    }

    if (keepDims)
    {
        norvi::TensorShape outputTensorShape(static_cast<unsigned int>(outputShapeVector.size()),
                                             outputShapeVector.data());
        outputTensorInfo = norvi::TensorInfo(outputTensorShape, inputTensorInfo.GetDataType());
    }
    else
    {
        // Here the result has one dimension that holds the product of the sizes not reduced: [2,
        // 3, 4] over axis 1 gives 2 * 4 = 8. When every dimension is reduced, size is still its
        // initial 1.
        outputTensorInfo = norvi::TensorInfo({size}, inputTensorInfo.GetDataType());
    }
}

void CalculateStridedSliceOutputTensorInfo(const norvi::TensorInfo& inputTensorInfo,
                                           const norvi::StridedSliceDescriptor& desc,
                                           norvi::TensorInfo& outputTensorInfo)
{
    const norvi::TensorShape& inputShape = inputTensorInfo.GetShape();
    const unsigned int rank = inputShape.GetNumDimensions();

    // Longer lists are accepted; entries past the rank are not read.
    if (desc.m_Begin.size() < rank || desc.m_End.size() < rank || desc.m_Stride.size() < rank)
    {
        throw ParseException(fmt::format(
            "The begin, end and stride lists of a strided slice need {} entries each, got {}, {} and {} {}", rank,
            desc.m_Begin.size(), desc.m_End.size(), desc.m_Stride.size(), CHECK_LOCATION().AsString()));
    }

    std::vector<unsigned int> outputShapeVector;
    for (unsigned int i = 0; i < rank; i++)
    {
        const int stride = desc.m_Stride[i];
        // The stride is a divisor below. Testing it ahead of the shrink mask means a zero is
        // refused even for a dimension that will be dropped.
        if (stride == 0)
        {
            throw ParseException(fmt::format("The stride of dimension {} of a strided slice must not be 0 {}", i,
                                             CHECK_LOCATION().AsString()));
        }
        // A shrunk dimension is left out of the output shape altogether, so each one lowers the
        // output rank by one.
        if (desc.m_ShrinkAxisMask & (1 << i))
        {
            continue;
        }
        // The size is the distance from start to stop divided by the stride, rounded up. Start 1,
        // stop 6, stride 2 gives (6 - 1 + 2 - 1) / 2 = 3, for elements 1, 3 and 5. Start 5, stop
        // 0, stride -2 gives (5 - 0 + 2 - 1) / 2 = 3, for elements 5, 3 and 1.
        const int start = desc.GetStartForAxis(inputShape, i);
        const int stop = desc.GetStopForAxis(inputShape, i, start);

        // 64 bits: begin and end come from the model and may be extreme.
        int64_t newSize = stride > 0 ? (static_cast<int64_t>(stop) - start + stride - 1) / stride
                                     : (static_cast<int64_t>(start) - stop - stride - 1) / (-static_cast<int64_t>(stride));
        // A stop that lies behind start selects nothing: start 4, stop 1, stride 1 gives -3.
        // Without the clamp, the unsigned cast would turn that into a huge dimension.
        if (newSize < 0)
        {
            newSize = 0;
        }
        outputShapeVector.push_back(static_cast<unsigned int>(newSize));
    }

    norvi::TensorShape outputTensorShape(static_cast<unsigned int>(outputShapeVector.size()), outputShapeVector.data());
    outputTensorInfo = norvi::TensorInfo(outputTensorShape, inputTensorInfo.GetDataType());
}

} // namespace norviUtils
