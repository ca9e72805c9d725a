//
// The contract between the runtime and the kernels of a backend.
//
// A backend kernel is registered once per layer kind, next to its code, with NORVI_REGISTER_KERNEL. At load time
// the runtime builds a WorkloadInfo for each layer (kind, descriptor, constants, every slot's tensor description
// with all shapes known) and asks the kernel of the layer's backend for a workload: configure once, execute many.
//
#pragma once

#include <norvi/Descriptors.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <memory>
#include <string>
#include <vector>

namespace norvi
{

class ThreadPool;

struct WorkloadInfo
{
    LayerType m_Type = LayerType::Input;
    std::string m_Name;
    /// The layer's own descriptor; valid during IsSupported and Create only: copy what the workload needs.
    const BaseDescriptor* m_Descriptor = nullptr;
    /// The layer's constant tensors, in the kind's order. Their data outlives every workload of the network.
    std::vector<ConstTensor> m_Constants;
    /// One per input slot / output slot, in slot order.
    std::vector<TensorInfo> m_InputInfos;
    std::vector<TensorInfo> m_OutputInfos;
    /// One per input slot when the runtime makes the workload: the data of an input that a Constant layer feeds
    /// (the same bytes on every run, alive as long as the workload), null for a computed input. Empty while
    /// support is asked. Lets a kernel decode or pack such inputs once, at creation.
    std::vector<const void*> m_ConstantInputs;
    /// The thread pool of the runtime that makes the workload; null: run on the calling thread.
    ThreadPool* m_ThreadPool = nullptr;
    /// An activation fused into the layer by the optimizer, to apply to output 0; null: none. A kernel that
    /// applies it says so (IWorkload::AppliesFusedActivation); for any other the runtime applies it after the run.
    const ActivationDescriptor* m_FusedActivation = nullptr;
    /// An Addition fused into the layer by the optimizer: Execute gets one input more than m_InputInfos holds, a
    /// tensor of output 0's description to add to it before the fused activation. A kernel that applies it says so
    /// (IWorkload::AppliesFusedAddition); for any other the runtime adds it, and clamps, after the run.
    bool m_FusedAddition = false;

    /// The constant data on an input slot, or null when the input is computed (or not known to be constant).
    const void* GetConstantInput(size_t slot) const
    {
        return slot < m_ConstantInputs.size() ? m_ConstantInputs[slot] : nullptr;
    }

    template <typename Descriptor>
    const Descriptor& GetDescriptor() const
    {
        return *static_cast<const Descriptor*>(m_Descriptor);
    }
};

class IWorkload
{
public:
    virtual ~IWorkload() = default;
    /// inputs[i] points at the data of input slot i, outputs[j] at the buffer of output slot j, each holding
    /// exactly GetNumBytes() of its WorkloadInfo description. Buffers never alias. A failure that only the data
    /// can reveal (an index out of range) throws an exception of the family; the runtime turns it into a
    /// failure status.
    virtual void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) = 0;
    /// True when the workload applies its WorkloadInfo::m_FusedActivation itself (as its operator's output range).
    virtual bool AppliesFusedActivation() const { return false; }
    /// True when the workload adds its WorkloadInfo::m_FusedAddition input itself (then it applies the activation too).
    virtual bool AppliesFusedAddition() const { return false; }
    /// True when the workload computes quantized data by decoding it to float and encoding the result instead of
    /// in the integer arithmetic (results may then be a step away from it); the profiler's backend column says so.
    virtual bool DecodesToFloat() const { return false; }
};

using IWorkloadPtr = std::unique_ptr<IWorkload>;

/// Whether the kernel can run the layer; when not, a sentence saying why (kind and element types named).
using KernelSupportFunction = bool (*)(const WorkloadInfo& info, std::string& reason);
/// Makes the workload; only called after the support function said yes.
using KernelCreateFunction = IWorkloadPtr (*)(const WorkloadInfo& info);

struct KernelEntry
{
    KernelSupportFunction m_IsSupported = nullptr;
    KernelCreateFunction m_Create = nullptr;
};

/// What the runtime must know of a backend's kernels as a whole: the backend whose kernel runs a layer that
/// they do not take (none: the layer cannot run there), and how many bytes past the end of any input or output
/// buffer they may read.
struct KernelBackendTraits
{
    BackendId m_Fallback;
    size_t m_ReadPastEnd = 0;
};

/// The kernel that runs a layer: the backend it belongs to (the assigned one, or that backend's fallback) and
/// the readable room it needs behind every buffer it is given.
struct KernelChoice
{
    BackendId m_Backend;
    const KernelEntry* m_Entry = nullptr;
    size_t m_ReadPastEnd = 0;
};

/// The kernels of every backend, by (backend, kind), and each backend's traits.
class KernelRegistry
{
public:
    static KernelRegistry& Instance();

    void Register(const BackendId& backend, LayerType type, KernelEntry entry);
    void SetTraits(const BackendId& backend, const KernelBackendTraits& traits);
    /// The backend's own kernel for the kind; null when it has none.
    const KernelEntry* Find(const BackendId& backend, LayerType type) const;
    /// The backend's traits; defaults (no fallback, no room) for a backend that set none.
    KernelBackendTraits GetTraits(const BackendId& backend) const;
    /// Asks the backend's own kernel, then its fallback's: the first that takes the layer runs it. False when
    /// neither does, with the reason of the last one asked ("no kernel for <kind>" when there is none).
    bool Choose(const BackendId& backend, const WorkloadInfo& info, KernelChoice& choice, std::string& reason) const;

private:
    struct Impl;
    KernelRegistry();
    std::unique_ptr<Impl> m_Impl;
};

struct KernelRegistrar
{
    KernelRegistrar(const char* backend, LayerType type, KernelSupportFunction isSupported,
                    KernelCreateFunction create)
    {
        KernelRegistry::Instance().Register(BackendId(backend), type, KernelEntry{isSupported, create});
    }
};

struct KernelBackendRegistrar
{
    KernelBackendRegistrar(const char* backend, const char* fallback, size_t readPastEnd)
    {
        KernelRegistry::Instance().SetTraits(BackendId(backend), KernelBackendTraits{BackendId(fallback), readPastEnd});
    }
};

} // namespace norvi

#define NORVI_KERNEL_CONCAT_INNER(a, b) a##b
#define NORVI_KERNEL_CONCAT(a, b) NORVI_KERNEL_CONCAT_INNER(a, b)
/// NORVI_REGISTER_KERNEL("CpuRef", Softmax, IsSoftmaxSupported, CreateSoftmaxWorkload);
#define NORVI_REGISTER_KERNEL(backend, kind, isSupported, create)                                          \
    static ::norvi::KernelRegistrar NORVI_KERNEL_CONCAT(g_KernelRegistrar_, __LINE__)(                       \
        backend, ::norvi::LayerType::kind, isSupported, create)
/// NORVI_REGISTER_KERNEL_BACKEND("CpuAcc", "CpuRef", 16): layers CpuAcc's kernels refuse run on CpuRef's; CpuAcc's
/// kernels may read 16 bytes past any buffer. An empty fallback ("") means none.
#define NORVI_REGISTER_KERNEL_BACKEND(backend, fallback, readPastEnd)                                      \
    static ::norvi::KernelBackendRegistrar NORVI_KERNEL_CONCAT(g_KernelBackendRegistrar_, __LINE__)(         \
        backend, fallback, readPastEnd)
