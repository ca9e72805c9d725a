//
// Backends loaded from shared objects.
//
// A backend shared object exports three C functions (see DynamicBackendInterface.hpp):
//   const char* NorviBackendGetId();
//   void NorviBackendGetVersion(uint32_t* major, uint32_t* minor);
//   void* NorviBackendFactory();   // a new norvi::IBackendInternal, owned by the caller
//
#pragma once

#include "BackendRegistry.hpp"
#include "Types.hpp"

#include <memory>
#include <string>
#include <vector>

namespace norvi
{

class DynamicBackend
{
public:
    using HandleCloser = std::function<void(const void*)>;
    using HandlePtr = std::unique_ptr<void, HandleCloser>;

    /// Takes an open handle; throws when the interface is missing or its version is not ours.
    explicit DynamicBackend(const void* sharedObjectHandle);
    ~DynamicBackend();

    BackendId GetBackendId() const;
    std::string GetBackendVersion() const;
    BackendRegistry::FactoryFunction GetFactoryFunction() const;

private:
    HandlePtr m_Handle;
    const char* (*m_GetId)() = nullptr;
    void (*m_GetVersion)(uint32_t*, uint32_t*) = nullptr;
    void* (*m_Factory)() = nullptr;
};

using DynamicBackendPtr = std::unique_ptr<DynamicBackend>;

class DynamicBackendUtils
{
public:
    /// The interface version a backend must report.
    static constexpr uint32_t InterfaceMajorVersion = 1;
    static constexpr uint32_t InterfaceMinorVersion = 0;

    /// True when the path names an existing, readable directory.
    static bool IsPathValid(const std::string& path);
    /// The directories to search: the valid ones among the ':'-separated entries of the path; an empty path
    /// gives none.
    static std::vector<std::string> GetBackendPaths(const std::string& overrideBackendPath = "");
    /// The regular "*.so" files (possibly versioned, "*.so.1") of those directories that neither group nor
    /// others may write, sorted by name.
    static std::vector<std::string> GetSharedObjects(const std::vector<std::string>& backendPaths);
    /// Opens each shared object and keeps those that export a valid interface; others are logged and skipped.
    static std::vector<DynamicBackendPtr> CreateDynamicBackends(const std::vector<std::string>& sharedObjects);
    /// Registers each backend whose id is not taken yet; returns the ids it registered.
    static BackendIdSet RegisterDynamicBackends(const std::vector<DynamicBackendPtr>& dynamicBackends);
    static BackendIdSet RegisterDynamicBackends(BackendRegistry& registry,
                                                const std::vector<DynamicBackendPtr>& dynamicBackends);
    static void DeregisterDynamicBackends(const BackendIdSet& dynamicBackends);
};

} // namespace norvi
