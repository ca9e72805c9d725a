//
// The runtime: loads optimized networks and runs them.
//
#pragma once

#include "INetwork.hpp"
#include "BackendOptions.hpp"
#include "IProfiler.hpp"
#include "Tensor.hpp"
#include "Types.hpp"

#include <memory>
#include <string>
#include <vector>

namespace norvi
{

using ImportedInputId = unsigned int;
using ImportedOutputId = unsigned int;

class IRuntime;
using IRuntimePtr = std::unique_ptr<IRuntime, void (*)(IRuntime*)>;

class RuntimeImpl;

class IRuntime
{
public:
    struct CreationOptions
    {
        /// Directory searched for dynamic backends; empty searches nothing.
        std::string m_DynamicBackendsPath;
        /// Profile every loaded network from the start.
        bool m_EnableProfiling = false;
        /// Options per backend. "CpuAcc" takes "NumberOfThreads" (0: one per CPU this process may run on); without
        /// it the environment variable ORVANTIS_NUM_THREADS gives the count. A value that is no count from 0 to
        /// 1024 makes Create throw InvalidArgumentException.
        std::vector<BackendOptions> m_BackendOptions;
    };

    static IRuntime* CreateRaw(const CreationOptions& options);
    static IRuntimePtr Create(const CreationOptions& options);
    static void Destroy(IRuntime* runtime);

    /// Takes the optimized network, plans its memory and makes its workloads. Failure leaves no network.
    Status LoadNetwork(NetworkId& networkIdOut, IOptimizedNetworkPtr network);
    Status LoadNetwork(NetworkId& networkIdOut, IOptimizedNetworkPtr network, std::string& errorMessage);

    TensorInfo GetInputTensorInfo(NetworkId networkId, LayerBindingId layerId) const;
    TensorInfo GetOutputTensorInfo(NetworkId networkId, LayerBindingId layerId) const;

    /// Runs the network synchronously. The outputs may be any subset of the network's: the others are computed
    /// into the runtime's own buffers. A binding id that the network does not have, a missing input, a repeated
    /// binding, or a tensor whose element type or byte size differs from the network's throws
    /// InvalidArgumentException. An unknown network id, or a workload that fails at run time (for example an
    /// index out of range), returns Failure.
    Status EnqueueWorkload(NetworkId networkId, const InputTensors& inputTensors, const OutputTensors& outputTensors,
                           std::vector<ImportedInputId> preImportedInputIds = {},
                           std::vector<ImportedOutputId> preImportedOutputIds = {});

    Status UnloadNetwork(NetworkId networkId);

    const IDeviceSpec& GetDeviceSpec() const;

    /// The profiler of a loaded network; empty for an unknown id.
    const std::shared_ptr<IProfiler> GetProfiler(NetworkId networkId) const;

    /// True while a workload of this runtime runs on the backend.
    bool IsBackendBusy(const BackendId& backend) const;

    ~IRuntime();

protected:
    explicit IRuntime(const CreationOptions& options);

    std::unique_ptr<RuntimeImpl> pRuntimeImpl;
};

} // namespace norvi
