//
// What the run targets do with a network a front end accepted: optimize it for CpuRef, then for CpuAcc before
// CpuRef, load it and run it once each time on zero inputs. Any exception of the family and a Failure status are
// proper refusals; a crash, a hang or a sanitizer report is a finding. Networks whose tensors would need more
// than kMaxTensorBytes in all are not run: their cost says nothing about the model's safety.
//
#pragma once

#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>
#include <norvi/Logging.hpp>
#include <norvi/Tensor.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace fuzzrun
{

constexpr uint64_t kMaxTensorBytes = 1u << 20;

class BindingCollector : public norvi::IStrategy
{
public:
    void ExecuteStrategy(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&,
                         const std::vector<norvi::ConstTensor>&, const char*, const norvi::LayerBindingId id) override
    {
        if (layer->GetType() == norvi::LayerType::Input)
        {
            m_Inputs.push_back(id);
        }
        else if (layer->GetType() == norvi::LayerType::Output)
        {
            m_Outputs.push_back(id);
        }
        for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
        {
            const norvi::IOutputSlot& slot = layer->GetOutputSlot(i);
            if (!slot.IsTensorInfoSet())
            {
                continue;
            }
            uint64_t bytes = norvi::GetDataTypeSize(slot.GetTensorInfo().GetDataType());
            const norvi::TensorShape& shape = slot.GetTensorInfo().GetShape();
            if (shape.GetDimensionality() != norvi::Dimensionality::Specified || !shape.AreAllDimensionsSpecified())
            {
                continue;
            }
            for (unsigned int d = 0; d < shape.GetNumDimensions() && bytes <= kMaxTensorBytes; ++d)
            {
                bytes *= shape[d];
            }
            m_Bytes += bytes > kMaxTensorBytes ? kMaxTensorBytes + 1 : bytes;
        }
    }

    std::vector<norvi::LayerBindingId> m_Inputs;
    std::vector<norvi::LayerBindingId> m_Outputs;
    uint64_t m_Bytes = 0;
};

/// A zeroed buffer that ends where an inaccessible page begins: reading past a caller's tensor faults at once,
/// also in code the sanitizers do not see (XNNPACK's kernels).
class GuardedBuffer
{
public:
    explicit GuardedBuffer(size_t bytes)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t dataPages = (bytes + page - 1) / page;
        m_Length = (dataPages + 1) * page;
        void* map = mmap(nullptr, m_Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED || mprotect(static_cast<uint8_t*>(map) + dataPages * page, page, PROT_NONE) != 0)
        {
            std::abort();
        }
        m_Map = static_cast<uint8_t*>(map);
        m_Data = m_Map + dataPages * page - bytes;
    }
    ~GuardedBuffer() { munmap(m_Map, m_Length); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    uint8_t* Data() const { return m_Data; }

private:
    uint8_t* m_Map = nullptr;
    uint8_t* m_Data = nullptr;
    size_t m_Length = 0;
};

inline void Quiet()
{
    static const bool once = [] {
        norvi::SimpleLogger<norvi::LogSeverity::Error>::Get().Enable(false);
        norvi::SimpleLogger<norvi::LogSeverity::Warning>::Get().Enable(false);
        return true;
    }();
    (void)once;
}

/// Optimizes for the backends, loads and runs the network once.
inline void RunOn(norvi::IRuntime& runtime, const norvi::INetwork& network,
                  const std::vector<norvi::BackendId>& backends, const BindingCollector& bindings)
{
    norvi::IOptimizedNetworkPtr optimized = norvi::Optimize(network, backends, runtime.GetDeviceSpec());
    if (!optimized)
    {
        return;
    }
    norvi::NetworkId id = 0;
    if (runtime.LoadNetwork(id, std::move(optimized)) != norvi::Status::Success)
    {
        return;
    }
    std::vector<std::unique_ptr<GuardedBuffer>> storage;
    norvi::InputTensors inputs;
    norvi::OutputTensors outputs;
    try
    {
        for (norvi::LayerBindingId binding : bindings.m_Inputs)
        {
            norvi::TensorInfo info = runtime.GetInputTensorInfo(id, binding);
            info.SetConstant(true);
            storage.push_back(std::make_unique<GuardedBuffer>(info.GetNumBytes()));
            inputs.emplace_back(binding, norvi::ConstTensor(info, storage.back()->Data()));
        }
        for (norvi::LayerBindingId binding : bindings.m_Outputs)
        {
            const norvi::TensorInfo info = runtime.GetOutputTensorInfo(id, binding);
            storage.push_back(std::make_unique<GuardedBuffer>(info.GetNumBytes()));
            outputs.emplace_back(binding, norvi::Tensor(info, storage.back()->Data()));
        }
        runtime.EnqueueWorkload(id, inputs, outputs);
    }
    catch (const Exception&)
    {
    }
    runtime.UnloadNetwork(id);
}

/// Optimizes, loads and runs the network once per backend choice.
inline void Run(const norvi::INetwork& network)
{
    BindingCollector bindings;
    network.ExecuteStrategy(bindings);
    if (bindings.m_Bytes > kMaxTensorBytes)
    {
        return;
    }
    static norvi::IRuntimePtr runtime = norvi::IRuntime::Create(norvi::IRuntime::CreationOptions());
    // Once on the reference kernels alone, once on the accelerated ones where they serve.
    const std::vector<norvi::BackendId> preferences[] = {{norvi::BackendId("CpuRef")},
                                                         {norvi::BackendId("CpuAcc"), norvi::BackendId("CpuRef")}};
    for (const auto& backends : preferences)
    {
        try
        {
            RunOn(*runtime, network, backends, bindings);
        }
        catch (const Exception&)
        {
        }
    }
}

} // namespace fuzzrun
