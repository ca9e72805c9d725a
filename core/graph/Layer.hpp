//
// A layer of a network: its kind, name, descriptor copy, constant tensors and slots.
//
#pragma once

#include <norvi/INetwork.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace norvi
{

class Layer;

/// Zero bytes stored behind the data of every constant: a kernel that reads no further than this past the end
/// of a tensor (XNNPACK reads 16) takes a constant where it is; for one that reads further the runtime copies it.
constexpr size_t ConstantRoom = 16;

/// A deep copy of a constant tensor: the description (marked constant) and its bytes, followed by ConstantRoom
/// zero bytes that are part of the storage (not spare capacity: copies keep them). Immutable once made.
class ConstantData
{
public:
    /// numBytes zero bytes (and the room behind them).
    ConstantData(const TensorInfo& info, size_t numBytes) : m_Info(info), m_Storage(numBytes + ConstantRoom, 0) {}

    TensorInfo m_Info;

    size_t GetNumBytes() const { return m_Storage.size() - ConstantRoom; }
    const uint8_t* GetData() const { return m_Storage.data(); }
    uint8_t* GetMutableData() { return m_Storage.data(); }
    ConstTensor AsConstTensor() const { return ConstTensor(m_Info, m_Storage.data()); }

private:
    std::vector<uint8_t> m_Storage;
};

using ConstantDataPtr = std::shared_ptr<const ConstantData>;

/// Copies the tensor's bytes; a null data pointer with a non-empty description throws InvalidArgumentException.
ConstantDataPtr CopyConstant(const ConstTensor& tensor, const char* what);

class OutputSlot;

class InputSlot final : public IInputSlot
{
public:
    InputSlot(Layer& owner, unsigned int index) : m_Owner(owner), m_Index(index) {}
    InputSlot(const InputSlot&) = delete;
    InputSlot& operator=(const InputSlot&) = delete;

    const IOutputSlot* GetConnection() const override;
    IOutputSlot* GetConnection() override;
    const IConnectableLayer& GetOwningIConnectableLayer() const override;
    IConnectableLayer& GetOwningIConnectableLayer() override;
    unsigned int GetSlotIndex() const override { return m_Index; }

    Layer& GetOwningLayer() const { return m_Owner; }
    OutputSlot* GetConnectedOutputSlot() const { return m_Connection; }
    void SetConnection(OutputSlot* source) { m_Connection = source; }

private:
    Layer& m_Owner;
    unsigned int m_Index;
    OutputSlot* m_Connection = nullptr;
};

class OutputSlot final : public IOutputSlot
{
public:
    OutputSlot(Layer& owner, unsigned int index) : m_Owner(owner), m_Index(index) {}
    OutputSlot(const OutputSlot&) = delete;
    OutputSlot& operator=(const OutputSlot&) = delete;

    unsigned int GetNumConnections() const override { return static_cast<unsigned int>(m_Connections.size()); }
    const IInputSlot* GetConnection(unsigned int index) const override;
    IInputSlot* GetConnection(unsigned int index) override;

    void SetTensorInfo(const TensorInfo& tensorInfo) override;
    const TensorInfo& GetTensorInfo() const override { return m_TensorInfo; }
    bool IsTensorInfoSet() const override { return m_TensorInfoSet; }

    int Connect(IInputSlot& destination) override;
    void Disconnect(IInputSlot& slot) override;

    unsigned int GetIndexOnOwningLayer() const override { return m_Index; }
    LayerGuid GetOwningLayerGuid() const override;
    const IConnectableLayer& GetOwningIConnectableLayer() const override;
    IConnectableLayer& GetOwningIConnectableLayer() override;

    Layer& GetOwningLayer() const { return m_Owner; }
    const std::vector<InputSlot*>& GetConnections() const { return m_Connections; }

private:
    Layer& m_Owner;
    unsigned int m_Index;
    std::vector<InputSlot*> m_Connections;
    TensorInfo m_TensorInfo;
    bool m_TensorInfoSet = false;
};

struct LayerKind;
class NetworkImpl;

class Layer final : public IConnectableLayer
{
public:
    Layer(const NetworkImpl& network, LayerType type, const char* name,
          std::shared_ptr<const BaseDescriptor> descriptor, std::vector<ConstantDataPtr> constants,
          LayerBindingId bindingId = 0);
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    virtual ~Layer();

    const char* GetName() const override { return m_Name.c_str(); }
    unsigned int GetNumInputSlots() const override { return static_cast<unsigned int>(m_InputSlots.size()); }
    unsigned int GetNumOutputSlots() const override { return static_cast<unsigned int>(m_OutputSlots.size()); }

    const IInputSlot& GetInputSlot(unsigned int index) const override;
    IInputSlot& GetInputSlot(unsigned int index) override;
    const IOutputSlot& GetOutputSlot(unsigned int index) const override;
    IOutputSlot& GetOutputSlot(unsigned int index) override;

    std::vector<TensorShape> InferOutputShapes(const std::vector<TensorShape>& inputShapes) const override;

    LayerGuid GetGuid() const override { return m_Guid; }
    LayerType GetType() const override { return m_Type; }
    const BaseDescriptor& GetParameters() const override { return *m_Descriptor; }
    void ExecuteStrategy(IStrategy& strategy) const override;

    InputSlot& GetInput(unsigned int index) const { return *m_InputSlots[index]; }
    OutputSlot& GetOutput(unsigned int index) const { return *m_OutputSlots[index]; }
    const std::vector<ConstantDataPtr>& GetConstants() const { return m_Constants; }
    std::vector<ConstTensor> GetConstantTensors() const;
    const std::shared_ptr<const BaseDescriptor>& GetDescriptorPtr() const { return m_Descriptor; }
    LayerBindingId GetBindingId() const { return m_BindingId; }
    const LayerKind& GetKind() const { return *m_Kind; }
    const NetworkImpl& GetNetwork() const { return m_Network; }

    template <typename Descriptor>
    const Descriptor& GetDescriptor() const
    {
        return static_cast<const Descriptor&>(*m_Descriptor);
    }

    /// "Convolution2d 'conv1'": how messages name the layer.
    std::string Describe() const;

private:
    const NetworkImpl& m_Network;
    LayerType m_Type;
    const LayerKind* m_Kind;
    std::string m_Name;
    LayerGuid m_Guid;
    std::shared_ptr<const BaseDescriptor> m_Descriptor;
    std::vector<ConstantDataPtr> m_Constants;
    LayerBindingId m_BindingId;
    std::vector<std::unique_ptr<InputSlot>> m_InputSlots;
    std::vector<std::unique_ptr<OutputSlot>> m_OutputSlots;
};

/// A new id, unique within the process (layers, networks).
LayerGuid NewGuid();

} // namespace norvi
