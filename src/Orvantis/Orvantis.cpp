//
// The facade: creation, queries, loading, compilation, inference and saving.
//
#include <velkar/Orvantis.hpp>
#include <velkar/OrvantisVersion.hpp>
#include <velkar/OrvantisUtils.hpp>

#include "OrvantisParser.hpp"

#include <norvi/BackendRegistry.hpp>
#include <norvi/Exceptions.hpp>
#include <norvi/IProfiler.hpp>
#include <norvi/Logging.hpp>

#include <norviCaffeParser/ICaffeParser.hpp>
#include <norviDeserializer/IDeserializer.hpp>
#include <norviOnnxParser/IOnnxParser.hpp>
#include <norviSerializer/ISerializer.hpp>
#include <norviTfLiteParser/ITfLiteParser.hpp>
#include <norviTfParser/ITfParser.hpp>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <ios>
#include <iostream>
#include <new>
#include <sstream>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkar
{

namespace
{

// A relative path: the report lands in the working directory of the process.
constexpr const char* ProfilingReportFile = "profilingmessage.txt";

void PrintLine(const std::string& line)
{
    std::cout << line << std::endl;
}

using LoaderFunction = norvi::INetworkPtr (*)(const ParserParams&, std::vector<norvi::BindingPointInfo>&,
                                              std::vector<norvi::BindingPointInfo>&);

// Indexed by FrontendId.
constexpr LoaderFunction Loaders[] = {
    &ParserNetworkImpl<norviTfParser::ITfParser>::Parser,           // 0 TensorFlow
    &ParserNetworkImpl<norviTfLiteParser::ITfLiteParser>::Parser,   // 1 TFlite
    &ParserNetworkImpl<norviCaffeParser::ICaffeParser>::Parser,     // 2 Caffe
    &ParserNetworkImpl<norviOnnxParser::IOnnxParser>::Parser,       // 3 ONNX
    &ParserNetworkImpl<norviDeserializer::IDeserializer>::Parser,   // 4 OrvantisIR
};
// Derived from the table, so the range check in LoadNetwork follows when a loader is added at the
// end.
constexpr uint32_t NumLoaders = sizeof(Loaders) / sizeof(Loaders[0]);

// A model that needs more memory than the process may have, or a read that fails inside the standard library,
// is a model that cannot be loaded: both become the ParseException of a file that is not a model, so that the
// caller gets a status code and not an exception of another family.
norvi::INetworkPtr RunLoader(LoaderFunction loader, const ParserParams& params,
                             std::vector<norvi::BindingPointInfo>& inputBindings,
                             std::vector<norvi::BindingPointInfo>& outputBindings)
{
    try
    {
        // Exceptions of other types, such as FileNotFoundException, pass through unchanged to
        // LoadNetwork, which gives them their own status codes.
        return loader(params, inputBindings, outputBindings);
    }
    catch (const std::bad_alloc&)
    {
        throw ParseException("Not enough memory to load the model " + params.m_ModelPath);
    }
    catch (const std::ios_base::failure& e)
    {
        throw ParseException("Cannot read the model " + params.m_ModelPath + ": " + e.what());
    }
}

constexpr uint32_t MaxDataType = 8;

// Valid when at least one size is used and the count of sizes in use ends exactly at the first 0.
bool IsValidInputShape(const InputShape& shape)
{
    // 5 means that no 0 was found. The sizes {1, 224, 224, 3, 0} give 4 and need m_NumDims 4; {1,
    // 0, 3, 0, 0} gives 1, so a count of 3 is rejected.
    uint32_t firstZero = 5;
    for (uint32_t i = 0; i < 5; ++i)
    {
        if (shape.m_Dims[i] == 0)
        {
            firstZero = i;
            break;
        }
    }
    // The first test is needed because a record of zeros has its first 0 at position 0, which
    // would match m_NumDims 0.
    return shape.m_NumDims != 0 && shape.m_NumDims == firstZero;
}

// The text is built before the logger is asked, because messages receives it even when warnings
// are disabled. Both get the same string, label included.
void Report(const char* label, const std::string& message, norvi::Optional<std::vector<std::string>&> messages)
{
    std::stringstream text;
    text << label << message;
    auto& logger = norvi::SimpleLogger<norvi::LogSeverity::Warning>::Get();
    if (logger.Enabled())
    {
        norvi::ScopedRecord record(logger.Sinks(), norvi::LogSeverity::Warning, true);
        record << text.str();
    }
    if (messages.has_value())
    {
        messages.value().push_back(text.str());
    }
}

} // namespace

void ReportError(const std::string& message, norvi::Optional<std::vector<std::string>&> messages)
{
    Report("ERROR: ", message, messages);
}

void ReportWarning(const std::string& message, norvi::Optional<std::vector<std::string>&> messages)
{
    Report("WARNING: ", message, messages);
}

// ---- creation ----

IOrvantisPtr IOrvantis::Create()
{
    norvi::ConfigureLogging(true, false, norvi::LogSeverity::Error);
    return IOrvantisPtr(new Orvantis(), &IOrvantis::Destroy);
}

IOrvantisPtr IOrvantis::Create(const char* backendPath)
{
    norvi::ConfigureLogging(true, false, norvi::LogSeverity::Error);
    if (backendPath == nullptr)
    {
        // A function-pointer deleter must be given even for an empty result; unique_ptr does not
        // call it on null.
        return IOrvantisPtr(nullptr, &IOrvantis::Destroy);
    }
    const std::string path(backendPath);
    // Checked before construction, because the constructor already loads and registers what it
    // finds under the path.
    if (!norvi::DynamicBackendUtils::IsPathValid(path))
    {
        return IOrvantisPtr(nullptr, &IOrvantis::Destroy);
    }
    return IOrvantisPtr(new Orvantis(path), &IOrvantis::Destroy);
}

// The names are checked against the registry as it stands before the new facade registers
// anything. One registered name is enough; the others are printed.
IOrvantisPtr IOrvantis::Create(const std::vector<std::string>& backends, bool enableProfiling)
{
    norvi::ConfigureLogging(true, false, norvi::LogSeverity::Error);
    // Only the returned facade is built: a throwaway one would deregister, when destroyed, dynamic backends
    // that the returned one still lists.
    if (!Orvantis::CheckRequestedBackendsHasValid(Orvantis::ConvterBackendInfo(backends)))
    {
        return IOrvantisPtr(nullptr, &IOrvantis::Destroy);
    }
    return IOrvantisPtr(new Orvantis(backends, enableProfiling), &IOrvantis::Destroy);
}

void IOrvantis::Destroy(IOrvantis* orvantis)
{
    if (orvantis == nullptr)
    {
        return;
    }
    for (int networkId : orvantis->m_NetworkIds)
    {
        orvantis->DestroyNetwork(networkId);
    }
    // The base destructor is protected and not virtual, so the delete has to go through the
    // concrete type. The cast holds because the Create functions build nothing but Orvantis
    // objects. Networks still loaded are released by its destructor.
    delete static_cast<Orvantis*>(orvantis);
}

Orvantis::Orvantis()
{
    InitSupportedBackendIds(m_BackendPath);
}

Orvantis::Orvantis(const std::string& backendPath) : m_BackendPath(backendPath)
{
    InitSupportedBackendIds(m_BackendPath);
}

Orvantis::Orvantis(const std::vector<std::string>& backends, bool enableProfiling)
{
    m_InitParams.m_Backends = ConvterBackendInfo(backends);
    m_InitParams.m_EnableProfiling = enableProfiling;
    InitSupportedBackendIds(m_BackendPath);
}

Orvantis::~Orvantis()
{
    // Networks and runtimes go first: their workloads may run code of the dynamic backends' shared objects,
    // which are closed when m_DynamicBackends is destroyed.
    m_Networks.clear();
    // Only the ids this facade registered are withdrawn. It happens in the destructor body, so the
    // registry has dropped them before the member m_DynamicBackends is destroyed.
    norvi::DynamicBackendUtils::DeregisterDynamicBackends(m_DynamicBackendIds);
}

// Goes from the path to backend directories, to shared objects, to backend objects, to registered
// ids. The last two are kept as members: the objects hold the libraries open, and the ids tell the
// destructor what to deregister.
void Orvantis::RegisterDynamicBackends(const std::string& path)
{
    const std::vector<std::string> backendPaths = norvi::DynamicBackendUtils::GetBackendPaths(path);
    const std::vector<std::string> sharedObjects = norvi::DynamicBackendUtils::GetSharedObjects(backendPaths);
    m_DynamicBackends = norvi::DynamicBackendUtils::CreateDynamicBackends(sharedObjects);
    m_DynamicBackendIds = norvi::DynamicBackendUtils::RegisterDynamicBackends(m_DynamicBackends);
}

// Registration comes first so that the dynamic backends appear in the list. The list is a
// snapshot: a later change to the registry does not reach it, which is why GetBackendState asks
// the registry again.
void Orvantis::InitSupportedBackendIds(const std::string& path)
{
    RegisterDynamicBackends(path);
    for (const norvi::BackendId& id : norvi::BackendRegistryInstance().GetBackendIds())
    {
        m_SupportedBackends.push_back(id.Get());
    }
}

// Order and duplicates are kept and no name is checked here; CheckRequestedBackendsHasValid does
// that.
std::vector<norvi::BackendId> Orvantis::ConvterBackendInfo(std::vector<std::string> backends)
{
    std::vector<norvi::BackendId> ids;
    ids.reserve(backends.size());
    for (const std::string& name : backends)
    {
        ids.emplace_back(name);
    }
    return ids;
}

// With only CpuAcc registered, {CpuAcc, Foo} prints "InvalidBackendIds : Foo" and returns true,
// while {Foo, Bar} prints "InvalidBackendIds : Foo, Bar" and returns false. An empty list returns
// false without printing.
bool Orvantis::CheckRequestedBackendsHasValid(const std::vector<norvi::BackendId>& backends)
{
    if (backends.empty())
    {
        return false;
    }
    const norvi::BackendIdSet registered = norvi::BackendRegistryInstance().GetBackendIds();
    bool hasValid = false;
    std::string invalidIds;
    for (const norvi::BackendId& id : backends)
    {
        if (registered.count(id) != 0)
        {
            hasValid = true;
        }
        else
        {
            if (!invalidIds.empty())
            {
                invalidIds += ", ";
            }
            invalidIds += id.Get();
        }
    }
    if (!invalidIds.empty())
    {
        PrintLine("InvalidBackendIds : " + invalidIds);
    }
    return hasValid;
}

// ---- queries ----

void Orvantis::DestroyNetwork(int networkId)
{
    auto it = m_Networks.find(networkId);
    if (it == m_Networks.end())
    {
        return;
    }
    // The entry gives up its network and runtime before it is erased. The id does not become free
    // again, since the counter only moves forward, and a second call with it is ignored.
    it->second.m_Network.reset();
    it->second.m_Runtime.reset();
    m_Networks.erase(it);
}

std::string Orvantis::GetVersion()
{
    return std::string("Orvantis Version:") + ORVANTIS_VERSION;
}

std::vector<std::string> Orvantis::GetSupportBackendId()
{
    return m_SupportedBackends;
}

std::vector<FrontendId> Orvantis::GetSupportedFrontend()
{
    return {FrontendId::TensorFlow, FrontendId::TFlite, FrontendId::Caffe, FrontendId::ONNX};
}

std::vector<DataType> Orvantis::GetSupportedDataType()
{
    return {DataType::Float32,  DataType::Float16, DataType::QAsymmU8, DataType::Signed32, DataType::Boolean,
            DataType::QSymmS16, DataType::QSymmS8, DataType::QAsymmS8, DataType::BFloat16};
}

int Orvantis::GetBackendState(std::string backend)
{
    const bool isSupported =
        std::find(m_SupportedBackends.begin(), m_SupportedBackends.end(), backend) != m_SupportedBackends.end();
    if (!isSupported)
    {
        PrintLine("Orvantis::GetBackendState invalid device: " + backend);
        return 3;
    }

    try
    {
        // A supported name may have been deregistered since (a dynamic backend of another facade).
        norvi::BackendRegistry& registry = norvi::BackendRegistryInstance();
        const norvi::BackendId id(backend);
        norvi::BackendRegistry::FactoryFunction factory;
        if (registry.IsBackendRegistered(id))
        {
            factory = registry.GetFactory(id);
        }
        // The factory stays empty for a name that is no longer registered, so that case and a
        // factory that returns no object share the exit below.
        norvi::IBackendUniquePtr backendObject = factory ? factory() : nullptr;
        if (!backendObject)
        {
            PrintLine("Orvantis::GetBackendState invalid device: " + backend);
            return 3;
        }
        const int deviceState = backendObject->GetDeviceState();
        backendObject.reset();
        // Device state 0 is reported as idle and 1 as busy (2). State 2 does not settle the
        // question, so the runtimes of this facade decide between 2 and 0. Other values count as
        // unavailable.
        switch (deviceState)
        {
            case 0: return 0;
            case 1: return 2;
            case 2: return isBackendBusy(backend) ? 2 : 0;
            default: return 3;
        }
    }
    catch (const BackendUnavailableException& e)
    {
        PrintLine(std::string("Orvantis::GetBackendState - Exception msg :") + e.what());
        return 3;
    }
}

bool Orvantis::isBackendBusy(std::string backend)
{
    // Only networks of this facade are asked. Entries without a runtime, such as those not yet
    // compiled, are skipped.
    const norvi::BackendId id(backend);
    for (const auto& entry : m_Networks)
    {
        if (entry.second.m_Runtime && entry.second.m_Runtime->IsBackendBusy(id))
        {
            return true;
        }
    }
    return false;
}

// LoadNetwork draws from the same counter, so each call here uses up an id and leaves a gap in the
// ids of loaded networks.
int Orvantis::GenericOrvantisNetworkId()
{
    return static_cast<int>(m_NextNetworkId++);
}

bool Orvantis::CheckNetworkIdIsValid(int networkId)
{
    return m_Networks.count(networkId) != 0;
}

unsigned int Orvantis::GetOutputSize(int networkId, unsigned int index)
{
    const EnvSets& entry = m_Networks.at(networkId);
    if (index >= entry.m_OutputBindings.size())
    {
        return 0;
    }
    // Counts elements and not bytes: a Float32 output of shape {1, 10} gives 10, not 40. Inference
    // compares this with the container's size.
    return entry.m_OutputBindings[index].second.GetShape().GetNumElements();
}

unsigned int Orvantis::GetInputSize(int networkId, unsigned int index)
{
    const EnvSets& entry = m_Networks.at(networkId);
    if (index >= entry.m_InputBindings.size())
    {
        return 0;
    }
    return entry.m_InputBindings[index].second.GetShape().GetNumElements();
}

bool Orvantis::CheckInputIndexIsValid(int networkId, unsigned int index)
{
    return index < m_Networks.at(networkId).m_InputBindings.size();
}

bool Orvantis::CheckOutputIndexIsValid(int networkId, unsigned int index)
{
    return index < m_Networks.at(networkId).m_OutputBindings.size();
}

// ---- loading ----

int Orvantis::LoadNetwork(const char* modelPath, int& networkId, FrontendId frontend, const ModelParams& params,
                          DataType dataType, QuantizeDataType)
{
    if (modelPath == nullptr)
    {
        return 0;
    }

    ParserParams parserParams;
    parserParams.m_ModelPath = modelPath;
    parserParams.m_InputNames = params.m_InputNames;
    parserParams.m_OutputNames = params.m_OutputNames;
    for (const InputShape& shape : params.m_InputShapes)
    {
        // Runs before the front-end check and for every front end: an invalid record gives 11 even
        // if the front end would not use the shapes or its id is unknown.
        if (!IsValidInputShape(shape))
        {
            return 11;
        }
        parserParams.m_InputShapes.emplace_back(shape.m_NumDims, shape.m_Dims);
    }
    const uint32_t modelFormat = static_cast<uint32_t>(params.m_ModelFormat);
    // The unsigned conversion sends negative values to binary as well: -1 becomes 4294967295,
    // which is above 2.
    parserParams.m_IsModelBinary = modelFormat == 0 || modelFormat > 2;

    // Guards the index into Loaders. The unsigned comparison also catches negative ids, while the
    // message prints the signed value.
    if (static_cast<uint32_t>(frontend) >= NumLoaders)
    {
        PrintLine("unknown frontend id : " + std::to_string(static_cast<int32_t>(frontend)));
        return 2;
    }

    std::vector<norvi::BindingPointInfo> inputBindings;
    std::vector<norvi::BindingPointInfo> outputBindings;
    // A placeholder, since this pointer type needs a deleter from the start. The assignment from
    // RunLoader replaces the pointer and the deleter together.
    norvi::INetworkPtr network(nullptr, [](norvi::INetwork*) {});
    // A failed load changes nothing in the facade: networkId and m_Networks are touched only after
    // all checks have passed.
    try
    {
        network = RunLoader(Loaders[static_cast<uint32_t>(frontend)], parserParams, inputBindings, outputBindings);
    }
    catch (const FileNotFoundException& e)
    {
        PrintLine("LoadNetwork - file " + parserParams.m_ModelPath + " not found.");
        PrintLine(std::string("LoadNetwork - Exception msg: ") + e.what());
        return 6;
    }
    catch (const InvalidArgumentException& e)
    {
        PrintLine(std::string("LoadNetwork - InvalidArgumentException msg: ") + e.what());
        return 8;
    }
    catch (const ParseException& e)
    {
        PrintLine(std::string("LoadNetwork - ParseException msg: ") + e.what());
        return 11;
    }

    // Checked after the model was parsed, so a missing file combined with a bad data type gives 6
    // and not 10. The parsed network is released on return.
    if (static_cast<uint32_t>(dataType) > MaxDataType)
    {
        PrintLine("LoadNetwork - DataType is invalid");
        return 10;
    }

    EnvSets entry;
    // The shared pointer takes over the deleter along with the network, so it is still released
    // the way its creator intended.
    entry.m_Network = std::shared_ptr<norvi::INetwork>(std::move(network));
    entry.m_InputBindings = std::move(inputBindings);
    entry.m_OutputBindings = std::move(outputBindings);
    const int id = static_cast<int>(m_NextNetworkId++);
    networkId = id;
    m_Networks.emplace(id, std::move(entry));
    return 1;
}

// ---- compilation and inference ----

int Orvantis::NetworkCompile(int networkId, const RuntimeOptions& options, const std::vector<std::string>& backends)
{
    auto it = m_Networks.find(networkId);
    if (it == m_Networks.end())
    {
        return 7;
    }
    EnvSets& entry = it->second;

    std::vector<norvi::BackendId> backendIds = ConvterBackendInfo(backends);
    // The registered ids replace the given names, so an unregistered name in the argument does not
    // matter here.
    if (options.m_UseAllBackends)
    {
        backendIds.clear();
        for (const norvi::BackendId& id : norvi::BackendRegistryInstance().GetBackendIds())
        {
            backendIds.push_back(id);
        }
    }
    // Comes before any change to the entry: after status 3 an earlier compilation can still be
    // run.
    if (!CheckRequestedBackendsHasValid(backendIds))
    {
        return 3;
    }

    norvi::IRuntime::CreationOptions creationOptions;
    creationOptions.m_DynamicBackendsPath = m_BackendPath;
    // Cleared before the runtime is replaced, so that every failure exit below leaves the entry
    // marked as not compiled. Only the successful end sets it again.
    entry.m_IsCompiled = false;
    try
    {
        // Each compilation starts with a fresh runtime and the entry lets go of the previous one,
        // so the old m_NetworkId means nothing from here on.
        entry.m_Runtime = std::shared_ptr<norvi::IRuntime>(norvi::IRuntime::Create(creationOptions));
    }
    catch (const Exception& e)
    {
        // A thread count in ORVANTIS_NUM_THREADS that is no count: the runtime refuses to start.
        entry.m_Runtime.reset();
        PrintLine(std::string("NetworkCompile - Exception msg :") + e.what());
        return 0;
    }

    norvi::OptimizerOptions optimizerOptions;
    optimizerOptions.m_ReduceFp32ToFp16 = options.m_OptimizerFirstFlag;
    optimizerOptions.m_Debug = options.m_OptimizerSecondFlag;
    optimizerOptions.m_ExportEnabled = options.m_OptimizerLastFlag;

    // The loaded network is passed by reference and stays in the entry, so it can be compiled
    // again for other backends or saved later.
    norvi::IOptimizedNetworkPtr optimized = norvi::Optimize(*entry.m_Network, backendIds,
                                                            entry.m_Runtime->GetDeviceSpec(), optimizerOptions,
                                                            norvi::EmptyOptional());
    if (!optimized)
    {
        PrintLine("NetworkCompile - Optimize returned nullptr.");
        return 4;
    }
    // Must precede LoadNetwork, which takes the optimized network away from this function.
    optimized->PrintGraph();

    // The runtime writes the id that Inference uses into the entry. If it reports a failure, the
    // runtime stays in the entry but m_IsCompiled keeps Inference away from it.
    const norvi::Status status = entry.m_Runtime->LoadNetwork(entry.m_NetworkId, std::move(optimized));
    if (status != norvi::Status::Success)
    {
        return 0;
    }
    entry.m_IsCompiled = true;
    return 1;
}

int Orvantis::Inference(int networkId, std::vector<TensorData>& inputs, std::vector<TensorData>& outputs, Priority)
{
    auto it = m_Networks.find(networkId);
    if (it == m_Networks.end())
    {
        return 7;
    }
    EnvSets& entry = it->second;
    // Never compiled, or the last compilation failed after replacing the runtime: there is no runtime network
    // to run, and the stored runtime id belongs to no runtime the entry still has.
    if (!entry.m_IsCompiled || !entry.m_Runtime)
    {
        return 0;
    }

    try
    {
        // Gives short outputs their own status, 5. For a binding of 1000 elements, 999 stop here;
        // 1001 pass but fail the exact match in MakeOutputTensors, which gives 8. A container
        // beyond the last binding is compared with 0, passes too, and is caught there by the
        // count.
        for (unsigned int i = 0; i < outputs.size(); ++i)
        {
            const unsigned int expected = GetOutputSize(networkId, i);
            // The variant's alternatives are different vector types, so a visitor asks whichever
            // is held. The result is in elements, as is the expected value.
            const unsigned int length =
                static_cast<unsigned int>(std::visit([](const auto& container) { return container.size(); },
                                                     outputs[i]));
            if (length < expected)
            {
                throw Exception(boost::str(
                    boost::format("Not enough data for output #%1%: expected %2% elements, got %3%") % i %
                    expected % length));
            }
        }
    }
    catch (const Exception& e)
    {
        PrintLine(std::string("Inference - Exception msg :") + e.what());
        return 5;
    }

    const std::shared_ptr<norvi::IProfiler> profiler = entry.m_Runtime->GetProfiler(entry.m_NetworkId);
    // The runtime may return no profiler. The switch is set before the workload runs, so that this
    // run is recorded when the facade was created with profiling.
    if (profiler)
    {
        profiler->EnableProfiling(m_InitParams.m_EnableProfiling);
    }

    norvi::Status status = norvi::Status::Failure;
    try
    {
        // The tensors are views, so the results are written straight into the caller's output
        // containers. The containers must keep their size until EnqueueWorkload returns.
        const norvi::InputTensors inputTensors = OrvantisUtils::MakeInputTensors(entry.m_InputBindings, inputs);
        const norvi::OutputTensors outputTensors = OrvantisUtils::MakeOutputTensors(entry.m_OutputBindings, outputs);
        status = entry.m_Runtime->EnqueueWorkload(entry.m_NetworkId, inputTensors, outputTensors, {}, {});
    }
    catch (const Exception& e)
    {
        PrintLine(std::string("Inference EnqueueWorkload - Exception msg :") + e.what());
        return 8;
    }

    // Reached whenever nothing was thrown, even if the runtime answered with a failure status.
    if (profiler && profiler->IsProfilingEnabled())
    {
        // Truncation means the file holds the latest profiled inference only. Failing to open it
        // does not change the returned status.
        std::ofstream report(ProfilingReportFile, std::ios::out | std::ios::trunc);
        if (!report.is_open())
        {
            std::cerr << "stdout open failed" << std::endl;
        }
        else
        {
            profiler->Print(report);
            profiler->AnalyzeEventsAndWriteResults(report);
            report.close();
        }
    }

    return status == norvi::Status::Success ? 1 : 0;
}

// ---- saving ----

namespace
{

// An output stream buffer that writes straight to a descriptor and remembers whether every byte went out.
class DescriptorBuffer : public std::streambuf
{
public:
    // Does not own the descriptor; SaveAtomically closes it. No put area is set, so no bytes wait
    // in this object for a flush.
    explicit DescriptorBuffer(int descriptor) : m_Descriptor(descriptor) {}
    bool Failed() const { return m_Failed; }

protected:
    // A write may take only part of the data: of 10 bytes the first call may accept 4, and the
    // loop then offers the other 6. The count returned falls short of the request only after a
    // failure.
    std::streamsize xsputn(const char* bytes, std::streamsize count) override
    {
        std::streamsize done = 0;
        while (!m_Failed && done < count)
        {
            const ssize_t wrote = ::write(m_Descriptor, bytes + done, static_cast<size_t>(count - done));
            // The call was interrupted by a signal before it wrote anything, so it is repeated and
            // not counted as a failure.
            if (wrote < 0 && errno == EINTR)
            {
                continue;
            }
            // A result of 0 counts as a failure too, otherwise the loop could go on without
            // progress. The flag is not cleared again, so later writes return 0 at once.
            m_Failed = wrote <= 0;
            done += wrote > 0 ? wrote : 0;
        }
        return done;
    }
    // Without a put area, single characters arrive here and go out as one-byte writes. An eof
    // argument carries no character and is answered with a value other than eof, which means
    // success.
    int_type overflow(int_type byte) override
    {
        if (traits_type::eq_int_type(byte, traits_type::eof()))
        {
            return traits_type::not_eof(byte);
        }
        const char value = traits_type::to_char_type(byte);
        return xsputn(&value, 1) == 1 ? byte : traits_type::eof();
    }

private:
    int m_Descriptor;
    bool m_Failed = false;
};

// Creates a new file next to the target, named after it, with the permissions a newly created target would
// get (0666 less the umask). Returns the descriptor, or -1.
int CreateTemporaryNextTo(const boost::filesystem::path& target, std::string& temporaryPath)
{
    // Shared by all threads and facades of the process, so each attempt gets a new number; the
    // process id in the name separates processes.
    static std::atomic<unsigned> counter{0};
    // A bare file name has no parent path and means the current directory. Staying in the target's
    // directory is what lets the later rename replace the target in one step.
    const boost::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        // For target out/net.bin, process 4711 and counter 0 this gives out/.net.bin.4711.0.tmp.
        temporaryPath = (directory / ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." +
                                      std::to_string(counter++) + ".tmp"))
                            .string();
        // O_EXCL makes the call fail if the name exists, so a file left by another run is not
        // overwritten.
        const int descriptor = ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already in use is worth another attempt. Other errors, such as a missing
        // directory, end the search with -1.
        if (descriptor >= 0 || errno != EEXIST)
        {
            return descriptor;
        }
    }
    return -1;
}

// The network goes to a temporary file next to the target, which is flushed to the disk and renamed over the
// target only when every byte was written: a save that fails part way (disk full, file-size limit) leaves no
// truncated file behind and an earlier file at the target as it was. The rename is atomic within a directory.
bool SaveAtomically(const boost::filesystem::path& target, norviSerializer::ISerializer& serializer)
{
    std::string temporaryPath;
    const int descriptor = CreateTemporaryNextTo(target, temporaryPath);
    if (descriptor < 0)
    {
        return false;
    }
    // A file that was there keeps its permissions.
    struct stat existing {};
    // If the target is absent or not a regular file, the temporary file keeps the mode it was
    // created with.
    if (::stat(target.string().c_str(), &existing) == 0 && S_ISREG(existing.st_mode))
    {
        ::fchmod(descriptor, existing.st_mode & 07777);
    }
    bool saved = false;
    {
        DescriptorBuffer buffer(descriptor);
        std::ostream stream(&buffer);
        // Both answers count: the buffer remembers a failed write even if the serializer reports
        // success.
        saved = serializer.SaveSerializedToStream(stream) && !buffer.Failed();
    }
    // The system call stands first so that it runs whatever the earlier result was; only the
    // outcome is combined.
    saved = ::fsync(descriptor) == 0 && saved;
    // The same order matters more here: with saved tested first, a failed write would leave the
    // descriptor open.
    saved = ::close(descriptor) == 0 && saved;
    // Here saved comes first on purpose, so that an incomplete file is not renamed over the
    // target.
    saved = saved && ::rename(temporaryPath.c_str(), target.string().c_str()) == 0;
    // Also covers a failed rename, after which the temporary file is still there.
    if (!saved)
    {
        ::unlink(temporaryPath.c_str());
    }
    return saved;
}

} // namespace

int Orvantis::SerializerNetwork(const char* path, int networkId)
{
    if (path == nullptr)
    {
        return 8;
    }
    auto it = m_Networks.find(networkId);
    if (it == m_Networks.end())
    {
        return 7;
    }

    const boost::filesystem::path outputPath(path);
    // Such a path, for example "out/.", names no file that could be created or replaced.
    if (outputPath.empty() || outputPath.filename() == ".")
    {
        return 8;
    }

    auto serializer = norviSerializer::ISerializer::Create();
    // Saves the network as the front end built it, so no compilation is needed and backend choices
    // are not part of the file. This must come before the save, which has nothing to write without
    // a finished buffer.
    serializer->Serialize(*it->second.m_Network);

    return SaveAtomically(outputPath, *serializer) ? 1 : 8;
}

} // namespace velkar
