//
// Pairs inference containers with a network's bindings as tensor views over the containers' data
// (nothing is copied: the containers must stay alive and unresized while the views are used).
//
#pragma once

#include <velkar/IOrvantis.hpp>

#include <norvi/Tensor.hpp>

#include <vector>

namespace OrvantisUtils
{

/// Constant views, one per binding. The counts, each container's element count and its byte size must
/// match the binding exactly; otherwise an Exception is thrown.
template <typename TContainer>
norvi::InputTensors MakeInputTensors(const std::vector<norvi::BindingPointInfo>& bindings,
                                     const std::vector<TContainer>& data);

/// Writable views, one per binding, with the same checks.
template <typename TContainer>
norvi::OutputTensors MakeOutputTensors(const std::vector<norvi::BindingPointInfo>& bindings,
                                       std::vector<TContainer>& data);

extern template norvi::InputTensors MakeInputTensors<TensorData>(const std::vector<norvi::BindingPointInfo>&,
                                                                 const std::vector<TensorData>&);
extern template norvi::OutputTensors MakeOutputTensors<TensorData>(const std::vector<norvi::BindingPointInfo>&,
                                                                   std::vector<TensorData>&);

} // namespace OrvantisUtils
