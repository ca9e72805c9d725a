//
// IRuntime: the loaded networks of one runtime and the dynamic backends it registered.
//
#include "LoadedNetwork.hpp"
#include "ThreadPool.hpp"

#include <norvi/BackendRegistry.hpp>
#include <norvi/DynamicBackend.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/IRuntime.hpp>
#include <norvi/Logging.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace norvi
{

namespace
{

// Holds its own set of backend ids, so the reference it hands out stays valid as long as this
// object, whatever happens to the registry later.
class DeviceSpec final : public IDeviceSpec
{
public:
    explicit DeviceSpec(BackendIdSet backends) : m_Backends(std::move(backends)) {}
    const BackendIdSet& GetSupportedBackends() const override { return m_Backends; }

private:
    BackendIdSet m_Backends;
};

} // namespace

// The state behind IRuntime. m_Mutex guards m_Networks and m_NextId; the other members are set up
// in the constructor and not changed afterwards. Networks are handed out as shared pointers, so
// callers work on them without holding the lock.
class RuntimeImpl
{
public:
    // The thread count is resolved before any backend is loaded, so an invalid count throws
    // InvalidArgumentException out of the constructor with nothing registered yet.
    explicit RuntimeImpl(const IRuntime::CreationOptions& options)
        : m_Options(options), m_ThreadPool(std::make_shared<ThreadPool>(ResolveThreadCount(options.m_BackendOptions)))
    {
        const std::vector<std::string> paths = DynamicBackendUtils::GetBackendPaths(options.m_DynamicBackendsPath);
        if (!paths.empty())
        {
            m_DynamicBackends =
                DynamicBackendUtils::CreateDynamicBackends(DynamicBackendUtils::GetSharedObjects(paths));
            m_DynamicBackendIds = DynamicBackendUtils::RegisterDynamicBackends(m_DynamicBackends);
        }
        // Read after the dynamic backends are registered, so that their ids can appear in the
        // device spec too. It is a snapshot: later registrations do not show up in it.
        m_DeviceSpec = std::make_unique<DeviceSpec>(BackendRegistryInstance().GetBackendIds());
    }

    // The order matters: networks go first, while the backends they may use are still registered,
    // then the ids are withdrawn, and the members holding the shared objects are destroyed after
    // this body.
    ~RuntimeImpl()
    {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Networks.clear();
        }
        DynamicBackendUtils::DeregisterDynamicBackends(m_DynamicBackendIds);
    }

    // Failures come back as a Status with a logged message, not as a std::exception. The id is
    // written on success alone, so after a failure the caller's variable keeps its old value.
    Status LoadNetwork(NetworkId& id, IOptimizedNetworkPtr network, std::string& error)
    {
        if (!network)
        {
            error = "LoadNetwork: no optimized network was given";
            NORVI_LOG(Error) << error;
            return Status::Failure;
        }
        std::shared_ptr<LoadedNetwork> loaded;
        try
        {
            // Building the network happens outside the lock, so a slow load does not hold up calls
            // on other networks. release() passes ownership from the caller's pointer type to a
            // plain unique_ptr, so the network is consumed even if loading fails.
            loaded = std::make_shared<LoadedNetwork>(std::unique_ptr<IOptimizedNetwork>(network.release()),
                                                     m_Options.m_EnableProfiling, m_ThreadPool);
        }
        catch (const std::exception& e)
        {
            error = std::string("LoadNetwork: ") + e.what();
            NORVI_LOG(Error) << error;
            return Status::Failure;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Ids count up from 0 and are not given out again after an unload: load, unload, load
        // yields 0 and then 1, so a stale id does not reach a newer network.
        id = m_NextId++;
        m_Networks[id] = std::move(loaded);
        return Status::Success;
    }

    // Returns null for an unknown id. The shared pointer is copied under the lock, so the network
    // stays alive for the caller even if it is unloaded right after.
    std::shared_ptr<LoadedNetwork> Find(NetworkId id) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        auto it = m_Networks.find(id);
        return it == m_Networks.end() ? nullptr : it->second;
    }

    // For callers that return a value and have no Status to report an unknown id with; those that
    // do use Find.
    std::shared_ptr<LoadedNetwork> FindChecked(NetworkId id) const
    {
        std::shared_ptr<LoadedNetwork> network = Find(id);
        if (!network)
        {
            throw InvalidArgumentException(fmt::format("No network is loaded under id {}", id));
        }
        return network;
    }

    // Drops the map's reference only. An inference running on another thread holds its own, and
    // the network is destroyed when the last one goes. An unknown id gives Failure.
    Status Unload(NetworkId id)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Networks.erase(id) > 0 ? Status::Success : Status::Failure;
    }

    bool IsBusy(const BackendId& backend) const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& entry : m_Networks)
        {
            if (entry.second->IsBusyOn(backend))
            {
                return true;
            }
        }
        return false;
    }

    const IDeviceSpec& GetDeviceSpec() const { return *m_DeviceSpec; }

private:
    IRuntime::CreationOptions m_Options;
    /// One pool for every network of the runtime; a network keeps it alive while its workloads use it.
    std::shared_ptr<ThreadPool> m_ThreadPool;
    // Declared first: the shared objects stay open until everything else is gone.
    std::vector<DynamicBackendPtr> m_DynamicBackends;
    // The ids that registration returned, kept so that the destructor deregisters these and leaves
    // the other backends in the registry.
    BackendIdSet m_DynamicBackendIds;
    std::unique_ptr<DeviceSpec> m_DeviceSpec;
    // Mutable so that the const lookups can lock it.
    mutable std::mutex m_Mutex;
    std::map<NetworkId, std::shared_ptr<LoadedNetwork>> m_Networks;
    NetworkId m_NextId = 0;
};

IRuntime::IRuntime(const CreationOptions& options) : pRuntimeImpl(std::make_unique<RuntimeImpl>(options)) {}

IRuntime::~IRuntime() = default;

IRuntime* IRuntime::CreateRaw(const CreationOptions& options)
{
    return new IRuntime(options);
}

// Pairs the object with Destroy as its deleter, so that creation and deletion both happen in this
// library. Users of CreateRaw must call Destroy themselves.
IRuntimePtr IRuntime::Create(const CreationOptions& options)
{
    return IRuntimePtr(CreateRaw(options), &IRuntime::Destroy);
}

void IRuntime::Destroy(IRuntime* runtime)
{
    delete runtime;
}

Status IRuntime::LoadNetwork(NetworkId& networkIdOut, IOptimizedNetworkPtr network)
{
    // This overload drops the text, but the failure has still been logged by
    // RuntimeImpl::LoadNetwork.
    std::string ignored;
    return pRuntimeImpl->LoadNetwork(networkIdOut, std::move(network), ignored);
}

Status IRuntime::LoadNetwork(NetworkId& networkIdOut, IOptimizedNetworkPtr network, std::string& errorMessage)
{
    return pRuntimeImpl->LoadNetwork(networkIdOut, std::move(network), errorMessage);
}

TensorInfo IRuntime::GetInputTensorInfo(NetworkId networkId, LayerBindingId layerId) const
{
    return pRuntimeImpl->FindChecked(networkId)->GetInputTensorInfo(layerId);
}

TensorInfo IRuntime::GetOutputTensorInfo(NetworkId networkId, LayerBindingId layerId) const
{
    return pRuntimeImpl->FindChecked(networkId)->GetOutputTensorInfo(layerId);
}

Status IRuntime::EnqueueWorkload(NetworkId networkId, const InputTensors& inputTensors,
                                 const OutputTensors& outputTensors, std::vector<ImportedInputId> preImportedInputIds,
                                 std::vector<ImportedOutputId> preImportedOutputIds)
{
    // This local pointer keeps the network alive through Execute, so UnloadNetwork may be called
    // meanwhile. The id is checked first: an unknown one returns Failure even if pre-imported ids
    // were passed, which would otherwise throw.
    std::shared_ptr<LoadedNetwork> network = pRuntimeImpl->Find(networkId);
    if (!network)
    {
        NORVI_LOG(Error) << "EnqueueWorkload: no network is loaded under id " << networkId;
        return Status::Failure;
    }
    if (!preImportedInputIds.empty() || !preImportedOutputIds.empty())
    {
        // Nothing can be imported ahead of time, so no such id exists.
        throw InvalidArgumentException("EnqueueWorkload: pre-imported tensors are not supported");
    }
    return network->Execute(inputTensors, outputTensors);
}

Status IRuntime::UnloadNetwork(NetworkId networkId)
{
    return pRuntimeImpl->Unload(networkId);
}

const IDeviceSpec& IRuntime::GetDeviceSpec() const
{
    return pRuntimeImpl->GetDeviceSpec();
}

const std::shared_ptr<IProfiler> IRuntime::GetProfiler(NetworkId networkId) const
{
    std::shared_ptr<LoadedNetwork> network = pRuntimeImpl->Find(networkId);
    return network ? network->GetProfiler() : nullptr;
}

bool IRuntime::IsBackendBusy(const BackendId& backend) const
{
    return pRuntimeImpl->IsBusy(backend);
}

} // namespace norvi
