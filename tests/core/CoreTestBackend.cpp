//
// The test backend and its kernels.
//
#include "CoreTestHelpers.hpp"

#include "backends/IBackendInternal.hpp"
#include "backends/WorkloadData.hpp"

#include <atomic>
#include <stdexcept>

namespace coretest
{

namespace
{

// Not owned: null means nobody is watching, and the watcher must stop before its runtime is
// destroyed. Atomic, so kernels may run on another thread than the test.
std::atomic<const norvi::IRuntime*> g_Runtime{nullptr};
std::atomic<bool> g_SawBusy{false};

// Runs inside a kernel's Execute, the moment at which the backend should count as busy. It only
// ever sets the flag, so one busy sighting outlasts later idle ones.
void ProbeBusy()
{
    // Loaded once, so the pointer tested is the pointer used even if WatchBusy changes it in
    // between.
    if (const norvi::IRuntime* runtime = g_Runtime.load())
    {
        if (runtime->IsBackendBusy(TestBackendId))
        {
            g_SawBusy = true;
        }
    }
}

// Looks at the inputs only, and writes the reason only when it refuses.
bool Float32Only(const norvi::WorkloadInfo& info, std::string& reason)
{
    for (const auto& tensor : info.m_InputInfos)
    {
        if (tensor.GetDataType() != norvi::DataType::Float32)
        {
            reason = "the test kernels take Float32 only";
            return false;
        }
    }
    return true;
}

class ScaleShift final : public norvi::IWorkload
{
public:
    // Copies what Execute needs, so the workload keeps no reference to the info.
    explicit ScaleShift(const norvi::WorkloadInfo& info)
        : m_A(info.GetDescriptor<norvi::ActivationDescriptor>().m_A),
          m_B(info.GetDescriptor<norvi::ActivationDescriptor>().m_B), m_Count(info.m_OutputInfos[0].GetNumElements())
    {}
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        ProbeBusy();
        const float* in = static_cast<const float*>(inputs[0]);
        float* out = static_cast<float*>(outputs[0]);
        for (unsigned int i = 0; i < m_Count; ++i)
        {
            // With m_A = 2 and m_B = 1, an input of 3 gives 7.
            out[i] = in[i] * m_A + m_B;
        }
    }

private:
    float m_A;
    float m_B;
    unsigned int m_Count;
};

// Does not broadcast: both inputs must hold at least as many elements as the output. It doesn't
// probe, so only Activation can set the busy flag.
class Sum final : public norvi::IWorkload
{
public:
    explicit Sum(const norvi::WorkloadInfo& info) : m_Count(info.m_OutputInfos[0].GetNumElements()) {}
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const float* a = static_cast<const float*>(inputs[0]);
        const float* b = static_cast<const float*>(inputs[1]);
        float* out = static_cast<float*>(outputs[0]);
        for (unsigned int i = 0; i < m_Count; ++i)
        {
            out[i] = a[i] + b[i];
        }
    }

private:
    unsigned int m_Count;
};

// Creation succeeds and the error appears only in Execute, which separates a failing run from a
// failing load.
class Throws final : public norvi::IWorkload
{
public:
    void Execute(const std::vector<const void*>&, const std::vector<void*>&) override
    {
        throw InvalidArgumentException("index 7 is out of range [0, 3)");
    }
};

norvi::IWorkloadPtr MakeScaleShift(const norvi::WorkloadInfo& info)
{
    return std::make_unique<ScaleShift>(info);
}
norvi::IWorkloadPtr MakeSum(const norvi::WorkloadInfo& info)
{
    return std::make_unique<Sum>(info);
}
norvi::IWorkloadPtr MakeThrows(const norvi::WorkloadInfo&)
{
    return std::make_unique<Throws>();
}
// Passes the support check like the others, yet yields a null workload.
norvi::IWorkloadPtr MakeNothing(const norvi::WorkloadInfo&)
{
    return nullptr;
}

class TestBackend final : public norvi::IBackendInternal
{
public:
    const norvi::BackendId& GetId() const override { return m_Id; }
    int GetDeviceState() const override { return static_cast<int>(norvi::BackendDeviceState::PerRuntime); }
    norvi::BackendId GetKernelBackendId() const override { return m_Id; }

private:
    norvi::BackendId m_Id{TestBackendId};
};

// The constructor of the global below registers the backend during static initialisation, without
// a call from a test. The factory makes a new backend each time it is called.
struct Registration
{
    Registration()
    {
        norvi::BackendRegistryInstance().Register(TestBackendId,
                                                  [] { return norvi::IBackendUniquePtr(new TestBackend()); });
    }
} g_Registration;

} // namespace

// The literal must equal TestBackendId, because the backend gives that id as the one its kernels
// are found under.
NORVI_REGISTER_KERNEL("CoreTestBackend", Activation, Float32Only, MakeScaleShift);
NORVI_REGISTER_KERNEL("CoreTestBackend", Addition, Float32Only, MakeSum);
NORVI_REGISTER_KERNEL("CoreTestBackend", Subtraction, Float32Only, MakeThrows);
NORVI_REGISTER_KERNEL("CoreTestBackend", Pad, Float32Only, MakeNothing);

void WatchBusy(const norvi::IRuntime* runtime)
{
    if (runtime != nullptr)
    {
        g_SawBusy = false;
    }
    // Published after the flag is cleared. The other way round, a kernel could report busy and
    // have its answer wiped.
    g_Runtime = runtime;
}

bool SawBusy()
{
    return g_SawBusy.load();
}

} // namespace coretest
