//
// The exported facade: create one, load a model through a front end, compile it for a list of backends,
// run it on byte, float or int vectors, save it in the own network format.
//
// Status codes of LoadNetwork, NetworkCompile, Inference and SerializerNetwork:
//   0  null model path, or the core runtime answered with a failure status (or the network is not compiled)
//   1  success
//   2  front-end id above 4
//   3  none of the requested backends is registered
//   4  the optimizer returned no network
//   5  an output container holds fewer elements than its output binding
//   6  the model file does not exist
//   7  a network id that is not loaded
//   8  a bad argument while loading; a failure while building tensors or running; an unusable output path
//   10 data type above 8
//   11 a model that cannot be parsed, or an invalid input-shape record
//
#pragma once

#include <norvi/Optional.hpp>
#include <norvi/Tensor.hpp>
#include <norvi/Types.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velkar
{

enum class FrontendId : int32_t
{
    TensorFlow = 0,
    TFlite = 1,
    Caffe = 2,
    ONNX = 3,
    OrvantisIR = 4 ///< the own serialized network format
};

/// Only range-checked (0 to 8) and listed; the numbering follows the core's data types.
enum class DataType : int32_t
{
    Float16 = 0,
    Float32 = 1,
    QAsymmU8 = 2,
    Signed32 = 3,
    Boolean = 4,
    QSymmS16 = 5,
    QSymmS8 = 6,
    QAsymmS8 = 7,
    BFloat16 = 8
};

/// Carried by LoadNetwork and not read.
enum class QuantizeDataType : int32_t
{
    None = 0,
    QAsymmU8 = 1,
    QAsymmS8 = 2,
    QSymmS8 = 3,
    QSymmS16 = 4
};

/// Carried by Inference and not read.
enum class Priority : int32_t
{
    Low = 0,
    Medium = 1,
    High = 2
};

/// 0 binary, 1 text; 2 is read as text and every value above 2 as binary.
enum class ModelFormat : int32_t
{
    Binary = 0,
    Text = 1
};

/// A shape of up to five sizes. Valid when m_NumDims is not 0 and equals the position of the first 0 among
/// the sizes (5 when there is none).
struct InputShape
{
    uint32_t m_Dims[5] = {0, 0, 0, 0, 0};
    uint32_t m_NumDims = 0;
};

struct ModelParams
{
    ModelFormat m_ModelFormat = ModelFormat::Binary;
    std::vector<std::string> m_InputNames;
    /// Used by the TensorFlow and Caffe front ends only.
    std::vector<InputShape> m_InputShapes;
    /// For TensorFlow and Caffe also the outputs the network is built for.
    std::vector<std::string> m_OutputNames;
};

struct RuntimeOptions
{
    bool m_OptimizerSecondFlag = false; ///< the optimizer's second option (debug)
    bool m_OptimizerFirstFlag = false;  ///< the optimizer's first option (reduce float32 to float16)
    bool m_UseAllBackends = false;      ///< compile for every registered backend instead of the given names
    bool m_OptimizerLastFlag = false;   ///< the optimizer's last option (export enabled)
};

struct InitParams
{
    std::vector<norvi::BackendId> m_Backends = {norvi::BackendId("CpuAcc")};
    bool m_EnableProfiling = false;
};

/// Inference data: bytes for the one-byte types, floats for Float32, ints for Signed32.
using TensorData = std::variant<std::vector<uint8_t>, std::vector<float>, std::vector<int>>;

class IOrvantis;
using IOrvantisPtr = std::unique_ptr<IOrvantis, void (*)(IOrvantis*)>;

/// Destroy a facade only through IOrvantis::Destroy (the destructor is not virtual).
///
/// Threads: Inference may be called on one compiled network from several threads at once (the runtime runs
/// one inference of a network at a time and queues the others), and separate facades may be used from
/// separate threads freely. Loading, compiling, saving or destroying networks of a facade, and any other call
/// that changes a facade, must not overlap with another call on that facade: the caller serialises them.
class IOrvantis
{
public:
    virtual void DestroyNetwork(int networkId) = 0;
    virtual std::string GetVersion() = 0;
    virtual std::vector<std::string> GetSupportBackendId() = 0;
    /// 0 idle, 2 busy, 3 not a supported or available backend.
    virtual int GetBackendState(std::string backend) = 0;
    virtual std::vector<FrontendId> GetSupportedFrontend() = 0;
    virtual std::vector<DataType> GetSupportedDataType() = 0;
    virtual int LoadNetwork(const char* modelPath, int& networkId, FrontendId frontend, const ModelParams& params,
                            DataType dataType, QuantizeDataType quantizeDataType) = 0;
    virtual int NetworkCompile(int networkId, const RuntimeOptions& options,
                               const std::vector<std::string>& backends) = 0;
    virtual int Inference(int networkId, std::vector<TensorData>& inputs, std::vector<TensorData>& outputs,
                          Priority priority) = 0;
    virtual int SerializerNetwork(const char* path, int networkId) = 0;

    /// Every form sets the core's logging to error severity first.
    static IOrvantisPtr Create();
    /// Empty when the path is null or not a usable dynamic-backend directory.
    static IOrvantisPtr Create(const char* backendPath);
    /// Empty when none of the names is a registered backend.
    static IOrvantisPtr Create(const std::vector<std::string>& backends, bool enableProfiling);
    /// A null pointer is ignored.
    static void Destroy(IOrvantis* orvantis);

protected:
    IOrvantis() = default;
    ~IOrvantis() = default;

    std::vector<int> m_NetworkIds;
};

/// "ERROR: " + message to the Warning logger; appended (without the label) to messages when given.
void ReportError(const std::string& message, norvi::Optional<std::vector<std::string>&> messages);
/// "WARNING: " + message, the same way.
void ReportWarning(const std::string& message, norvi::Optional<std::vector<std::string>&> messages);

} // namespace velkar

using velkar::TensorData;
