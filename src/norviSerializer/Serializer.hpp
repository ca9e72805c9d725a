//
// The serializer: visits a core network and writes every layer, tensor description, constant and connection
// into the serialized network format.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norviSerializer/ISerializer.hpp>

#include <NorviSchema_generated.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace norviSerializer
{

// Collects what is needed to turn a visited network into one FlatBuffers buffer, and declares the
// wrapper that owns it. ExecuteStrategy is the per-layer entry point, and GetHandlers maps a layer
// type to a member function of the common Handler signature. The WithDescriptor and
// SerializePlainLayer templates adapt typed or table-only writers to that signature. The shared
// state is the builder, the layer and binding id lists and the guid-to-id map. Finish closes the
// buffer, so it belongs after the last layer has been visited.
class SerializerStrategy : public norvi::IStrategy
{
public:
    using Constants = std::vector<norvi::ConstTensor>;

    /// The builder starts with this many bytes; the bytes written do not depend on it.
    explicit SerializerStrategy(size_t initialBufferSize = 1024) : m_Builder(initialBufferSize) {}
    ~SerializerStrategy() override = default;

    // Overrides the visitor callback of norvi::IStrategy, so the network being walked decides the
    // order of the calls. The name argument has no counterpart in the Handler signature, so a
    // handler that needs the layer's name has to take it from the layer pointer.
    void ExecuteStrategy(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                         const Constants& constants, const char* name, const norvi::LayerBindingId id = 0) override;

    /// Writes the root table and finishes the buffer.
    void Finish();

    // Hands out the strategy's own builder by mutable reference, which stays valid only while the
    // strategy lives. Tables added through it end up in the same buffer as the layers.
    flatbuffers::FlatBufferBuilder& GetFlatBufferBuilder() { return m_Builder; }

    /// Ids 0, 1, 2, ... in the order in which layers are first asked for.
    uint32_t GetSerializedId(norvi::LayerGuid guid);

    // Returns an offset into m_Builder, so the result is meaningful only in this strategy's buffer
    // and must be created before the table that refers to it is started.
    flatbuffers::Offset<FeatureCompatibilityVersions> GetVersionTable();

    using Handler = void (SerializerStrategy::*)(const norvi::IConnectableLayer*, const norvi::BaseDescriptor&,
                                                  const Constants&, norvi::LayerBindingId);

private:
    // The create functions from here on return offsets rather than objects. FlatBuffers cannot
    // nest the building of tables, vectors or strings, so the children have to be finished before
    // the parent table is begun.
    flatbuffers::Offset<LayerBase> CreateLayerBase(const norvi::IConnectableLayer* layer, LayerType layerType);
    // Takes an untyped offset together with the union tag that says which table it points to. The
    // two must agree, because a reader picks the table type from the tag alone.
    void CreateAnyLayer(const flatbuffers::Offset<void>& layer, Layer serializerLayer);
    std::vector<flatbuffers::Offset<InputSlot>> CreateInputSlots(const norvi::IConnectableLayer* layer);
    std::vector<flatbuffers::Offset<OutputSlot>> CreateOutputSlots(const norvi::IConnectableLayer* layer);
    flatbuffers::Offset<TensorInfo> CreateTensorInfo(const norvi::TensorInfo& tensorInfo);
    flatbuffers::Offset<ConstTensor> CreateConstTensorInfo(const norvi::ConstTensor& constTensor);
    // The element type T fixes the width of the stored elements while the length is given in
    // bytes, so the caller has to pair a T with the matching constant data member of the format.
    template <typename T>
    flatbuffers::Offset<flatbuffers::Vector<T>> CreateDataVector(const void* memory, unsigned int byteCount);
    flatbuffers::Offset<flatbuffers::Vector<uint32_t>> CreateShapeVector(const norvi::TensorShape& shape);

    /// An InvalidArgumentException naming the layer being written.
    InvalidArgumentException Refusal(const std::string& reason) const;
    // The needed count is passed in by the writer of each layer kind, so that constants can be
    // indexed after the check.
    void CheckConstantCount(const Constants& constants, size_t needed) const;

    // Turns a writer that takes its concrete descriptor type into a function of the Handler
    // signature. The writer is a template argument, so each pairing of Descriptor and Fn gives a
    // distinct function whose address can be put in the handler table. Fn has no binding id
    // parameter, so writers adapted this way do not receive the id.
    template <typename Descriptor,
              void (SerializerStrategy::*Fn)(const norvi::IConnectableLayer*, const Descriptor&, const Constants&)>
    void WithDescriptor(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                        const Constants& constants, norvi::LayerBindingId id);

    // One template for layers that need no descriptor or constants: both parameters are unnamed
    // here. The layer type, the union tag and the table-creating function are compile-time
    // arguments, and type and tag have to name the same kind of layer.
    template <LayerType type, Layer tag, auto createLayerTable>
    void SerializePlainLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&, const Constants&,
                             norvi::LayerBindingId);

    // Input and output layers match the Handler signature directly, because they are the writers
    // that need the binding id which WithDescriptor's targets do not get.
    void SerializeInputLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&, const Constants&,
                             norvi::LayerBindingId id);
    void SerializeOutputLayer(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor&, const Constants&,
                              norvi::LayerBindingId id);

    void SerializeActivationLayer(const norvi::IConnectableLayer*, const norvi::ActivationDescriptor&, const Constants&);
    void SerializeArgMinMaxLayer(const norvi::IConnectableLayer*, const norvi::ArgMinMaxDescriptor&, const Constants&);
    void SerializeBatchNormalizationLayer(const norvi::IConnectableLayer*, const norvi::BatchNormalizationDescriptor&,
                                          const Constants&);
    void SerializeBatchToSpaceNdLayer(const norvi::IConnectableLayer*, const norvi::BatchToSpaceNdDescriptor&,
                                      const Constants&);
    void SerializeChannelShuffleLayer(const norvi::IConnectableLayer*, const norvi::ChannelShuffleDescriptor&,
                                      const Constants&);
    void SerializeComparisonLayer(const norvi::IConnectableLayer*, const norvi::ComparisonDescriptor&,
                                  const Constants&);
    void SerializeConcatLayer(const norvi::IConnectableLayer*, const norvi::OriginsDescriptor&, const Constants&);
    // Takes the BaseDescriptor itself, as a constant layer is described by its tensor in the
    // constants list rather than by descriptor fields.
    void SerializeConstantLayer(const norvi::IConnectableLayer*, const norvi::BaseDescriptor&, const Constants&);
    void SerializeConvolution2dLayer(const norvi::IConnectableLayer*, const norvi::Convolution2dDescriptor&,
                                     const Constants&);
    void SerializeConvolution3dLayer(const norvi::IConnectableLayer*, const norvi::Convolution3dDescriptor&,
                                     const Constants&);
    void SerializeDepthToSpaceLayer(const norvi::IConnectableLayer*, const norvi::DepthToSpaceDescriptor&,
                                    const Constants&);
    void SerializeDepthwiseConvolution2dLayer(const norvi::IConnectableLayer*,
                                              const norvi::DepthwiseConvolution2dDescriptor&, const Constants&);
    void SerializeDetectionPostProcessLayer(const norvi::IConnectableLayer*,
                                            const norvi::DetectionPostProcessDescriptor&, const Constants&);
    void SerializeElementwiseUnaryLayer(const norvi::IConnectableLayer*, const norvi::ElementwiseUnaryDescriptor&,
                                        const Constants&);
    void SerializeFillLayer(const norvi::IConnectableLayer*, const norvi::FillDescriptor&, const Constants&);
    void SerializeFullyConnectedLayer(const norvi::IConnectableLayer*, const norvi::FullyConnectedDescriptor&,
                                      const Constants&);
    void SerializeGatherLayer(const norvi::IConnectableLayer*, const norvi::GatherDescriptor&, const Constants&);
    void SerializeInstanceNormalizationLayer(const norvi::IConnectableLayer*,
                                             const norvi::InstanceNormalizationDescriptor&, const Constants&);
    void SerializeL2NormalizationLayer(const norvi::IConnectableLayer*, const norvi::L2NormalizationDescriptor&,
                                       const Constants&);
    void SerializeLogicalBinaryLayer(const norvi::IConnectableLayer*, const norvi::LogicalBinaryDescriptor&,
                                     const Constants&);
    void SerializeLogSoftmaxLayer(const norvi::IConnectableLayer*, const norvi::LogSoftmaxDescriptor&,
                                  const Constants&);
    void SerializeLstmLayer(const norvi::IConnectableLayer*, const norvi::LstmDescriptor&, const Constants&);
    void SerializeMeanLayer(const norvi::IConnectableLayer*, const norvi::MeanDescriptor&, const Constants&);
    void SerializeNormalizationLayer(const norvi::IConnectableLayer*, const norvi::NormalizationDescriptor&,
                                     const Constants&);
    void SerializePadLayer(const norvi::IConnectableLayer*, const norvi::PadDescriptor&, const Constants&);
    void SerializePermuteLayer(const norvi::IConnectableLayer*, const norvi::PermuteDescriptor&, const Constants&);
    void SerializePooling2dLayer(const norvi::IConnectableLayer*, const norvi::Pooling2dDescriptor&,
                                 const Constants&);
    void SerializePooling3dLayer(const norvi::IConnectableLayer*, const norvi::Pooling3dDescriptor&,
                                 const Constants&);
    void SerializeQLstmLayer(const norvi::IConnectableLayer*, const norvi::QLstmDescriptor&, const Constants&);
    // Like the constant layer, this kind has no descriptor type of its own in the signature; its
    // tensors arrive through the constants list.
    void SerializeQuantizedLstmLayer(const norvi::IConnectableLayer*, const norvi::BaseDescriptor&,
                                     const Constants&);
    void SerializeReduceLayer(const norvi::IConnectableLayer*, const norvi::ReduceDescriptor&, const Constants&);
    void SerializeReshapeLayer(const norvi::IConnectableLayer*, const norvi::ReshapeDescriptor&, const Constants&);
    void SerializeResizeLayer(const norvi::IConnectableLayer*, const norvi::ResizeDescriptor&, const Constants&);
    void SerializeSliceLayer(const norvi::IConnectableLayer*, const norvi::SliceDescriptor&, const Constants&);
    void SerializeSoftmaxLayer(const norvi::IConnectableLayer*, const norvi::SoftmaxDescriptor&, const Constants&);
    void SerializeSpaceToBatchNdLayer(const norvi::IConnectableLayer*, const norvi::SpaceToBatchNdDescriptor&,
                                      const Constants&);
    void SerializeSpaceToDepthLayer(const norvi::IConnectableLayer*, const norvi::SpaceToDepthDescriptor&,
                                    const Constants&);
    void SerializeSplitterLayer(const norvi::IConnectableLayer*, const norvi::ViewsDescriptor&, const Constants&);
    void SerializeStackLayer(const norvi::IConnectableLayer*, const norvi::StackDescriptor&, const Constants&);
    void SerializeStandInLayer(const norvi::IConnectableLayer*, const norvi::StandInDescriptor&, const Constants&);
    void SerializeStridedSliceLayer(const norvi::IConnectableLayer*, const norvi::StridedSliceDescriptor&,
                                    const Constants&);
    void SerializeTransposeConvolution2dLayer(const norvi::IConnectableLayer*,
                                              const norvi::TransposeConvolution2dDescriptor&, const Constants&);
    void SerializeTransposeLayer(const norvi::IConnectableLayer*, const norvi::TransposeDescriptor&,
                                 const Constants&);
    void SerializeUnidirectionalSequenceLstmLayer(const norvi::IConnectableLayer*, const norvi::LstmDescriptor&,
                                                  const Constants&);

    // Only declared here, so the full definition has to precede the code that creates or reads a
    // RecurrentTensors value. Callers must pass the same switches that were used to order the
    // constants, since position in the list is what identifies a tensor.
    struct RecurrentTensors;
    /// Takes the recurrent kinds' constants in list order as their switches say (refusing a short list).
    RecurrentTensors CreateRecurrentTensors(const Constants& constants, bool cifgEnabled, bool peepholeEnabled,
                                            bool projectionEnabled, bool layerNormEnabled);

    // Static and returned by const reference: the table is the same for each strategy object, and
    // a handler found in it has to be called on a particular instance through the member pointer.
    static const std::unordered_map<norvi::LayerType, Handler>& GetHandlers();

    // Owns the bytes under construction. The offsets in m_LayerOffsets refer to this builder and
    // mean nothing in another one.
    flatbuffers::FlatBufferBuilder m_Builder;
    // Offsets of finished layer tables, kept until the root table can store them as one vector.
    std::vector<flatbuffers::Offset<AnyLayer>> m_LayerOffsets;
    // Binding ids are kept in two separate lists, one for inputs and one for outputs, so the same
    // number may occur on both sides without a clash.
    std::vector<norvi::LayerBindingId> m_InputBindingIds;
    std::vector<norvi::LayerBindingId> m_OutputBindingIds;
    // Remembers the number given to a guid, so that asking again for a layer, for instance as the
    // source of a connection, yields the same number.
    std::unordered_map<norvi::LayerGuid, uint32_t> m_IdByGuid;
    // Starts at 0, which makes 0 the first serialized id.
    uint32_t m_LastId = 0;
    /// The layer being written, for the messages of refusals.
    const norvi::IConnectableLayer* m_CurrentLayer = nullptr;
};

// The state behind the public ISerializer: one strategy, and a flag telling whether its buffer is
// complete. Serialize has to succeed before SaveSerializedToStream has a finished buffer to write.
class ISerializer::SerializerImpl
{
public:
    // Works on a const network, so serializing leaves the network as it was.
    void Serialize(const norvi::INetwork& inNetwork);
    bool SaveSerializedToStream(std::ostream& stream);

private:
    // Held by pointer, so a strategy with a fresh builder, id map and layer list can replace an
    // earlier one as a whole.
    std::unique_ptr<SerializerStrategy> m_Strategy;
    /// Set only once a whole network went into a finished buffer.
    bool m_Finished = false;
};

} // namespace norviSerializer
