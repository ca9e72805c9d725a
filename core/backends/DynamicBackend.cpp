//
// Backends loaded from shared objects in a directory the caller names.
//
#include "DynamicBackendInterface.hpp"
#include "IBackendInternal.hpp"

#include <norvi/DynamicBackend.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norvi
{

namespace
{

// Turns a colon-separated list of directories into registered backends, in steps that a caller
// chains: GetBackendPaths filters the directories, GetSharedObjects lists candidate files,
// CreateDynamicBackends opens each and wraps its handle, and RegisterDynamicBackends puts the
// factories into a registry. An entry that fails a check is skipped, so it does not stop the
// others. The factories hold raw function pointers into the shared object, so a DynamicBackend has
// to outlive both its registration and the objects its factory made.
template <typename Function>
Function Symbol(void* handle, const char* name)
{
    dlerror();
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr)
    {
        throw BackendUnavailableException(fmt::format("the shared object does not export {}", name));
    }
    return reinterpret_cast<Function>(symbol);
}

/// "libfoo.so", "libfoo.so.1", "libfoo.so.1.2"; not ".so" alone.
bool IsSharedObjectName(const std::string& name)
{
    // Splits at the first ".so" and judges what follows: "libfoo.so.1.2" leaves ".1.2" and passes,
    // "libfoo.so.bak" leaves ".bak" and fails.
    const size_t at = name.find(".so");
    if (at == std::string::npos || at == 0)
    {
        return false;
    }
    const std::string rest = name.substr(at + 3);
    if (rest.empty())
    {
        return true;
    }
    // Version suffix: (".<digits>")+
    size_t i = 0;
    while (i < rest.size())
    {
        // Each round needs a dot and at least one digit, so "libfoo.so." and "libfoo.so.1." are
        // refused. The length test has to come before rest[i + 1] is read.
        if (rest[i] != '.' || i + 1 >= rest.size() || !std::isdigit(static_cast<unsigned char>(rest[i + 1])))
        {
            return false;
        }
        ++i;
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])))
        {
            ++i;
        }
    }
    return true;
}

} // namespace

// Takes ownership of an open handle. m_Handle is initialised before the body runs, so when a
// missing symbol, an unsuitable version or an empty id throws, the deleter still closes the
// library; the caller must not close it again.
DynamicBackend::DynamicBackend(const void* sharedObjectHandle)
    : m_Handle(const_cast<void*>(sharedObjectHandle), [](const void* handle) {
          if (handle != nullptr)
          {
              dlclose(const_cast<void*>(handle));
          }
      })
{
    if (sharedObjectHandle == nullptr)
    {
        throw BackendUnavailableException("No shared object handle was given for a dynamic backend");
    }
    void* handle = m_Handle.get();
    m_GetId = Symbol<const char* (*)()>(handle, DynamicBackendGetIdSymbol);
    m_GetVersion = Symbol<void (*)(uint32_t*, uint32_t*)>(handle, DynamicBackendGetVersionSymbol);
    m_Factory = Symbol<void* (*)()>(handle, DynamicBackendFactorySymbol);

    uint32_t major = 0;
    uint32_t minor = 0;
    m_GetVersion(&major, &minor);
    // Checked before the id or factory function is called. If this library were at 1.2, a backend
    // at 1.0 or 1.2 would pass, while 1.3 and 2.0 would be refused.
    if (major != DynamicBackendUtils::InterfaceMajorVersion || minor > DynamicBackendUtils::InterfaceMinorVersion)
    {
        throw BackendUnavailableException(fmt::format(
            "the backend interface version {}.{} is not compatible with this library's {}.{}", major, minor,
            DynamicBackendUtils::InterfaceMajorVersion, DynamicBackendUtils::InterfaceMinorVersion));
    }
    const char* id = m_GetId();
    if (id == nullptr || *id == '\0')
    {
        throw BackendUnavailableException("the backend reports no id");
    }
}

DynamicBackend::~DynamicBackend() = default;

BackendId DynamicBackend::GetBackendId() const
{
    const char* id = m_GetId();
    // Asks the library again on each call; a null answer becomes an empty id, which
    // RegisterDynamicBackends skips.
    return BackendId(id ? id : "");
}

std::string DynamicBackend::GetBackendVersion() const
{
    uint32_t major = 0;
    uint32_t minor = 0;
    m_GetVersion(&major, &minor);
    return fmt::format("{}.{}", major, minor);
}

BackendRegistry::FactoryFunction DynamicBackend::GetFactoryFunction() const
{
    // The pointer and the id are copied so that the lambda does not refer to this object. The
    // pointer itself is good only while the library stays loaded.
    void* (*factory)() = m_Factory;
    const std::string id = GetBackendId().Get();
    return [factory, id]() -> IBackendUniquePtr {
        void* object = factory();
        if (object == nullptr)
        {
            throw BackendUnavailableException(fmt::format("Dynamic backend {} gave no backend object", id));
        }
        // The cast from void* adjusts nothing, so the library has to convert its object to
        // IBackendInternal* before returning it as void*. Ownership passes to the returned
        // pointer.
        return IBackendUniquePtr(static_cast<IBackendInternal*>(object));
    };
}

bool DynamicBackendUtils::IsPathValid(const std::string& path)
{
    if (path.empty())
    {
        return false;
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
    {
        return false;
    }
    // Listing a directory needs read permission, and reaching the files in it needs execute
    // permission.
    return access(path.c_str(), R_OK | X_OK) == 0;
}

std::vector<std::string> DynamicBackendUtils::GetBackendPaths(const std::string& overrideBackendPath)
{
    // Only the directories the caller names: an empty path searches nothing.
    std::vector<std::string> paths;
    size_t start = 0;
    // For "/a:/b" the pieces start at 0 and 3; the last search finds no colon, so end is capped at
    // the size 5, start becomes 6 and the loop ends.
    while (start <= overrideBackendPath.size() && !overrideBackendPath.empty())
    {
        const size_t end = std::min(overrideBackendPath.find(':', start), overrideBackendPath.size());
        std::string path = overrideBackendPath.substr(start, end - start);
        // Repeats are dropped by exact text only: "/a" and "/a/" both stay, and GetSharedObjects
        // later drops the files they share.
        if (!path.empty() && IsPathValid(path) && std::find(paths.begin(), paths.end(), path) == paths.end())
        {
            paths.push_back(path);
        }
        else if (!path.empty() && !IsPathValid(path))
        {
            NORVI_LOG(Warning) << "Dynamic backends: " << path << " is not a readable directory; skipped";
        }
        start = end + 1;
    }
    return paths;
}

std::vector<std::string> DynamicBackendUtils::GetSharedObjects(const std::vector<std::string>& backendPaths)
{
    std::vector<std::string> result;
    // Device and inode identify a file whatever its path, so a library and a link to it are listed
    // once. The set spans all directories, and the first path found wins.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& directory : backendPaths)
    {
        DIR* dir = opendir(directory.c_str());
        if (dir == nullptr)
        {
            continue;
        }
        std::vector<std::string> names;
        while (const dirent* entry = readdir(dir))
        {
            const std::string name = entry->d_name;
            if (IsSharedObjectName(name))
            {
                names.push_back(name);
            }
        }
        closedir(dir);
        // readdir promises no order; sorting makes the result repeatable and settles which of
        // several names for one file is kept.
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
        {
            // Always a path with a directory part: dlopen never searches the library path for it.
            const std::string path = (directory.back() == '/' ? directory : directory + "/") + name;
            struct stat status;
            // stat follows symbolic links, so the type, permission bits and inode tested below are
            // those of the target.
            if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            {
                NORVI_LOG(Warning) << "Dynamic backends: " << path << " is not a regular file; skipped";
                continue;
            }
            if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            {
                NORVI_LOG(Warning) << "Dynamic backends: " << path
                                   << " may be written by group or others; refused";
                continue;
            }
            if (!seen.insert({status.st_dev, status.st_ino}).second)
            {
                continue; // the same file under another name
            }
            result.push_back(path);
        }
    }
    return result;
}

std::vector<DynamicBackendPtr> DynamicBackendUtils::CreateDynamicBackends(const std::vector<std::string>& sharedObjects)
{
    std::vector<DynamicBackendPtr> backends;
    for (const std::string& path : sharedObjects)
    {
        if (path.find('/') == std::string::npos)
        {
            NORVI_LOG(Warning) << "Dynamic backends: " << path << " has no directory; refused";
            continue;
        }
        // RTLD_NOW resolves all undefined symbols here, so a library that lacks one is skipped now
        // instead of failing at a later call. RTLD_LOCAL keeps its symbols from serving libraries
        // opened afterwards.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            const char* error = dlerror();
            NORVI_LOG(Warning) << "Dynamic backends: cannot open " << path << ": " << (error ? error : "unknown");
            continue;
        }
        try
        {
            backends.push_back(std::make_unique<DynamicBackend>(handle));
        }
        catch (const Exception& e)
        {
            // The handle was closed with the half-built object.
            NORVI_LOG(Warning) << "Dynamic backends: " << path << " refused: " << e.what();
        }
    }
    return backends;
}

BackendIdSet DynamicBackendUtils::RegisterDynamicBackends(const std::vector<DynamicBackendPtr>& dynamicBackends)
{
    return RegisterDynamicBackends(BackendRegistryInstance(), dynamicBackends);
}

BackendIdSet DynamicBackendUtils::RegisterDynamicBackends(BackendRegistry& registry,
                                                          const std::vector<DynamicBackendPtr>& dynamicBackends)
{
    BackendIdSet registered;
    for (const DynamicBackendPtr& backend : dynamicBackends)
    {
        if (!backend)
        {
            continue;
        }
        const BackendId id = backend->GetBackendId();
        // The first holder of an id keeps it, whether it was there before or was added earlier in
        // this loop. Testing here also keeps Register from throwing halfway through the list.
        if (id.IsEmpty() || registry.IsBackendRegistered(id))
        {
            NORVI_LOG(Warning) << "Dynamic backends: id '" << id.Get() << "' is taken or empty; not registered";
            continue;
        }
        registry.Register(id, backend->GetFactoryFunction());
        // Holds only ids added by this call, so handing the set to DeregisterDynamicBackends
        // leaves the built-in backends in place.
        registered.insert(id);
    }
    return registered;
}

// Works on the process-wide registry only; ids added to another registry have to be removed there.
void DynamicBackendUtils::DeregisterDynamicBackends(const BackendIdSet& dynamicBackends)
{
    for (const BackendId& id : dynamicBackends)
    {
        BackendRegistryInstance().Deregister(id);
    }
}

} // namespace norvi
