//
// The facade's implementation: a table of loaded networks, each with its bindings and its own runtime.
//
#pragma once

#include <velkar/IOrvantis.hpp>

#include <norvi/DynamicBackend.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace velkar
{

/// One loaded network.
struct EnvSets
{
    /// The network's own runtime; empty until the first compilation.
    std::shared_ptr<norvi::IRuntime> m_Runtime;
    /// The network as the front end built it.
    std::shared_ptr<norvi::INetwork> m_Network;
    /// The optimized network's id inside m_Runtime; 0 until compiled.
    norvi::NetworkId m_NetworkId = 0;
    std::vector<norvi::BindingPointInfo> m_InputBindings;
    std::vector<norvi::BindingPointInfo> m_OutputBindings;
    /// True only while m_Runtime holds the network under m_NetworkId: a compilation that replaced the runtime
    /// and then failed leaves a runtime without it.
    bool m_IsCompiled = false;
};

class Orvantis final : public IOrvantis
{
public:
    Orvantis();
    explicit Orvantis(const std::string& backendPath);
    Orvantis(const std::vector<std::string>& backends, bool enableProfiling);
    ~Orvantis();

    Orvantis(const Orvantis&) = delete;
    Orvantis& operator=(const Orvantis&) = delete;

    void DestroyNetwork(int networkId) override;
    std::string GetVersion() override;
    std::vector<std::string> GetSupportBackendId() override;
    int GetBackendState(std::string backend) override;
    std::vector<FrontendId> GetSupportedFrontend() override;
    std::vector<DataType> GetSupportedDataType() override;
    int LoadNetwork(const char* modelPath, int& networkId, FrontendId frontend, const ModelParams& params,
                    DataType dataType, QuantizeDataType quantizeDataType) override;
    int NetworkCompile(int networkId, const RuntimeOptions& options,
                       const std::vector<std::string>& backends) override;
    int Inference(int networkId, std::vector<TensorData>& inputs, std::vector<TensorData>& outputs,
                  Priority priority) override;
    int SerializerNetwork(const char* path, int networkId) override;

    static std::vector<norvi::BackendId> ConvterBackendInfo(std::vector<std::string> backends);
    /// True when at least one id is registered; prints "InvalidBackendIds : " for the others.
    static bool CheckRequestedBackendsHasValid(const std::vector<norvi::BackendId>& backends);

    void InitSupportedBackendIds(const std::string& path);
    void RegisterDynamicBackends(const std::string& path);
    bool isBackendBusy(std::string backend);
    int GenericOrvantisNetworkId();
    bool CheckNetworkIdIsValid(int networkId);

    /// Element counts of a binding, 0 for an index past the last one. An id that is not loaded throws
    /// std::out_of_range.
    unsigned int GetOutputSize(int networkId, unsigned int index);
    unsigned int GetInputSize(int networkId, unsigned int index);
    bool CheckInputIndexIsValid(int networkId, unsigned int index);
    bool CheckOutputIndexIsValid(int networkId, unsigned int index);

private:
    std::map<int, EnvSets> m_Networks;
    std::vector<std::unique_ptr<norvi::DynamicBackend>> m_DynamicBackends;
    uint32_t m_NextNetworkId = 0;
    InitParams m_InitParams;
    std::string m_BackendPath;
    std::vector<std::string> m_SupportedBackends;
    std::unordered_set<norvi::BackendId> m_DynamicBackendIds;
};

} // namespace velkar
