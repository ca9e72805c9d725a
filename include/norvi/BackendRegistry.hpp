//
// The registry of compute backends.
//
#pragma once

#include "Types.hpp"

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace norvi
{

using BackendIdSet = std::unordered_set<BackendId>;

/// Device state codes a backend answers.
enum class BackendDeviceState : int
{
    Idle = 0,      ///< nothing runs on the device
    Busy = 1,      ///< the device is taken
    PerRuntime = 2 ///< shared device: busy exactly while some runtime runs a workload on it
};

/// The public face of a backend object.
class IBackend
{
public:
    virtual ~IBackend() = default;
    virtual const BackendId& GetId() const = 0;
    /// A BackendDeviceState code.
    virtual int GetDeviceState() const = 0;
};

using IBackendUniquePtr = std::unique_ptr<IBackend>;

class BackendRegistry
{
public:
    using FactoryFunction = std::function<IBackendUniquePtr()>;

    /// Registers a factory; an id registered already throws InvalidArgumentException.
    void Register(const BackendId& id, FactoryFunction factory);
    void Deregister(const BackendId& id);
    bool IsBackendRegistered(const BackendId& id) const;
    /// The factory of a registered backend; throws InvalidArgumentException for an unknown id.
    FactoryFunction GetFactory(const BackendId& id) const;
    size_t Size() const;
    BackendIdSet GetBackendIds() const;
    /// "CpuRef, CpuAcc" style list of the registered ids.
    std::string GetBackendIdsAsString() const;

private:
    std::unordered_map<BackendId, FactoryFunction> m_Factories;
};

/// The process-wide registry; "CpuRef" and "CpuAcc" are registered when the library loads.
BackendRegistry& BackendRegistryInstance();

} // namespace norvi
