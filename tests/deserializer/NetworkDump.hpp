//
// A canonical text of a network: one line per layer (kind, name, descriptor fields, output descriptions, constant
// bytes, binding id, and the lines of its producers), sorted, so that two networks built in different orders
// compare equal exactly when they hold the same layers wired the same way.
//
#pragma once

#include <norvi/INetwork.hpp>

#include <string>
#include <vector>

namespace deserializerTests
{

struct LayerRecord
{
    norvi::LayerType m_Type;
    std::string m_Name;
    std::string m_Descriptor;
    std::vector<norvi::TensorInfo> m_Outputs;
    std::vector<std::vector<uint8_t>> m_Constants;
    std::vector<norvi::TensorInfo> m_ConstantInfos;
    norvi::LayerBindingId m_BindingId = 0;
    /// Producer record index and output slot per input slot; -1 for an unconnected slot.
    std::vector<std::pair<int, unsigned int>> m_Inputs;
};

/// The layers in visiting order.
std::vector<LayerRecord> Records(const norvi::INetwork& network);

/// The records of one kind.
std::vector<LayerRecord> RecordsOf(const norvi::INetwork& network, norvi::LayerType type);

std::string TensorText(const norvi::TensorInfo& info);
std::string DescriptorText(norvi::LayerType type, const norvi::BaseDescriptor& descriptor);

/// Sorted lines, one per layer, producers named by their own line.
std::vector<std::string> CanonicalDump(const norvi::INetwork& network);

} // namespace deserializerTests
