//
// Tensor views over the caller's inference containers.
//
#include <velkar/OrvantisUtils.hpp>

#include <norvi/Exceptions.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <type_traits>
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

// The element type a container holds must be the binding's: a vector of ints for a Float32 binding has the
// same count and byte size, but its bits would be read as floats. Floats go with Float32, ints with Signed32,
// bytes with every one-byte type (the quantized types and Boolean).
template <typename T>
bool ElementTypeMatches(norvi::DataType type)
{
    if constexpr (std::is_same_v<T, float>)
    {
        return type == norvi::DataType::Float32;
    }
    else if constexpr (std::is_same_v<T, int>)
    {
        return type == norvi::DataType::Signed32;
    }
    else
    {
        static_assert(sizeof(T) == 1, "a container of bytes");
        return norvi::GetDataTypeSize(type) == 1;
    }
}

template <typename T>
constexpr const char* ContainerTypeName()
{
    return std::is_same_v<T, float> ? "float" : std::is_same_v<T, int> ? "int" : "uint8_t";
}

// Refuses a container of another element type than the binding's; `what` starts the message ("The input
// tensor", "Output tensor").
template <typename T>
void CheckElementType(const std::vector<T>&, const norvi::TensorInfo& info, const char* what)
{
    if (!ElementTypeMatches<T>(info.GetDataType()))
    {
        throw Exception(fmt::format("{} has incorrect element type (expected {} got a container of {})", what,
                                    norvi::GetDataTypeName(info.GetDataType()), ContainerTypeName<T>()));
    }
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
                CheckElementType(container, info, "The input tensor");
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
                CheckElementType(container, info, "Output tensor");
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
