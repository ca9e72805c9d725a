/*
 * Turns a data layout into the positions of its channel, height and width dimensions, and of depth
 * for the two 5D layouts, so that a shape can be indexed by role; for NHWC, channels are at 3. The
 * comparison operators look only at the stored layout.
 */
#include <norvi/utils/DataLayoutIndexed.hpp>

#include <norvi/Exceptions.hpp>

namespace norviUtils
{

DataLayoutIndexed::DataLayoutIndexed(norvi::DataLayout dataLayout) : m_DataLayout(dataLayout)
{
    switch (dataLayout)
    {
        case norvi::DataLayout::NHWC:
            m_ChannelsIndex = 3;
            m_HeightIndex = 1;
            m_WidthIndex = 2;
            break;
        case norvi::DataLayout::NCHW:
            m_ChannelsIndex = 1;
            m_HeightIndex = 2;
            m_WidthIndex = 3;
            break;
        case norvi::DataLayout::NDHWC:
            m_DepthIndex = 1;
            m_HeightIndex = 2;
            m_WidthIndex = 3;
            m_ChannelsIndex = 4;
            break;
        case norvi::DataLayout::NCDHW:
            m_ChannelsIndex = 1;
            m_DepthIndex = 2;
            m_HeightIndex = 3;
            m_WidthIndex = 4;
            break;
        // A value outside the four layouts throws, so no object is ever built without channel,
        // height and width positions.
        default:
            throw InvalidArgumentException("Unknown DataLayout value: " + std::to_string(static_cast<int>(dataLayout)));
    }
}

bool operator==(const norvi::DataLayout& dataLayout, const DataLayoutIndexed& indexed)
{
    return dataLayout == indexed.GetDataLayout();
}

bool operator==(const DataLayoutIndexed& indexed, const norvi::DataLayout& dataLayout)
{
    return indexed.GetDataLayout() == dataLayout;
}

} // namespace norviUtils
