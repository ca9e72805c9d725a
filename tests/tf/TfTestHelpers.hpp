//
// Small TensorFlow graph builders, the parse helpers of the tests, and a runner that loads a graph file through
// the facade and runs it on one backend.
//
#pragma once

#include <norviTfParser/ITfParser.hpp>

#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>

#include <tensorflow/graph.pb.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tftest
{

/// One node of a graph under construction; attribute setters return the node for chaining.
class NodeBuilder
{
public:
    explicit NodeBuilder(tensorflow::NodeDef* node) : m_Node(node) {}

    NodeBuilder& Type(const std::string& name, int type)
    {
        Attr(name).set_type(static_cast<tensorflow::DataType>(type));
        return *this;
    }
    NodeBuilder& Int(const std::string& name, int64_t value)
    {
        Attr(name).set_i(value);
        return *this;
    }
    NodeBuilder& Float(const std::string& name, float value)
    {
        Attr(name).set_f(value);
        return *this;
    }
    NodeBuilder& Bool(const std::string& name, bool value)
    {
        Attr(name).set_b(value);
        return *this;
    }
    NodeBuilder& String(const std::string& name, const std::string& value)
    {
        Attr(name).set_s(value);
        return *this;
    }
    NodeBuilder& Ints(const std::string& name, const std::vector<int64_t>& values)
    {
        auto* list = Attr(name).mutable_list();
        for (int64_t v : values)
        {
            list->add_i(v);
        }
        return *this;
    }
    NodeBuilder& Tensor(const std::string& name, const tensorflow::TensorProto& tensor)
    {
        *Attr(name).mutable_tensor() = tensor;
        return *this;
    }
    /// An attribute present with no value member set.
    NodeBuilder& Empty(const std::string& name)
    {
        Attr(name);
        return *this;
    }
    tensorflow::AttrValue& Attr(const std::string& name) { return (*m_Node->mutable_attr())[name]; }
    tensorflow::NodeDef* operator->() { return m_Node; }

private:
    tensorflow::NodeDef* m_Node;
};

inline void SetShape(tensorflow::TensorProto& tensor, const std::vector<int64_t>& dims)
{
    for (int64_t d : dims)
    {
        tensor.mutable_tensor_shape()->add_dim()->set_size(d);
    }
}

inline tensorflow::TensorProto FloatTensor(const std::vector<int64_t>& dims, const std::vector<float>& values,
                                           bool asContent = false)
{
    tensorflow::TensorProto tensor;
    tensor.set_dtype(tensorflow::DT_FLOAT);
    SetShape(tensor, dims);
    if (asContent)
    {
        tensor.set_tensor_content(
            std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
    }
    for (float v : asContent ? std::vector<float>{} : values)
    {
        tensor.add_float_val(v);
    }
    return tensor;
}

inline tensorflow::TensorProto IntTensor(const std::vector<int64_t>& dims, const std::vector<int32_t>& values)
{
    tensorflow::TensorProto tensor;
    tensor.set_dtype(tensorflow::DT_INT32);
    SetShape(tensor, dims);
    for (int32_t v : values)
    {
        tensor.add_int_val(v);
    }
    return tensor;
}

/// A graph built node by node.
class GraphBuilder
{
public:
    NodeBuilder Node(const std::string& op, const std::string& name, const std::vector<std::string>& inputs = {})
    {
        tensorflow::NodeDef* node = m_Graph.add_node();
        node->set_op(op);
        node->set_name(name);
        for (const auto& input : inputs)
        {
            node->add_input(input);
        }
        return NodeBuilder(node);
    }
    /// A float Placeholder.
    NodeBuilder Placeholder(const std::string& name)
    {
        return Node("Placeholder", name).Type("dtype", tensorflow::DT_FLOAT);
    }
    /// A float node of one operation on its inputs ("T" set to float).
    NodeBuilder Op(const std::string& op, const std::string& name, const std::vector<std::string>& inputs)
    {
        return Node(op, name, inputs).Type("T", tensorflow::DT_FLOAT);
    }
    NodeBuilder Const(const std::string& name, const tensorflow::TensorProto& tensor)
    {
        return Node("Const", name).Type("dtype", tensor.dtype()).Tensor("value", tensor);
    }
    NodeBuilder Const(const std::string& name, const std::vector<int64_t>& dims, const std::vector<float>& values)
    {
        return Const(name, FloatTensor(dims, values, true));
    }
    NodeBuilder IntConst(const std::string& name, const std::vector<int64_t>& dims,
                         const std::vector<int32_t>& values)
    {
        return Const(name, IntTensor(dims, values));
    }

    tensorflow::GraphDef& Graph() { return m_Graph; }
    std::string Text() const
    {
        std::string text;
        google::protobuf::TextFormat::PrintToString(m_Graph, &text);
        return text;
    }
    /// Deterministic bytes: the attribute maps would otherwise be written in an order that changes from process to
    /// process, and the seed replays mutate fixed byte positions.
    std::string Binary() const
    {
        std::string bytes;
        {
            google::protobuf::io::StringOutputStream stream(&bytes);
            google::protobuf::io::CodedOutputStream coded(&stream);
            coded.SetSerializationDeterministic(true);
            m_Graph.SerializeToCodedStream(&coded);
        }
        return bytes;
    }

private:
    tensorflow::GraphDef m_Graph;
};

using ShapeMap = std::map<std::string, norvi::TensorShape>;

/// The message of the family's exception that building throws ("" when it builds); another exception fails.
inline std::string BuildError(norviTfParser::ITfParser& parser, const std::string& text, const ShapeMap& shapes,
                              const std::vector<std::string>& outputs)
{
    try
    {
        parser.CreateNetworkFromString(text.c_str(), shapes, outputs);
    }
    catch (const ParseException& e)
    {
        return e.what();
    }
    catch (const Exception& e)
    {
        return std::string("(not a ParseException) ") + e.what();
    }
    return "";
}

inline std::string BuildError(const GraphBuilder& graph, const ShapeMap& shapes,
                              const std::vector<std::string>& outputs)
{
    auto parser = norviTfParser::ITfParser::Create();
    return BuildError(*parser, graph.Text(), shapes, outputs);
}

/// True when text starts with start.
inline bool StartsWith(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0;
}

/// count values drawn uniformly from [low, high) by a generator seeded with seed.
inline std::vector<float> RandomValues(size_t count, unsigned seed, float low = -1.f, float high = 1.f)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(count);
    for (float& v : values)
    {
        v = distribution(random);
    }
    return values;
}

} // namespace tftest
