//
// A small builder of TensorFlow Lite models for the tests, the fuzz seeds and the bundled model: tensors,
// constant buffers, operator codes and operators go into a ModelT, which Build() packs into file bytes.
//
#pragma once

#include <schema_generated.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tflitetest
{

// Assembles a TensorFlow Lite model in the schema's mutable object form and serialises it on
// request. Tensors, buffers and operator codes are referred to by the integer indices the add
// calls return, so a buffer is added before the tensor that uses it and a tensor before the
// operator that names it. The tensor and operator helpers work on subgraph 0, which the
// constructor creates. Build() packs the state as it stands, and nothing here checks indices,
// shapes or buffer sizes against each other.
struct Quantization
{
    // One scale and zero point cover the whole tensor; several hold one pair per slice along
    // m_QuantizedDimension.
    std::vector<float> m_Scales;
    std::vector<int64_t> m_ZeroPoints;
    int32_t m_QuantizedDimension = 0;
};

class ModelBuilder
{
public:
    // The subgraph has to exist before any other call, because Subgraph() dereferences entry 0
    // without a check.
    ModelBuilder() : m_Model(new tflite::ModelT())
    {
        m_Model->version = 3;
        m_Model->subgraphs.emplace_back(new tflite::SubGraphT());
        m_Model->subgraphs[0]->name = "main";
        // Buffer 0 is the empty buffer of every non-constant tensor.
        m_Model->buffers.emplace_back(new tflite::BufferT());
    }

    tflite::ModelT& Model() { return *m_Model; }
    tflite::SubGraphT& Subgraph() { return *m_Model->subgraphs[0]; }

    // The constructor has taken index 0, so the first call returns 1. Equal data is not shared:
    // each call appends a buffer of its own.
    uint32_t AddBuffer(const std::vector<uint8_t>& data)
    {
        m_Model->buffers.emplace_back(new tflite::BufferT());
        m_Model->buffers.back()->data = data;
        return static_cast<uint32_t>(m_Model->buffers.size() - 1);
    }

    // Copies the values in the host's byte order, so three int32_t values give 12 bytes. T must be
    // trivially copyable.
    template <typename T>
    static std::vector<uint8_t> Bytes(const std::vector<T>& values)
    {
        std::vector<uint8_t> bytes(values.size() * sizeof(T));
        // An empty vector may return a null data(), which memcpy must not receive even for zero
        // bytes.
        if (!bytes.empty())
        {
            std::memcpy(bytes.data(), values.data(), bytes.size());
        }
        return bytes;
    }

    // A null quantization leaves the tensor without a quantization table; otherwise the fields are
    // copied, so the caller's struct may go away afterwards. The shape is stored as given, even
    // when it disagrees with the buffer's size.
    int32_t AddTensor(const std::string& name, const std::vector<int32_t>& shape,
                      tflite::TensorType type = tflite::TensorType::FLOAT32, const Quantization* quantization = nullptr,
                      uint32_t buffer = 0)
    {
        auto tensor = std::make_unique<tflite::TensorT>();
        tensor->name = name;
        tensor->shape = shape;
        tensor->type = type;
        tensor->buffer = buffer;
        if (quantization != nullptr)
        {
            tensor->quantization = std::make_unique<tflite::QuantizationParametersT>();
            tensor->quantization->scale = quantization->m_Scales;
            tensor->quantization->zero_point = quantization->m_ZeroPoints;
            tensor->quantization->quantized_dimension = quantization->m_QuantizedDimension;
        }
        Subgraph().tensors.push_back(std::move(tensor));
        return static_cast<int32_t>(Subgraph().tensors.size() - 1);
    }

    /// A constant tensor whose buffer holds the values' bytes.
    template <typename T>
    int32_t AddConstTensor(const std::string& name, const std::vector<int32_t>& shape, tflite::TensorType type,
                           const std::vector<T>& values, const Quantization* quantization = nullptr)
    {
        return AddTensor(name, shape, type, quantization, AddBuffer(Bytes(values)));
    }

    // The shape is one-dimensional and comes from the value count: {3, -1} becomes a tensor of
    // shape {2}.
    int32_t AddInt32Tensor(const std::string& name, const std::vector<int32_t>& values)
    {
        return AddConstTensor(name, {static_cast<int32_t>(values.size())}, tflite::TensorType::INT32, values);
    }

    // The index must come from an earlier add call; a negative one would turn into a huge size_t.
    tflite::TensorT& Tensor(int32_t index) { return *Subgraph().tensors[static_cast<size_t>(index)]; }

    // Reuses an existing entry, so two ADD operators share one index.
    uint32_t AddOperatorCode(tflite::BuiltinOperator code, const std::string& customCode = "")
    {
        for (size_t i = 0; i < m_Model->operator_codes.size(); ++i)
        {
            // Both fields must match, since custom operators share one builtin code and differ
            // only in their custom code.
            if (m_Model->operator_codes[i]->builtin_code == code &&
                m_Model->operator_codes[i]->custom_code == customCode)
            {
                return static_cast<uint32_t>(i);
            }
        }
        auto opCode = std::make_unique<tflite::OperatorCodeT>();
        opCode->builtin_code = code;
        opCode->custom_code = customCode;
        m_Model->operator_codes.push_back(std::move(opCode));
        return static_cast<uint32_t>(m_Model->operator_codes.size() - 1);
    }

    // Leaves the options unset. The returned reference stays valid while more operators are added,
    // because the list holds pointers and only those move when it grows.
    tflite::OperatorT& AddOperator(tflite::BuiltinOperator code, const std::vector<int32_t>& inputs,
                                   const std::vector<int32_t>& outputs)
    {
        return AddCustomOperator(code, inputs, outputs, "");
    }

    /// An operator whose operator code carries a custom code.
    tflite::OperatorT& AddCustomOperator(tflite::BuiltinOperator code, const std::vector<int32_t>& inputs,
                                         const std::vector<int32_t>& outputs, const std::string& customCode)
    {
        auto op = std::make_unique<tflite::OperatorT>();
        op->opcode_index = AddOperatorCode(code, customCode);
        op->inputs = inputs;
        op->outputs = outputs;
        Subgraph().operators.push_back(std::move(op));
        return *Subgraph().operators.back();
    }

    /// An operator with its builtin options table.
    template <typename OptionsT>
    tflite::OperatorT& AddOperator(tflite::BuiltinOperator code, const std::vector<int32_t>& inputs,
                                   const std::vector<int32_t>& outputs, OptionsT options)
    {
        tflite::OperatorT& op = AddOperator(code, inputs, outputs);
        // Set() stores the union's type tag together with the table, so the two agree; whether
        // OptionsT suits the code is up to the caller.
        op.builtin_options.Set(std::move(options));
        return op;
    }

    // Replaces the whole list rather than appending to it.
    void SetInputs(const std::vector<int32_t>& inputs) { Subgraph().inputs = inputs; }
    void SetOutputs(const std::vector<int32_t>& outputs) { Subgraph().outputs = outputs; }

    std::vector<uint8_t> Build() const
    {
        flatbuffers::FlatBufferBuilder fbb;
        // Also writes the schema's file identifier. The model is only read, so building can
        // continue and Build() can be called again.
        tflite::FinishModelBuffer(fbb, tflite::Model::Pack(fbb, m_Model.get()));
        // The bytes are copied out because fbb frees its buffer on return.
        return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
    }

private:
    std::unique_ptr<tflite::ModelT> m_Model;
};

} // namespace tflitetest
