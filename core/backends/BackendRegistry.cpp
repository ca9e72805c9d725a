//
// The registry of compute backends.
//
#include <norvi/BackendRegistry.hpp>
#include <norvi/Exceptions.hpp>

#include <algorithm>
#include <vector>

namespace norvi
{

// Keeps a map from backend id to factory function and hands out copies of the factories; no
// backend object is created here. A process-wide instance is shared by all callers of the function
// below. Register refuses an id that is already present, so replacing a factory takes a Deregister
// first.
BackendRegistry& BackendRegistryInstance()
{
    // Built on the first call, so static initialisers in other files can register into it whatever
    // order they run in.
    static BackendRegistry instance;
    return instance;
}

void BackendRegistry::Register(const BackendId& id, FactoryFunction factory)
{
    if (m_Factories.find(id) != m_Factories.end())
    {
        throw InvalidArgumentException(id.Get() + " already registered as a backend");
    }
    m_Factories[id] = std::move(factory);
}

void BackendRegistry::Deregister(const BackendId& id)
{
    m_Factories.erase(id);
}

bool BackendRegistry::IsBackendRegistered(const BackendId& id) const
{
    return m_Factories.find(id) != m_Factories.end();
}

BackendRegistry::FactoryFunction BackendRegistry::GetFactory(const BackendId& id) const
{
    auto it = m_Factories.find(id);
    if (it == m_Factories.end())
    {
        throw InvalidArgumentException(id.Get() + " has not been registered as a backend");
    }
    return it->second;
}

size_t BackendRegistry::Size() const
{
    return m_Factories.size();
}

BackendIdSet BackendRegistry::GetBackendIds() const
{
    BackendIdSet result;
    for (const auto& entry : m_Factories)
    {
        result.insert(entry.first);
    }
    return result;
}

std::string BackendRegistry::GetBackendIdsAsString() const
{
    std::vector<std::string> names;
    for (const auto& entry : m_Factories)
    {
        names.push_back(entry.first.Get());
    }
    // Sorting makes the text independent of the map's own order: "CpuRef" and "CpuAcc" give
    // "CpuAcc, CpuRef".
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& name : names)
    {
        if (!text.empty())
        {
            text += ", ";
        }
        text += name;
    }
    return text;
}

} // namespace norvi
