//
// Indices of the channel, height, width and depth dimensions of a data layout.
//
#pragma once

#include <norvi/Types.hpp>

namespace norviUtils
{

class DataLayoutIndexed
{
public:
    /// Throws InvalidArgumentException for a value that is no layout.
    DataLayoutIndexed(norvi::DataLayout dataLayout);

    norvi::DataLayout GetDataLayout() const { return m_DataLayout; }
    unsigned int GetChannelsIndex() const { return m_ChannelsIndex; }
    unsigned int GetHeightIndex() const { return m_HeightIndex; }
    unsigned int GetWidthIndex() const { return m_WidthIndex; }
    /// Only for NDHWC and NCDHW; 0 otherwise.
    unsigned int GetDepthIndex() const { return m_DepthIndex; }

private:
    norvi::DataLayout m_DataLayout;
    unsigned int m_ChannelsIndex = 0;
    unsigned int m_HeightIndex = 0;
    unsigned int m_WidthIndex = 0;
    unsigned int m_DepthIndex = 0;
};

bool operator==(const norvi::DataLayout& dataLayout, const DataLayoutIndexed& indexed);
bool operator==(const DataLayoutIndexed& indexed, const norvi::DataLayout& dataLayout);

} // namespace norviUtils
