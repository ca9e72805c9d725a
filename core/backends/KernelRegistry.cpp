//
// The kernels of every backend, by (backend, kind), and which kernel runs a layer.
//
#include "WorkloadData.hpp"

#include <norvi/Exceptions.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace norvi
{

// Stores kernels by backend id and layer kind, along with traits per backend, and picks the kernel
// that runs a layer. Registrars fill the two maps through Register and SetTraits; Choose reads
// them through GetTraits and Find. One mutex guards both maps, is taken inside each accessor and
// is not held while a kernel's support function runs.
struct KernelRegistry::Impl
{
    // Registration happens during static initialisation; lookups happen later from any thread.
    mutable std::mutex m_Mutex;
    std::map<std::pair<std::string, int>, KernelEntry> m_Entries;
    std::map<std::string, KernelBackendTraits> m_Traits;
};

KernelRegistry& KernelRegistry::Instance()
{
    static KernelRegistry instance;
    return instance;
}

KernelRegistry::KernelRegistry() : m_Impl(new Impl) {}

void KernelRegistry::Register(const BackendId& backend, LayerType type, KernelEntry entry)
{
    if (entry.m_IsSupported == nullptr || entry.m_Create == nullptr)
    {
        throw InvalidArgumentException("Kernel for " + std::string(GetLayerTypeAsCString(type)) + " on " +
                                       backend.Get() + " needs both a support and a create function");
    }
    std::lock_guard<std::mutex> lock(m_Impl->m_Mutex);
    auto key = std::make_pair(backend.Get(), static_cast<int>(type));
    if (m_Impl->m_Entries.find(key) != m_Impl->m_Entries.end())
    {
        throw InvalidArgumentException("Kernel for " + std::string(GetLayerTypeAsCString(type)) + " on " +
                                       backend.Get() + " registered twice");
    }
    m_Impl->m_Entries[key] = entry;
}

void KernelRegistry::SetTraits(const BackendId& backend, const KernelBackendTraits& traits)
{
    std::lock_guard<std::mutex> lock(m_Impl->m_Mutex);
    m_Impl->m_Traits[backend.Get()] = traits;
}

KernelBackendTraits KernelRegistry::GetTraits(const BackendId& backend) const
{
    std::lock_guard<std::mutex> lock(m_Impl->m_Mutex);
    auto it = m_Impl->m_Traits.find(backend.Get());
    return it == m_Impl->m_Traits.end() ? KernelBackendTraits{} : it->second;
}

// The pointer stays valid after the lock is released: inserting into a std::map moves no existing
// element, and entries are neither erased nor replaced.
const KernelEntry* KernelRegistry::Find(const BackendId& backend, LayerType type) const
{
    std::lock_guard<std::mutex> lock(m_Impl->m_Mutex);
    auto it = m_Impl->m_Entries.find(std::make_pair(backend.Get(), static_cast<int>(type)));
    return it == m_Impl->m_Entries.end() ? nullptr : &it->second;
}

bool KernelRegistry::Choose(const BackendId& backend, const WorkloadInfo& info, KernelChoice& choice,
                            std::string& reason) const
{
    // Choose must not hold the mutex itself, because GetTraits and Find lock it and it is not
    // recursive.
    const KernelBackendTraits traits = GetTraits(backend);
    bool anyKernel = false;
    // Goes one fallback deep: if A falls back to B and B to C, a layer for A never reaches C.
    for (const BackendId& candidate : {backend, traits.m_Fallback})
    {
        const KernelEntry* entry = candidate.IsEmpty() ? nullptr : Find(candidate, info.m_Type);
        if (entry == nullptr)
        {
            continue;
        }
        anyKernel = true;
        reason.clear();
        bool supported = false;
        try
        {
            supported = entry->m_IsSupported(info, reason);
        }
        catch (const std::exception& e)
        {
            // A support function that throws counts as a refusal, so the fallback still gets its
            // turn.
            reason = e.what();
        }
        if (supported)
        {
            // The read room is that of the backend whose kernel won. If CpuAcc has 16 and falls
            // back to a CpuRef without traits, the choice carries 0.
            choice = KernelChoice{candidate, entry, GetTraits(candidate).m_ReadPastEnd};
            return true;
        }
    }
    if (!anyKernel)
    {
        reason = std::string("no kernel for ") + GetLayerTypeAsCString(info.m_Type);
    }
    return false;
}

} // namespace norvi
