//
// Layers and their slots.
//
#include "Layer.hpp"

#include "LayerKinds.hpp"
#include "Network.hpp"

#include <norvi/Exceptions.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace norvi
{

namespace
{
// A network built from a file never needs this many slots on one layer; a count beyond it is a broken descriptor,
// refused before anything is allocated.
constexpr unsigned int MaxSlotsPerLayer = 1u << 16;
} // namespace

// Ids come from one process-wide atomic counter that starts at 1, so concurrent callers receive
// distinct values. Relaxed ordering is enough because uniqueness follows from the atomic increment
// itself; an id must not be used as a signal that other memory is ready.
LayerGuid NewGuid()
{
    static std::atomic<LayerGuid> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

// Validates before it allocates: first a fully specified shape, then a representable byte count,
// then a data pointer if there are bytes to copy. The text in `what` names the tensor in the
// messages. A tensor of zero bytes may carry a null pointer and yields a ConstantData that holds
// just the trailing room.
ConstantDataPtr CopyConstant(const ConstTensor& tensor, const char* what)
{
    TensorInfo info = tensor.GetInfo();
    // Set on a local description, so the caller's tensor keeps its own flag.
    info.SetConstant(true);
    if (info.GetShape().GetDimensionality() == Dimensionality::NotSpecified ||
        !info.GetShape().AreAllDimensionsSpecified())
    {
        throw InvalidArgumentException(fmt::format("The {} tensor has no fully specified shape", what));
    }
    const unsigned int numBytes = info.GetNumBytes(); // throws beyond 32 bits
    if (numBytes > 0 && tensor.GetMemoryArea() == nullptr)
    {
        throw InvalidArgumentException(fmt::format("The {} tensor has no data", what));
    }
    auto data = std::make_shared<ConstantData>(info, numBytes);
    // memcpy must not be given a null pointer even for zero bytes, and an empty tensor may have
    // one.
    if (numBytes > 0)
    {
        std::memcpy(data->GetMutableData(), tensor.GetMemoryArea(), numBytes);
    }
    return data;
}

// ---- InputSlot --------------------------------------------------------------------------------------------

const IOutputSlot* InputSlot::GetConnection() const
{
    return m_Connection;
}

IOutputSlot* InputSlot::GetConnection()
{
    return m_Connection;
}

const IConnectableLayer& InputSlot::GetOwningIConnectableLayer() const
{
    return m_Owner;
}

IConnectableLayer& InputSlot::GetOwningIConnectableLayer()
{
    return m_Owner;
}

// ---- OutputSlot -------------------------------------------------------------------------------------------

const IInputSlot* OutputSlot::GetConnection(unsigned int index) const
{
    if (index >= m_Connections.size())
    {
        throw InvalidArgumentException(fmt::format("Output slot {} of layer '{}' has {} connections; there is no {}",
                                                   m_Index, m_Owner.GetName(), m_Connections.size(), index));
    }
    return m_Connections[index];
}

IInputSlot* OutputSlot::GetConnection(unsigned int index)
{
    // The const overload does the range check; the cast merely restores access, since
    // m_Connections holds pointers to non-const slots.
    return const_cast<IInputSlot*>(static_cast<const OutputSlot&>(*this).GetConnection(index));
}

// The flag is kept apart from the value so that a slot nobody has described can be told from one
// holding a default TensorInfo; the shape rule of Input layers reads it. A second call overwrites
// the first.
void OutputSlot::SetTensorInfo(const TensorInfo& tensorInfo)
{
    m_TensorInfo = tensorInfo;
    m_TensorInfoSet = true;
}

// Links both ends: the input stores this output as its source, and this output appends the input
// to its list. The checks run before either side changes, so a refused call leaves both slots as
// they were. An output may feed many inputs, but an input has one source and must be disconnected
// before it gets another.
int OutputSlot::Connect(IInputSlot& destination)
{
    // Every input slot of this library is an InputSlot; anything else comes from elsewhere.
    auto* input = dynamic_cast<InputSlot*>(&destination);
    if (input == nullptr)
    {
        throw InvalidArgumentException("Connect: the destination is not an input slot of a network layer");
    }
    // Networks are compared by address, so two networks with equal contents still count as
    // different.
    if (&input->GetOwningLayer().GetNetwork() != &m_Owner.GetNetwork())
    {
        throw InvalidArgumentException(fmt::format("Connect: layers '{}' and '{}' belong to different networks",
                                                   m_Owner.GetName(), input->GetOwningLayer().GetName()));
    }
    if (input->GetConnectedOutputSlot() != nullptr)
    {
        throw InvalidArgumentException(fmt::format("Connect: input slot {} of layer '{}' is already connected",
                                                   input->GetSlotIndex(), input->GetOwningLayer().GetName()));
    }
    input->SetConnection(this);
    m_Connections.push_back(input);
    return 0;
}

// Finds the slot by address among this output's connections and undoes both halves of Connect. A
// slot fed by another output, or by none, throws and changes nothing.
void OutputSlot::Disconnect(IInputSlot& slot)
{
    auto it = std::find(m_Connections.begin(), m_Connections.end(), &slot);
    if (it == m_Connections.end())
    {
        throw InvalidArgumentException(fmt::format("Disconnect: input slot {} of layer '{}' is not fed by output "
                                                   "slot {} of layer '{}'",
                                                   slot.GetSlotIndex(), slot.GetOwningIConnectableLayer().GetName(),
                                                   m_Index, m_Owner.GetName()));
    }
    (*it)->SetConnection(nullptr);
    // Comes last because erasing invalidates `it`. Later entries move down by one: once the middle
    // of three connections is gone, the former index 2 is index 1.
    m_Connections.erase(it);
}

LayerGuid OutputSlot::GetOwningLayerGuid() const
{
    return m_Owner.GetGuid();
}

const IConnectableLayer& OutputSlot::GetOwningIConnectableLayer() const
{
    return m_Owner;
}

IConnectableLayer& OutputSlot::GetOwningIConnectableLayer()
{
    return m_Owner;
}

// ---- Layer ------------------------------------------------------------------------------------------------

Layer::Layer(const NetworkImpl& network, LayerType type, const char* name,
             std::shared_ptr<const BaseDescriptor> descriptor, std::vector<ConstantDataPtr> constants,
             LayerBindingId bindingId)
    : m_Network(network), m_Type(type), m_Kind(&GetLayerKind(type)), m_Name(name ? name : ""),
      m_Guid(NewGuid()), m_Descriptor(std::move(descriptor)), m_Constants(std::move(constants)),
      m_BindingId(bindingId)
{
    // The counts come from the member m_Descriptor because the constructor parameter has already
    // been moved from. The count functions cast it without a check, so the descriptor must be
    // non-null and of the type that belongs to the kind.
    const unsigned int numInputs = m_Kind->m_NumInputs(*m_Descriptor);
    const unsigned int numOutputs = m_Kind->m_NumOutputs(*m_Descriptor);
    // The limit is inclusive: 65536 slots pass, 65537 throw.
    if (numInputs > MaxSlotsPerLayer || numOutputs > MaxSlotsPerLayer)
    {
        throw InvalidArgumentException(fmt::format("{} '{}': {} inputs and {} outputs; at most {} of each",
                                                   m_Kind->m_Name, m_Name, numInputs, numOutputs, MaxSlotsPerLayer));
    }
    m_InputSlots.reserve(numInputs);
    for (unsigned int i = 0; i < numInputs; ++i)
    {
        // Slots are separate heap objects because connected slots hold raw pointers to each other,
        // so their addresses must not change while the layer lives.
        m_InputSlots.push_back(std::make_unique<InputSlot>(*this, i));
    }
    m_OutputSlots.reserve(numOutputs);
    for (unsigned int i = 0; i < numOutputs; ++i)
    {
        m_OutputSlots.push_back(std::make_unique<OutputSlot>(*this, i));
    }
}

Layer::~Layer() = default;

const IInputSlot& Layer::GetInputSlot(unsigned int index) const
{
    if (index >= m_InputSlots.size())
    {
        throw InvalidArgumentException(fmt::format("{}: input slot {} requested; the layer has {}", Describe(), index,
                                                   m_InputSlots.size()));
    }
    return *m_InputSlots[index];
}

IInputSlot& Layer::GetInputSlot(unsigned int index)
{
    return const_cast<IInputSlot&>(static_cast<const Layer&>(*this).GetInputSlot(index));
}

const IOutputSlot& Layer::GetOutputSlot(unsigned int index) const
{
    if (index >= m_OutputSlots.size())
    {
        throw InvalidArgumentException(fmt::format("{}: output slot {} requested; the layer has {}", Describe(),
                                                   index, m_OutputSlots.size()));
    }
    return *m_OutputSlots[index];
}

IOutputSlot& Layer::GetOutputSlot(unsigned int index)
{
    return const_cast<IOutputSlot&>(static_cast<const Layer&>(*this).GetOutputSlot(index));
}

// Checks the number and completeness of the inputs before calling the kind's rule. The rules
// depend on this: they index the input shapes directly and calculate with their sizes.
std::vector<TensorShape> Layer::InferOutputShapes(const std::vector<TensorShape>& inputShapes) const
{
    if (inputShapes.size() != m_InputSlots.size())
    {
        throw InvalidArgumentException(fmt::format("{}: {} input shapes given for {} input slots", Describe(),
                                                   inputShapes.size(), m_InputSlots.size()));
    }
    for (size_t i = 0; i < inputShapes.size(); ++i)
    {
        const TensorShape& shape = inputShapes[i];
        if (shape.GetDimensionality() == Dimensionality::NotSpecified || !shape.AreAllDimensionsSpecified())
        {
            throw InvalidArgumentException(
                fmt::format("{}: the shape of input {} is not known ({})", Describe(), i, ShapeToString(shape)));
        }
    }
    try
    {
        std::vector<TensorShape> shapes = m_Kind->m_Infer(*this, inputShapes);
        return shapes;
    }
    catch (const InvalidArgumentException& e)
    {
        // The rules don't know how to name the layer, so the prefix is added here. Exceptions of
        // unrelated types pass through unchanged.
        throw InvalidArgumentException(Describe() + ": " + e.what());
    }
}

// Keeps the order of m_Constants, on which the shape rules also rely when they pick a constant by
// index.
std::vector<ConstTensor> Layer::GetConstantTensors() const
{
    std::vector<ConstTensor> tensors;
    tensors.reserve(m_Constants.size());
    for (const auto& constant : m_Constants)
    {
        tensors.push_back(constant->AsConstTensor());
    }
    return tensors;
}

void Layer::ExecuteStrategy(IStrategy& strategy) const
{
    // Kinds other than Input and Output report 0 here, whatever m_BindingId holds.
    const LayerBindingId id = (m_Type == LayerType::Input || m_Type == LayerType::Output) ? m_BindingId : 0;
    strategy.ExecuteStrategy(this, *m_Descriptor, GetConstantTensors(), GetName(), id);
}

std::string Layer::Describe() const
{
    return fmt::format("{} '{}'", m_Kind->m_Name, m_Name);
}

} // namespace norvi
