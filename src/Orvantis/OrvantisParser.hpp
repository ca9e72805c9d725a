//
// One loader per front end: creates the front end, builds the network, collects the bindings of the
// requested inputs and outputs, destroys the front end. Every exception passes through.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <cstddef>
#include <string>
#include <vector>

namespace velkar
{

struct ParserParams
{
    std::string m_ModelPath;
    std::vector<std::string> m_InputNames;
    std::vector<norvi::TensorShape> m_InputShapes;
    std::vector<std::string> m_OutputNames;
    size_t m_SubgraphId = 0;
    bool m_IsModelBinary = true;
    bool m_UseStandInForUnsupported = false;
};

template <typename TParser>
struct ParserNetworkImpl
{
    /// Appends one binding per requested input and output name, in the caller's order.
    static norvi::INetworkPtr Parser(const ParserParams& params,
                                     std::vector<norvi::BindingPointInfo>& inputBindings,
                                     std::vector<norvi::BindingPointInfo>& outputBindings);
};

} // namespace velkar
