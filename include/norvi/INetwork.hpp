//
// Building networks: layers, slots, the visitor interface, the network and the optimizer.
//
#pragma once

#include "BackendOptions.hpp"
#include "Descriptors.hpp"
#include "Optional.hpp"
#include "Tensor.hpp"
#include "Types.hpp"

#include <memory>
#include <ostream>
#include <string>
#include <unordered_set>
#include <vector>

namespace norvi
{

class IOutputSlot;
class IConnectableLayer;
class IStrategy;

using BackendIdSet = std::unordered_set<BackendId>;

class IInputSlot
{
public:
    /// The output slot feeding this slot, or null.
    virtual const IOutputSlot* GetConnection() const = 0;
    virtual IOutputSlot* GetConnection() = 0;
    virtual const IConnectableLayer& GetOwningIConnectableLayer() const = 0;
    virtual IConnectableLayer& GetOwningIConnectableLayer() = 0;
    virtual unsigned int GetSlotIndex() const = 0;

protected:
    ~IInputSlot() = default;
};

class IOutputSlot
{
public:
    virtual unsigned int GetNumConnections() const = 0;
    virtual const IInputSlot* GetConnection(unsigned int index) const = 0;
    virtual IInputSlot* GetConnection(unsigned int index) = 0;

    virtual void SetTensorInfo(const TensorInfo& tensorInfo) = 0;
    virtual const TensorInfo& GetTensorInfo() const = 0;
    virtual bool IsTensorInfoSet() const = 0;

    /// Connects this slot to an input slot that has no connection yet (InvalidArgumentException otherwise).
    /// Returns 0.
    virtual int Connect(IInputSlot& destination) = 0;
    virtual void Disconnect(IInputSlot& slot) = 0;

    virtual unsigned int GetIndexOnOwningLayer() const = 0;
    virtual LayerGuid GetOwningLayerGuid() const = 0;
    virtual const IConnectableLayer& GetOwningIConnectableLayer() const = 0;
    virtual IConnectableLayer& GetOwningIConnectableLayer() = 0;

protected:
    ~IOutputSlot() = default;
};

class IConnectableLayer
{
public:
    /// Never null: a layer added without a name has "".
    virtual const char* GetName() const = 0;

    virtual unsigned int GetNumInputSlots() const = 0;
    virtual unsigned int GetNumOutputSlots() const = 0;

    /// Checked: an index out of range throws InvalidArgumentException.
    virtual const IInputSlot& GetInputSlot(unsigned int index) const = 0;
    virtual IInputSlot& GetInputSlot(unsigned int index) = 0;
    virtual const IOutputSlot& GetOutputSlot(unsigned int index) const = 0;
    virtual IOutputSlot& GetOutputSlot(unsigned int index) = 0;

    /// One output shape per output slot, from the given input shapes (one per input slot, in slot order).
    /// Throws InvalidArgumentException or LayerValidationException-like InvalidArgumentException when the
    /// shapes do not fit the layer.
    virtual std::vector<TensorShape> InferOutputShapes(const std::vector<TensorShape>& inputShapes) const = 0;

    virtual LayerGuid GetGuid() const = 0;
    virtual LayerType GetType() const = 0;

    /// The layer's descriptor (a NullDescriptor for kinds without one).
    virtual const BaseDescriptor& GetParameters() const = 0;

    /// Hands this one layer to the visitor.
    virtual void ExecuteStrategy(IStrategy& strategy) const = 0;

protected:
    ~IConnectableLayer() = default;
};

/// A visitor of the layers of a network.
class IStrategy
{
protected:
    IStrategy() = default;
    virtual ~IStrategy() = default;

public:
    /// Called once per layer, producers first. The constants are the layer's constant tensors in the kind's
    /// order; id is the binding id of an input or output layer (0 otherwise).
    virtual void ExecuteStrategy(const IConnectableLayer* layer, const BaseDescriptor& descriptor,
                                 const std::vector<ConstTensor>& constants, const char* name,
                                 const LayerBindingId id = 0) = 0;

    virtual void FinishStrategy() {}
};

using NetworkOptions = std::vector<BackendOptions>;

class INetwork;
using INetworkPtr = std::unique_ptr<INetwork, void (*)(INetwork*)>;

class NetworkImpl;

class INetwork
{
public:
    static INetwork* CreateRaw(const NetworkOptions& networkOptions = {});
    static INetworkPtr Create(const NetworkOptions& networkOptions = {});
    static void Destroy(INetwork* network);

    Status PrintGraph();

    IConnectableLayer* AddInputLayer(LayerBindingId id, const char* name = nullptr);
    IConnectableLayer* AddOutputLayer(LayerBindingId id, const char* name = nullptr);
    IConnectableLayer* AddConstantLayer(const ConstTensor& input, const char* name = nullptr);

    IConnectableLayer* AddActivationLayer(const ActivationDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddAdditionLayer(const char* name = nullptr);
    IConnectableLayer* AddSubtractionLayer(const char* name = nullptr);
    IConnectableLayer* AddMultiplicationLayer(const char* name = nullptr);
    IConnectableLayer* AddDivisionLayer(const char* name = nullptr);
    IConnectableLayer* AddMaximumLayer(const char* name = nullptr);
    IConnectableLayer* AddMinimumLayer(const char* name = nullptr);
    IConnectableLayer* AddComparisonLayer(const ComparisonDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddLogicalBinaryLayer(const LogicalBinaryDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddElementwiseUnaryLayer(const ElementwiseUnaryDescriptor& descriptor,
                                                const char* name = nullptr);
    IConnectableLayer* AddFloorLayer(const char* name = nullptr);
    IConnectableLayer* AddQuantizeLayer(const char* name = nullptr);
    IConnectableLayer* AddDequantizeLayer(const char* name = nullptr);
    IConnectableLayer* AddCastLayer(const char* name = nullptr);
    IConnectableLayer* AddRankLayer(const char* name = nullptr);
    IConnectableLayer* AddShapeLayer(const char* name = nullptr);
    IConnectableLayer* AddMergeLayer(const char* name = nullptr);
    IConnectableLayer* AddPreluLayer(const char* name = nullptr);
    IConnectableLayer* AddSwitchLayer(const char* name = nullptr);
    IConnectableLayer* AddArgMinMaxLayer(const ArgMinMaxDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddSoftmaxLayer(const SoftmaxDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddLogSoftmaxLayer(const LogSoftmaxDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddGatherLayer(const GatherDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddFillLayer(const FillDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddChannelShuffleLayer(const ChannelShuffleDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddSpaceToDepthLayer(const SpaceToDepthDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddDepthToSpaceLayer(const DepthToSpaceDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddPermuteLayer(const PermuteDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddTransposeLayer(const TransposeDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddResizeLayer(const ResizeDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddStandInLayer(const StandInDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddReshapeLayer(const ReshapeDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddPadLayer(const PadDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddSpaceToBatchNdLayer(const SpaceToBatchNdDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddBatchToSpaceNdLayer(const BatchToSpaceNdDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddSliceLayer(const SliceDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddStridedSliceLayer(const StridedSliceDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddMeanLayer(const MeanDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddReduceLayer(const ReduceDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddStackLayer(const StackDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddConcatLayer(const ConcatDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddSplitterLayer(const ViewsDescriptor& descriptor, const char* name = nullptr);

    IConnectableLayer* AddConvolution2dLayer(const Convolution2dDescriptor& descriptor, const ConstTensor& weights,
                                             const Optional<ConstTensor>& biases, const char* name = nullptr);
    IConnectableLayer* AddDepthwiseConvolution2dLayer(const DepthwiseConvolution2dDescriptor& descriptor,
                                                      const ConstTensor& weights,
                                                      const Optional<ConstTensor>& biases,
                                                      const char* name = nullptr);
    IConnectableLayer* AddTransposeConvolution2dLayer(const TransposeConvolution2dDescriptor& descriptor,
                                                      const ConstTensor& weights,
                                                      const Optional<ConstTensor>& biases,
                                                      const char* name = nullptr);
    /// Weights on input slot 1 and, with m_BiasEnabled, biases on slot 2.
    IConnectableLayer* AddConvolution3dLayer(const Convolution3dDescriptor& descriptor, const char* name = nullptr);

    /// Weights on input slot 1 and, with m_BiasEnabled, biases on slot 2.
    IConnectableLayer* AddFullyConnectedLayer(const FullyConnectedDescriptor& descriptor, const char* name = nullptr);
    /// Adds Constant layers for the weights (and biases) and connects them to input slots 1 (and 2), so the
    /// returned layer looks like one made by the form above. Their output slots are described by the tensors.
    IConnectableLayer* AddFullyConnectedLayer(const FullyConnectedDescriptor& descriptor, const ConstTensor& weights,
                                              const Optional<ConstTensor>& biases, const char* name = nullptr);

    IConnectableLayer* AddPooling2dLayer(const Pooling2dDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddPooling3dLayer(const Pooling3dDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddNormalizationLayer(const NormalizationDescriptor& descriptor, const char* name = nullptr);
    IConnectableLayer* AddInstanceNormalizationLayer(const InstanceNormalizationDescriptor& descriptor,
                                                     const char* name = nullptr);
    IConnectableLayer* AddL2NormalizationLayer(const L2NormalizationDescriptor& descriptor,
                                               const char* name = nullptr);
    IConnectableLayer* AddBatchNormalizationLayer(const BatchNormalizationDescriptor& descriptor,
                                                  const ConstTensor& mean, const ConstTensor& variance,
                                                  const ConstTensor& beta, const ConstTensor& gamma,
                                                  const char* name = nullptr);
    IConnectableLayer* AddDetectionPostProcessLayer(const DetectionPostProcessDescriptor& descriptor,
                                                    const ConstTensor& anchors, const char* name = nullptr);
    IConnectableLayer* AddPowLayer(const PowDescriptor& descriptor, const char* name = nullptr);

    IConnectableLayer* AddLstmLayer(const LstmDescriptor& descriptor, const LstmInputParams& params,
                                    const char* name = nullptr);
    IConnectableLayer* AddUnidirectionalSequenceLstmLayer(const LstmDescriptor& descriptor,
                                                          const LstmInputParams& params,
                                                          const char* name = nullptr);
    IConnectableLayer* AddQLstmLayer(const QLstmDescriptor& descriptor, const LstmInputParams& params,
                                     const char* name = nullptr);
    IConnectableLayer* AddQuantizedLstmLayer(const QuantizedLstmInputParams& params, const char* name = nullptr);

    /// Visits every layer once, producers first, then calls FinishStrategy.
    void ExecuteStrategy(IStrategy& strategy) const;

    /// Number of layers in the network.
    size_t GetNumLayers() const;

    NetworkImpl& GetImpl() { return *pNetworkImpl; }
    const NetworkImpl& GetImpl() const { return *pNetworkImpl; }

    ~INetwork();

protected:
    explicit INetwork(const NetworkOptions& networkOptions);

    std::unique_ptr<NetworkImpl> pNetworkImpl;
};

/// Optimizer settings. Members in this order: reduce float32 to float16 (not used by the CPU backends),
/// debug (log every layer's backend), reduce float32 to bfloat16 (not used), shape inference method
/// (0 validate only, 1 infer and validate), import enabled, model options, profiling enabled,
/// export enabled.
struct OptimizerOptions
{
    bool m_ReduceFp32ToFp16 = false;
    bool m_Debug = false;
    bool m_ReduceFp32ToBf16 = false;
    uint32_t m_ShapeInferenceMethod = 0;
    bool m_ImportEnabled = false;
    std::vector<BackendOptions> m_ModelOptions;
    bool m_ProfilingEnabled = false;
    bool m_ExportEnabled = false;
};

/// What the runtime's backends can serve.
class IDeviceSpec
{
public:
    virtual const BackendIdSet& GetSupportedBackends() const = 0;

protected:
    IDeviceSpec() = default;
    virtual ~IDeviceSpec() = default;
};

class IOptimizedNetwork;
using IOptimizedNetworkPtr = std::unique_ptr<IOptimizedNetwork, void (*)(IOptimizedNetwork*)>;

class OptimizedNetworkImpl;

class IOptimizedNetwork
{
public:
    static void Destroy(IOptimizedNetwork* network);

    /// Writes each layer with its backend to the Info log. Returns Success.
    Status PrintGraph();
    /// Writes the graph in Graphviz dot form.
    Status SerializeToDot(std::ostream& stream) const;

    LayerGuid GetGuid() const;
    size_t GetNumInputs() const;
    size_t GetNumOutputs() const;

    explicit IOptimizedNetwork(std::unique_ptr<OptimizedNetworkImpl> impl);
    ~IOptimizedNetwork();

    OptimizedNetworkImpl& GetImpl() { return *pOptimizedNetworkImpl; }
    const OptimizedNetworkImpl& GetImpl() const { return *pOptimizedNetworkImpl; }

private:
    std::unique_ptr<OptimizedNetworkImpl> pOptimizedNetworkImpl;
};

/// Validates the whole network and assigns each layer to the first backend of the list that is registered and
/// supports it. On failure returns an empty pointer and, when a list is given, appends one sentence per problem
/// naming the layer.
IOptimizedNetworkPtr Optimize(const INetwork& network, const std::vector<BackendId>& backendPreferences,
                              const IDeviceSpec& deviceSpec, const OptimizerOptions& options = OptimizerOptions(),
                              Optional<std::vector<std::string>&> messages = EmptyOptional());

} // namespace norvi
