//
// Small ONNX model builders and a recorder of the networks the front end builds.
//
#pragma once

#include <norvi/Descriptors.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/Tensor.hpp>

#include <onnx/onnx_pb.h>

#include <google/protobuf/text_format.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace onnxtest
{

// Builds ONNX models in memory and records the networks made from them, so that a test can state a
// model and then check the layers it became. ModelBuilder owns the whole model; its chaining calls
// append entries to the one graph, and Node hands back a NodeBuilder that adds attributes to the
// new node in place. Text and Binary give the finished model in the two forms a loader can read.
// In the other direction, Record walks a network with a NetworkRecorder, which copies each visited
// layer into a LayerRecord to be found by name or counted by type.
inline void SetDims(onnx::ValueInfoProto* info, const std::vector<int64_t>& dims, int elemType)
{
    auto* tensorType = info->mutable_type()->mutable_tensor_type();
    tensorType->set_elem_type(elemType);
    // Asking for the mutable shape marks it as present even when dims is empty, so {} declares a
    // scalar and not an unknown shape.
    auto* shape = tensorType->mutable_shape();
    for (int64_t d : dims)
    {
        shape->add_dim()->set_dim_value(d);
    }
}

/// One node of a model under construction; attribute setters return the node for chaining.
class NodeBuilder
{
public:
    // The node stays owned by its graph and the builder only points at it, so the model must
    // outlive the builder. Copies of a builder write to the same node.
    explicit NodeBuilder(onnx::NodeProto* node) : m_Node(node) {}

    NodeBuilder& Ints(const std::string& name, const std::vector<int64_t>& values)
    {
        auto* a = Add(name, onnx::AttributeProto::INTS);
        for (int64_t v : values)
        {
            a->add_ints(v);
        }
        return *this;
    }
    NodeBuilder& Int(const std::string& name, int64_t value)
    {
        Add(name, onnx::AttributeProto::INT)->set_i(value);
        return *this;
    }
    NodeBuilder& Float(const std::string& name, float value)
    {
        Add(name, onnx::AttributeProto::FLOAT)->set_f(value);
        return *this;
    }
    NodeBuilder& String(const std::string& name, const std::string& value)
    {
        Add(name, onnx::AttributeProto::STRING)->set_s(value);
        return *this;
    }
    NodeBuilder& Tensor(const std::string& name, const onnx::TensorProto& value)
    {
        *Add(name, onnx::AttributeProto::TENSOR)->mutable_t() = value;
        return *this;
    }
    onnx::NodeProto* operator->() { return m_Node; }

private:
    // Appends an attribute with its name and type set and leaves the value to the caller. The type
    // has to be stated because readers choose the value field by it. Existing names are not looked
    // up: setting "axis" twice leaves two attributes on the node.
    onnx::AttributeProto* Add(const std::string& name, onnx::AttributeProto::AttributeType type)
    {
        auto* a = m_Node->add_attribute();
        a->set_name(name);
        a->set_type(type);
        return a;
    }
    onnx::NodeProto* m_Node;
};

/// A tensor of dims holding values: as raw little-endian bytes, or in the typed list that add appends to.
template <typename T>
onnx::TensorProto TypedTensor(const std::string& name, onnx::TensorProto::DataType type,
                              const std::vector<int64_t>& dims, const std::vector<T>& values, bool raw,
                              void (onnx::TensorProto::*add)(T))
{
    // Nothing compares dims with values: a consistent tensor needs as many values as the product
    // of dims, for example four for {2, 2}.
    onnx::TensorProto t;
    t.set_name(name);
    t.set_data_type(type);
    for (int64_t d : dims)
    {
        t.add_dims(d);
    }
    if (raw)
    {
        // The elements are copied as they lie in memory, so three floats become 12 bytes. The
        // typed list stays empty in this case, since a tensor carries its data in one place only.
        t.set_raw_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(T)));
    }
    else
    {
        for (T v : values)
        {
            (t.*add)(v);
        }
    }
    return t;
}

inline onnx::TensorProto FloatTensor(const std::string& name, const std::vector<int64_t>& dims,
                                     const std::vector<float>& values, bool raw = false)
{
    // The data type and the member function must agree, because readers look for the values in the
    // list that belongs to the declared type.
    return TypedTensor(name, onnx::TensorProto::FLOAT, dims, values, raw, &onnx::TensorProto::add_float_data);
}

inline onnx::TensorProto Int64Tensor(const std::string& name, const std::vector<int64_t>& dims,
                                     const std::vector<int64_t>& values, bool raw = false)
{
    return TypedTensor(name, onnx::TensorProto::INT64, dims, values, raw, &onnx::TensorProto::add_int64_data);
}

/// A model with one graph, built by name: inputs, outputs, value infos, initializers and nodes.
class ModelBuilder
{
public:
    ModelBuilder()
    {
        m_Model.set_ir_version(7);
        // Only the version is set; an import without a domain stands for the default ONNX operator
        // set, so nodes need no domain either.
        m_Model.add_opset_import()->set_version(13);
        m_Model.mutable_graph()->set_name("test");
    }

    ModelBuilder& Input(const std::string& name, const std::vector<int64_t>& dims,
                        int elemType = onnx::TensorProto::FLOAT)
    {
        auto* info = Graph()->add_input();
        info->set_name(name);
        SetDims(info, dims, elemType);
        return *this;
    }
    ModelBuilder& Output(const std::string& name, const std::vector<int64_t>& dims,
                         int elemType = onnx::TensorProto::FLOAT)
    {
        auto* info = Graph()->add_output();
        info->set_name(name);
        SetDims(info, dims, elemType);
        return *this;
    }
    /// An output with a type but no shape field.
    ModelBuilder& OutputNoShape(const std::string& name, int elemType = onnx::TensorProto::FLOAT)
    {
        auto* info = Graph()->add_output();
        info->set_name(name);
        // The shape is never touched here, so it stays absent. Going through SetDims with empty
        // dims would instead declare a shape of rank 0.
        info->mutable_type()->mutable_tensor_type()->set_elem_type(elemType);
        return *this;
    }
    ModelBuilder& ValueInfo(const std::string& name, const std::vector<int64_t>& dims,
                            int elemType = onnx::TensorProto::FLOAT)
    {
        auto* info = Graph()->add_value_info();
        info->set_name(name);
        SetDims(info, dims, elemType);
        return *this;
    }
    ModelBuilder& Initializer(const onnx::TensorProto& tensor)
    {
        *Graph()->add_initializer() = tensor;
        return *this;
    }
    ModelBuilder& Initializer(const std::string& name, const std::vector<int64_t>& dims,
                              const std::vector<float>& values, bool raw = false)
    {
        return Initializer(FloatTensor(name, dims, values, raw));
    }
    // Nodes are joined by tensor name alone: an output "y" feeds whichever node lists "y" among
    // its inputs. An empty input name is kept as it is, which is how ONNX marks an optional input
    // that is left out while later ones are given.
    NodeBuilder Node(const std::string& opType, const std::vector<std::string>& inputs,
                     const std::vector<std::string>& outputs, const std::string& name = "")
    {
        auto* node = Graph()->add_node();
        node->set_op_type(opType);
        // The node has already been added when the size is read, so default names count from 1
        // across all operators: a Relu followed by an Add become "Relu1" and "Add2".
        node->set_name(name.empty() ? opType + std::to_string(Graph()->node_size()) : name);
        for (const auto& i : inputs)
        {
            node->add_input(i);
        }
        for (const auto& o : outputs)
        {
            node->add_output(o);
        }
        // Further nodes may be added while this builder is in use, because a repeated message
        // field keeps its elements in place when it grows.
        return NodeBuilder(node);
    }

    onnx::GraphProto* Graph() { return m_Model.mutable_graph(); }
    onnx::ModelProto& Model() { return m_Model; }

    std::string Text() const
    {
        std::string text;
        google::protobuf::TextFormat::PrintToString(m_Model, &text);
        return text;
    }
    std::string Binary() const { return m_Model.SerializeAsString(); }

private:
    onnx::ModelProto m_Model;
};

/// What one layer of a built network looks like.
struct LayerRecord
{
    // Has no default value; ExecuteStrategy sets it before the record is stored.
    norvi::LayerType m_Type;
    std::string m_Name;
    norvi::LayerBindingId m_Id = 0;
    /// Per input slot: the producing layer's name and output index ("" and -1 when unconnected).
    std::vector<std::pair<std::string, int>> m_Inputs;
    // Runs parallel to m_Inputs, with FirstLayer standing in for the type where a slot is
    // unconnected.
    std::vector<norvi::LayerType> m_InputTypes;
    // One entry per output slot. A slot without tensor info gets a default TensorInfo, so that the
    // index still equals the slot number.
    std::vector<norvi::TensorInfo> m_OutputInfos;
    std::vector<norvi::TensorInfo> m_ConstantInfos;
    // Entry i of this list and of m_ConstantInts both belong to constant i, and the list that does
    // not suit its data type holds an empty vector there. A Float32 weight w followed by an
    // integer constant c gives {w, {}} here and {{}, c} in the other.
    std::vector<std::vector<float>> m_ConstantFloats;
    std::vector<std::vector<int32_t>> m_ConstantInts;
    // Null for layer types that CopyDescriptor does not list. Copies of a record share this one
    // object.
    std::shared_ptr<norvi::BaseDescriptor> m_Descriptor;

    template <typename D>
    const D& Desc() const
    {
        // The cast is unchecked: D must be the descriptor type that CopyDescriptor chose for
        // m_Type, and the pointer must not be null. Check m_Type before calling this.
        return *static_cast<const D*>(m_Descriptor.get());
    }
};

/// Visits a network and keeps a record of every layer, in visiting order.
class NetworkRecorder : public norvi::IStrategy
{
public:
    // Called by the network for each layer it visits. Names, infos, constant data and the
    // descriptor are copied out of the arguments, so the record does not lean on the network
    // afterwards.
    void ExecuteStrategy(const norvi::IConnectableLayer* layer, const norvi::BaseDescriptor& descriptor,
                         const std::vector<norvi::ConstTensor>& constants, const char* name,
                         const norvi::LayerBindingId id) override
    {
        LayerRecord r;
        r.m_Type = layer->GetType();
        r.m_Name = name ? name : "";
        r.m_Id = id;
        for (unsigned int i = 0; i < layer->GetNumInputSlots(); ++i)
        {
            const norvi::IOutputSlot* source = layer->GetInputSlot(i).GetConnection();
            if (source)
            {
                r.m_Inputs.emplace_back(source->GetOwningIConnectableLayer().GetName(),
                                        static_cast<int>(source->GetIndexOnOwningLayer()));
                r.m_InputTypes.push_back(source->GetOwningIConnectableLayer().GetType());
            }
            else
            {
                // An unconnected slot still takes an entry, which keeps positions equal to slot
                // numbers. UnconnectedInputs relies on the negative index, as real output indices
                // start at 0.
                r.m_Inputs.emplace_back("", -1);
                r.m_InputTypes.push_back(norvi::LayerType::FirstLayer);
            }
        }
        for (unsigned int i = 0; i < layer->GetNumOutputSlots(); ++i)
        {
            const auto& slot = layer->GetOutputSlot(i);
            r.m_OutputInfos.push_back(slot.IsTensorInfoSet() ? slot.GetTensorInfo() : norvi::TensorInfo());
        }
        for (const auto& c : constants)
        {
            r.m_ConstantInfos.push_back(c.GetInfo());
            const unsigned int n = c.GetNumElements();
            if (c.GetDataType() == norvi::DataType::Float32)
            {
                std::vector<float> v(n);
                std::memcpy(v.data(), c.GetMemoryArea(), n * sizeof(float));
                r.m_ConstantFloats.push_back(v);
                r.m_ConstantInts.emplace_back();
            }
            else
            {
                std::vector<int32_t> v(n);
                std::memcpy(v.data(), c.GetMemoryArea(), n * sizeof(int32_t));
                r.m_ConstantInts.push_back(v);
                r.m_ConstantFloats.emplace_back();
            }
        }
        // A plain copy of the base class would lose the fields of the concrete descriptor, so the
        // layer type decides which class is copied.
        r.m_Descriptor = CopyDescriptor(r.m_Type, descriptor);
        m_Layers.push_back(r);
    }

    // The pointers lead into m_Layers: they hold as long as this recorder lives and no further
    // layer is recorded. Names need not be unique, hence a list.
    std::vector<const LayerRecord*> Find(const std::string& name) const
    {
        std::vector<const LayerRecord*> found;
        for (const auto& l : m_Layers)
        {
            if (l.m_Name == name)
            {
                found.push_back(&l);
            }
        }
        return found;
    }
    /// The one layer of that name (fails the test otherwise by returning null).
    const LayerRecord* One(const std::string& name) const
    {
        // Zero matches and several matches both give null, so callers should assert on the pointer
        // before they use it.
        auto found = Find(name);
        return found.size() == 1 ? found[0] : nullptr;
    }
    size_t Count(norvi::LayerType type) const
    {
        size_t n = 0;
        for (const auto& l : m_Layers)
        {
            n += l.m_Type == type ? 1 : 0;
        }
        return n;
    }
    /// Layers with an input slot nobody feeds.
    size_t UnconnectedInputs() const
    {
        // The sum is over slots and not over layers: one layer with two open inputs adds 2.
        size_t n = 0;
        for (const auto& l : m_Layers)
        {
            for (const auto& i : l.m_Inputs)
            {
                n += i.second < 0 ? 1 : 0;
            }
        }
        return n;
    }

    std::vector<LayerRecord> m_Layers;

private:
    // Each cast trusts the type to match the descriptor passed with it. A test that needs the
    // descriptor of another layer type must add a case here, or Desc would have nothing to refer
    // to.
    static std::shared_ptr<norvi::BaseDescriptor> CopyDescriptor(norvi::LayerType type,
                                                                 const norvi::BaseDescriptor& d)
    {
        using norvi::LayerType;
        switch (type)
        {
            case LayerType::Activation:
                return std::make_shared<norvi::ActivationDescriptor>(static_cast<const norvi::ActivationDescriptor&>(d));
            case LayerType::Convolution2d:
                return std::make_shared<norvi::Convolution2dDescriptor>(
                    static_cast<const norvi::Convolution2dDescriptor&>(d));
            case LayerType::DepthwiseConvolution2d:
                return std::make_shared<norvi::DepthwiseConvolution2dDescriptor>(
                    static_cast<const norvi::DepthwiseConvolution2dDescriptor&>(d));
            case LayerType::Pooling2d:
                return std::make_shared<norvi::Pooling2dDescriptor>(static_cast<const norvi::Pooling2dDescriptor&>(d));
            case LayerType::FullyConnected:
                return std::make_shared<norvi::FullyConnectedDescriptor>(
                    static_cast<const norvi::FullyConnectedDescriptor&>(d));
            case LayerType::Reshape:
                return std::make_shared<norvi::ReshapeDescriptor>(static_cast<const norvi::ReshapeDescriptor&>(d));
            case LayerType::Gather:
                return std::make_shared<norvi::GatherDescriptor>(static_cast<const norvi::GatherDescriptor&>(d));
            // The descriptor class for Concat is OriginsDescriptor, so that is the type to pass to
            // Desc.
            case LayerType::Concat:
                return std::make_shared<norvi::OriginsDescriptor>(static_cast<const norvi::OriginsDescriptor&>(d));
            case LayerType::Pow:
                return std::make_shared<norvi::PowDescriptor>(static_cast<const norvi::PowDescriptor&>(d));
            case LayerType::Transpose:
                return std::make_shared<norvi::TransposeDescriptor>(static_cast<const norvi::TransposeDescriptor&>(d));
            case LayerType::BatchNormalization:
                return std::make_shared<norvi::BatchNormalizationDescriptor>(
                    static_cast<const norvi::BatchNormalizationDescriptor&>(d));
            // Other layers are still recorded, only without a descriptor.
            default:
                return nullptr;
        }
    }
};

// Keep the returned recorder in a variable when using Find or One, since their pointers do not
// outlive it.
inline NetworkRecorder Record(const norvi::INetwork& network)
{
    NetworkRecorder recorder;
    network.ExecuteStrategy(recorder);
    return recorder;
}

inline std::vector<unsigned int> Dims(const norvi::TensorInfo& info)
{
    return info.GetShape().AsVector();
}

} // namespace onnxtest
