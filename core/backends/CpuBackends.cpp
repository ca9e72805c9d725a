//
// The built-in CPU backends, registered when the library loads.
//
#include "IBackendInternal.hpp"

#include <norvi/Exceptions.hpp>

#include <memory>

namespace norvi
{

// Puts factories for "CpuRef" and "CpuAcc" into the backend registry during static initialisation,
// and answers which backend's kernels serve a given backend id. The answer comes from building a
// short-lived object through the registered factory and asking it, so built-in and dynamic
// backends take the same path.
IBackendInternal::~IBackendInternal() = default;

namespace
{

class CpuBackend final : public IBackendInternal
{
public:
    explicit CpuBackend(const char* id) : m_Id(id) {}
    const BackendId& GetId() const override { return m_Id; }
    // Shared with every other user of the CPU: busy exactly while a runtime runs a workload on it.
    int GetDeviceState() const override { return static_cast<int>(BackendDeviceState::PerRuntime); }
    BackendId GetKernelBackendId() const override { return m_Id; }

private:
    BackendId m_Id;
};

struct CpuBackendRegistration
{
    CpuBackendRegistration()
    {
        for (const char* id : {"CpuRef", "CpuAcc"})
        {
            // Register throws on a duplicate id, and an exception leaving a static initialiser
            // would end the program.
            if (!BackendRegistryInstance().IsBackendRegistered(id))
            {
                BackendRegistryInstance().Register(id, [id]() -> IBackendUniquePtr {
                    return std::make_unique<CpuBackend>(id);
                });
            }
        }
    }
};

const CpuBackendRegistration g_CpuBackendRegistration;

} // namespace

BackendId GetKernelBackendId(const BackendId& backend)
{
    BackendRegistry::FactoryFunction factory;
    try
    {
        factory = BackendRegistryInstance().GetFactory(backend);
    }
    catch (const InvalidArgumentException& e)
    {
        // Gives an unknown id the same exception type as the two failures below.
        throw BackendUnavailableException(e.what());
    }
    if (!factory)
    {
        throw BackendUnavailableException(backend.Get() + " has no backend factory");
    }
    // The object lives only until this function returns; the id is returned by value and outlasts
    // it.
    IBackendUniquePtr object = factory();
    if (!object)
    {
        throw BackendUnavailableException(backend.Get() + " gave no backend object");
    }
    if (const auto* internal = dynamic_cast<const IBackendInternal*>(object.get()))
    {
        return internal->GetKernelBackendId();
    }
    return backend;
}

} // namespace norvi
