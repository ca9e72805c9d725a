//
// Small builders shared by the core tests.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace coretest
{

/// The backend the tests register with kernels of their own: Activation computes x * a + b, Addition adds two
/// tensors of one shape, Subtraction always throws, Pad makes no workload. Float32 only.
constexpr const char* TestBackendId = "CoreTestBackend";

/// Whether a test kernel saw its backend busy in the runtime given to WatchBusy (a non-null runtime starts a new
/// watch; null stops watching and keeps the answer).
void WatchBusy(const norvi::IRuntime* runtime);
bool SawBusy();

inline norvi::TensorInfo Info(std::initializer_list<unsigned int> shape,
                              norvi::DataType type = norvi::DataType::Float32)
{
    return norvi::TensorInfo(norvi::TensorShape(shape), type);
}

inline norvi::TensorInfo ConstInfo(std::initializer_list<unsigned int> shape,
                                   norvi::DataType type = norvi::DataType::Float32)
{
    return norvi::TensorInfo(norvi::TensorShape(shape), type, 0.0f, 0, true);
}

/// A constant of the shape holding 0, 1, 2, ...
struct Constant
{
    explicit Constant(std::initializer_list<unsigned int> shape, norvi::DataType type = norvi::DataType::Float32)
        : m_Info(ConstInfo(shape, type)), m_Bytes(m_Info.GetNumBytes())
    {
        if (type == norvi::DataType::Float32)
        {
            auto* values = reinterpret_cast<float*>(m_Bytes.data());
            for (unsigned int i = 0; i < m_Info.GetNumElements(); ++i)
            {
                values[i] = static_cast<float>(i);
            }
        }
    }
    norvi::ConstTensor Tensor() const { return norvi::ConstTensor(m_Info, m_Bytes.data()); }

    norvi::TensorInfo m_Info;
    std::vector<uint8_t> m_Bytes;
};

/// Connects output slot `from` of `a` to input slot `to` of `b` and describes the output slot.
inline void Link(norvi::IConnectableLayer* a, norvi::IConnectableLayer* b, const norvi::TensorInfo& info,
                 unsigned int to = 0, unsigned int from = 0)
{
    a->GetOutputSlot(from).Connect(b->GetInputSlot(to));
    a->GetOutputSlot(from).SetTensorInfo(info);
}

} // namespace coretest
