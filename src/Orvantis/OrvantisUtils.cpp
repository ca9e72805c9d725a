//
// Tensor views over the caller's inference containers.
//
#include <velkar/OrvantisUtils.hpp>

#include <norvi/Exceptions.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <variant>

namespace OrvantisUtils
{

namespace
{

// Equal element counts are not enough: a byte vector must never be read or written as floats, or the
// runtime would touch up to four times its length.
template <typename T>
bool ByteSizeMatches(const std::vector<T>& container, const norvi::TensorInfo& info)
{
    return static_cast<uint64_t>(container.size()) * sizeof(T) == static_cast<uint64_t>(info.GetNumBytes());
}

} // namespace

template <typename TContainer>
norvi::InputTensors MakeInputTensors(const std::vector<norvi::BindingPointInfo>& bindings,
                                     const std::vector<TContainer>& data)
{
    if (bindings.size() != data.size())
    {
        throw Exception(fmt::format("The number of inputs does not match number of tensor data containers: {0} != {1}",
                                    bindings.size(), data.size()));
    }

    norvi::InputTensors inputTensors;
    inputTensors.reserve(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i)
    {
        norvi::TensorInfo info = bindings[i].second;
        info.SetConstant(true);
        std::visit(
            [&](const auto& container) {
                const unsigned int numElements = info.GetShape().GetNumElements();
                if (container.size() != numElements)
                {
                    throw Exception(fmt::format("The input tensor has incorrect size (expected {0} got {1})",
                                                numElements, container.size()));
                }
                if (!ByteSizeMatches(container, info))
                {
                    throw Exception(fmt::format("The input tensor has incorrect byte size (expected {0} got {1})",
                                                info.GetNumBytes(),
                                                container.size() * sizeof(container.front())));
                }
                inputTensors.emplace_back(bindings[i].first, norvi::ConstTensor(info, container.data()));
            },
            data[i]);
    }
    return inputTensors;
}

template <typename TContainer>
norvi::OutputTensors MakeOutputTensors(const std::vector<norvi::BindingPointInfo>& bindings,
                                       std::vector<TContainer>& data)
{
    if (bindings.size() != data.size())
    {
        throw Exception(fmt::format("Number of outputs does not match numberof tensor data containers: {0} != {1}",
                                    bindings.size(), data.size()));
    }

    norvi::OutputTensors outputTensors;
    outputTensors.reserve(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i)
    {
        const norvi::TensorInfo& info = bindings[i].second;
        std::visit(
            [&](auto& container) {
                if (container.size() != info.GetShape().GetNumElements())
                {
                    throw Exception("Output tensor has incorrect size");
                }
                if (!ByteSizeMatches(container, info))
                {
                    throw Exception(fmt::format("Output tensor has incorrect byte size (expected {0} got {1})",
                                                info.GetNumBytes(),
                                                container.size() * sizeof(container.front())));
                }
                outputTensors.emplace_back(bindings[i].first, norvi::Tensor(info, container.data()));
            },
            data[i]);
    }
    return outputTensors;
}

template norvi::InputTensors MakeInputTensors<TensorData>(const std::vector<norvi::BindingPointInfo>&,
                                                          const std::vector<TensorData>&);
template norvi::OutputTensors MakeOutputTensors<TensorData>(const std::vector<norvi::BindingPointInfo>&,
                                                            std::vector<TensorData>&);

} // namespace OrvantisUtils
