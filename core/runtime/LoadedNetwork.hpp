//
// An optimized network turned into workloads over a planned arena of intermediate tensors.
//
#pragma once

#include "Profiler.hpp"
#include "ThreadPool.hpp"
#include "backends/WorkloadData.hpp"
#include "optimizer/OptimizedNetwork.hpp"

#include <norvi/IProfiler.hpp>
#include <norvi/Tensor.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace norvi
{

class LoadedNetwork
{
public:
    /// Plans memory and makes every workload; throws an exception of the family on failure.
    LoadedNetwork(std::unique_ptr<IOptimizedNetwork> network, bool profilingEnabled,
                  std::shared_ptr<ThreadPool> threadPool = nullptr);

    TensorInfo GetInputTensorInfo(LayerBindingId id) const;
    TensorInfo GetOutputTensorInfo(LayerBindingId id) const;

    /// Checks the tensors (InvalidArgumentException) and runs every workload; Failure when one throws. Every
    /// input must be given; outputs may be any subset of the network's.
    Status Execute(const InputTensors& inputs, const OutputTensors& outputs);

    const std::shared_ptr<IProfiler>& GetProfiler() const { return m_Profiler; }
    bool IsBusyOn(const BackendId& backend) const;

    /// Bytes of the intermediate-tensor arena (after buffer reuse).
    size_t GetArenaSize() const { return m_ArenaSize; }

private:
    enum class Storage
    {
        Arena,      ///< intermediate buffer at m_Offset
        Constant,   ///< the constant's own data
        Input,      ///< the caller's input tensor
        UserOutput  ///< written straight into the caller's output tensor
    };

    struct TensorEntry
    {
        Storage m_Storage = Storage::Arena;
        size_t m_Offset = 0;
        size_t m_Bytes = 0;
        /// Readable bytes the tensor needs behind its data: the most that its producer's or a reader's kernel
        /// reads past the end of a buffer.
        size_t m_Room = 0;
        const void* m_Constant = nullptr;
        /// Input or output binding whose tensor this is (Input and UserOutput storage).
        LayerBindingId m_Binding = 0;
        /// Input storage only: copied into m_Staging (m_Bytes + m_Room) before each run, because the caller's
        /// buffer has no room behind it.
        bool m_Staged = false;
        std::vector<uint8_t> m_Staging;
        /// Constant storage only, when the constant's own room is too small: its copy with m_Room behind it.
        std::vector<uint8_t> m_PaddedConstant;
    };

    struct Step
    {
        IWorkloadPtr m_Workload;
        std::vector<size_t> m_Inputs;
        std::vector<size_t> m_Outputs;
        std::string m_Name;
        const char* m_Kind;
        BackendId m_Backend;
        /// The backend whose kernel runs the step (m_Backend's own, or its fallback).
        BackendId m_KernelBackend;
        /// The profiler's kernel column: m_KernelBackend, and " (float)" when the workload decodes quantized data.
        std::string m_KernelLabel;
    };

    struct Binding
    {
        TensorInfo m_Info;
        size_t m_Tensor;
        bool m_Direct; ///< output only: the producer writes into the caller's tensor
        /// Direct output only: where the producer writes in a run that is not given this output.
        std::vector<uint8_t> m_Spare;
    };

    void Plan();

    std::shared_ptr<ThreadPool> m_ThreadPool;
    SpinPolicy m_SpinPolicy;
    std::unique_ptr<IOptimizedNetwork> m_Network;
    std::vector<TensorEntry> m_Tensors;
    std::vector<Step> m_Steps;
    std::map<LayerBindingId, Binding> m_Inputs;
    std::map<LayerBindingId, Binding> m_Outputs;

    std::vector<uint8_t> m_ArenaStorage;
    uint8_t* m_Arena = nullptr;
    size_t m_ArenaSize = 0;

    // Per-run pointer tables, sized at load.
    std::vector<const void*> m_ReadPointers;
    std::vector<void*> m_WritePointers;
    std::vector<std::vector<const void*>> m_StepInputs;
    std::vector<std::vector<void*>> m_StepOutputs;

    std::shared_ptr<IProfiler> m_Profiler;
    std::mutex m_RunMutex;
    std::atomic<long> m_CurrentStep{-1};
};

} // namespace norvi
