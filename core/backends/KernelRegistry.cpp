//
// The kernels of every backend, by (backend, kind).
//
#include "WorkloadData.hpp"

#include <norvi/Exceptions.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace norvi
{

namespace
{

const char* const g_AccBackend = "CpuAcc";
const char* const g_RefBackend = "CpuRef";

} // namespace

struct KernelRegistry::Impl
{
    // Registration happens during static initialisation; lookups happen later from any thread.
    mutable std::mutex m_Mutex;
    std::map<std::pair<std::string, int>, KernelEntry> m_Entries;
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

namespace
{

// CpuAcc falls back to CpuRef when it has no kernel of its own for a layer, or its own says no.
// The function pointers in KernelEntry carry no state, so the combined CpuAcc entry of a kind looks both
// kernels up again by kind on every call.
bool CombinedIsSupported(const WorkloadInfo& info, std::string& reason)
{
    KernelRegistry& registry = KernelRegistry::Instance();
    const KernelEntry* acc = registry.FindOwn(BackendId(g_AccBackend), info.m_Type);
    const KernelEntry* ref = registry.FindOwn(BackendId(g_RefBackend), info.m_Type);
    std::string accReason;
    if (acc != nullptr && acc->m_IsSupported(info, accReason))
    {
        return true;
    }
    if (ref != nullptr)
    {
        return ref->m_IsSupported(info, reason);
    }
    reason = accReason;
    return false;
}

IWorkloadPtr CombinedCreate(const WorkloadInfo& info)
{
    KernelRegistry& registry = KernelRegistry::Instance();
    const KernelEntry* acc = registry.FindOwn(BackendId(g_AccBackend), info.m_Type);
    std::string reason;
    if (acc != nullptr && acc->m_IsSupported(info, reason))
    {
        return acc->m_Create(info);
    }
    const KernelEntry* ref = registry.FindOwn(BackendId(g_RefBackend), info.m_Type);
    if (ref == nullptr)
    {
        throw InvalidArgumentException("No CpuAcc or CpuRef kernel for " +
                                       std::string(GetLayerTypeAsCString(info.m_Type)));
    }
    return ref->m_Create(info);
}

} // namespace

const KernelEntry* KernelRegistry::FindOwn(const BackendId& backend, LayerType type) const
{
    std::lock_guard<std::mutex> lock(m_Impl->m_Mutex);
    auto it = m_Impl->m_Entries.find(std::make_pair(backend.Get(), static_cast<int>(type)));
    return it == m_Impl->m_Entries.end() ? nullptr : &it->second;
}

const KernelEntry* KernelRegistry::Find(const BackendId& backend, LayerType type) const
{
    if (backend.Get() != g_AccBackend)
    {
        return FindOwn(backend, type);
    }
    const KernelEntry* acc = FindOwn(backend, type);
    const KernelEntry* ref = FindOwn(BackendId(g_RefBackend), type);
    if (ref == nullptr)
    {
        return acc;
    }
    if (acc == nullptr)
    {
        return ref;
    }
    static const KernelEntry combined{&CombinedIsSupported, &CombinedCreate};
    return &combined;
}

} // namespace norvi
