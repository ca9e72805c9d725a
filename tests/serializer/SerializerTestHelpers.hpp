//
// Shared by the serializer tests: reading a buffer back through the generated accessors, the invariant
// checker every buffer passes, and small stand-in layers for what a core network never hands over.
//
#pragma once

#include <norvi/INetwork.hpp>
#include <norviSerializer/ISerializer.hpp>

#include <NorviSchema_generated.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace serializerTest
{

namespace fb = norviSerializer;

/// Serializes a network through the exported interface and returns the saved bytes.
inline std::vector<uint8_t> SerializeToBytes(const norvi::INetwork& network)
{
    auto serializer = norviSerializer::ISerializer::Create();
    serializer->Serialize(network);
    std::ostringstream stream;
    // A plain EXPECT is used because gtest's ASSERT macros return without a value and so need a
    // void function. When saving fails, the test is marked failed and whatever reached the stream
    // is still returned.
    EXPECT_TRUE(serializer->SaveSerializedToStream(stream));
    const std::string text = stream.str();
    // Serialized data contains zero bytes, so the copy goes by the string's iterators; going
    // through c_str() would stop at the first zero.
    return std::vector<uint8_t>(text.begin(), text.end());
}

/// Field 0 of every layer table is its base; Input and Output wrap it in a BindableLayerBase.
inline const fb::LayerBase* GetBase(const fb::AnyLayer* anyLayer)
{
    // The union accessor yields an untyped pointer. Every member of the union is a table, so one
    // cast serves all layer types and no switch over them is needed.
    const auto* table = static_cast<const flatbuffers::Table*>(anyLayer->layer());
    if (table == nullptr)
    {
        return nullptr;
    }
    if (anyLayer->layer_type() == fb::Layer::InputLayer || anyLayer->layer_type() == fb::Layer::OutputLayer)
    {
        // The argument 4 is a vtable offset, not a field number: a vtable opens with two 16-bit
        // sizes, so field n sits at 4 + 2n and field 0 at 4. Input and Output need two hops, first
        // to the wrapper and then to the base inside it.
        const auto* bindable = table->GetPointer<const fb::BindableLayerBase*>(4);
        return bindable != nullptr ? bindable->base() : nullptr;
    }
    // This read is unchecked by type: a new layer table whose first field is not its LayerBase
    // would be misread here, so it needs a branch of its own like the one above.
    return table->GetPointer<const fb::LayerBase*>(4);
}

// A missing vector counts as length 0. Four dimensions with four flags pass, four dimensions with
// no flag vector fail as 4 against 0, and a description with neither vector passes. The fatal null
// check leaves only this helper, so the caller carries on with its next check.
inline void CheckTensorInfo(const fb::TensorInfo* info, const std::string& where)
{
    ASSERT_NE(info, nullptr) << where;
    const size_t dims = info->dimensions() != nullptr ? info->dimensions()->size() : 0;
    const size_t flags = info->dimensionSpecificity() != nullptr ? info->dimensionSpecificity()->size() : 0;
    EXPECT_EQ(dims, flags) << where << ": dimensions and dimensionSpecificity differ in length";
}

// An absent tensor passes, which lets callers hand over optional weights or biases directly; a
// tensor that is present must carry a valid description.
inline void CheckConstTensor(const fb::ConstTensor* tensor, const std::string& where)
{
    if (tensor != nullptr)
    {
        CheckTensorInfo(tensor->info(), where);
    }
}

/// What every buffer the serializer writes must satisfy: it verifies, every layer's id is its position,
/// producers come before consumers, the binding id lists follow the layer order, and every tensor
/// description has as many specificity flags as dimensions.
inline void CheckInvariants(const std::vector<uint8_t>& buffer)
{
    // Verification has to come first, because every accessor below follows offsets stored in the
    // buffer. A failure returns before any of them is followed.
    flatbuffers::Verifier verifier(buffer.data(), buffer.size());
    ASSERT_TRUE(fb::VerifySerializedGraphBuffer(verifier)) << "buffer does not verify";
    const fb::SerializedGraph* graph = fb::GetSerializedGraph(buffer.data());
    // The verifier accepts the absence of any field the schema does not mark as required, so the
    // vectors dereferenced below are each tested for presence.
    ASSERT_NE(graph->layers(), nullptr);
    ASSERT_NE(graph->inputIds(), nullptr);
    ASSERT_NE(graph->outputIds(), nullptr);
    ASSERT_NE(graph->featureVersions(), nullptr);

    // Binding ids are gathered in layer order during the walk and compared with the graph's own
    // lists at the end.
    std::vector<int32_t> inputIds;
    std::vector<int32_t> outputIds;
    const auto& layers = *graph->layers();
    for (uint32_t k = 0; k < layers.size(); ++k)
    {
        const fb::AnyLayer* anyLayer = layers.Get(k);
        const fb::LayerBase* base = GetBase(anyLayer);
        ASSERT_NE(base, nullptr) << "layer " << k;
        // The name may still be null at this point, hence the placeholder. Its absence is reported
        // by a non-fatal check just below, so the remaining checks of the layer still run.
        const std::string where = "layer " + std::to_string(k) + " '" +
                                  (base->layerName() != nullptr ? base->layerName()->str() : "<none>") + "'";
        EXPECT_NE(base->layerName(), nullptr) << where;
        // Connections name their producer by layer index, and the lookup below uses that number as
        // a position in the layer vector. The two agree only while index and position are equal.
        EXPECT_EQ(base->index(), k) << where;
        ASSERT_NE(base->inputSlots(), nullptr) << where;
        ASSERT_NE(base->outputSlots(), nullptr) << where;
        for (uint32_t s = 0; s < base->inputSlots()->size(); ++s)
        {
            const fb::InputSlot* slot = base->inputSlots()->Get(s);
            EXPECT_EQ(slot->index(), s) << where;
            ASSERT_NE(slot->connection(), nullptr) << where;
            const uint32_t source = slot->connection()->sourceLayerIndex();
            // This also guards the lookup on the next line: k is a valid position, so anything
            // below it is too. A layer feeding itself is refused, and layer 0 can have no input
            // slots at all.
            ASSERT_LT(source, k) << where << ": input slot " << s << " is fed by a later layer";
            const fb::LayerBase* producer = GetBase(layers.Get(source));
            ASSERT_NE(producer, nullptr);
            // The producer's slot vector needs no null test here, because the producer was visited
            // earlier in this loop and passed that check then. With two output slots, indices 0
            // and 1 are accepted.
            EXPECT_LT(slot->connection()->outputSlotIndex(), producer->outputSlots()->size()) << where;
        }
        for (uint32_t s = 0; s < base->outputSlots()->size(); ++s)
        {
            const fb::OutputSlot* slot = base->outputSlots()->Get(s);
            EXPECT_EQ(slot->index(), s) << where;
            CheckTensorInfo(slot->tensorInfo(), where + " output " + std::to_string(s));
        }
        if (anyLayer->layer_type() == fb::Layer::InputLayer)
        {
            // The base() called here is the bindable wrapper, which holds the binding id, not the
            // LayerBase that GetBase returned. It cannot be null, since GetBase had to go through
            // it to find a base.
            inputIds.push_back(anyLayer->layer_as_InputLayer()->base()->layerBindingId());
        }
        if (anyLayer->layer_type() == fb::Layer::OutputLayer)
        {
            outputIds.push_back(anyLayer->layer_as_OutputLayer()->base()->layerBindingId());
        }
    }
    // Comparing whole vectors checks count, order and repeats together: inputs bound as 5 and then
    // 2 must be listed as 5, 2.
    EXPECT_EQ(std::vector<int32_t>(graph->inputIds()->begin(), graph->inputIds()->end()), inputIds);
    EXPECT_EQ(std::vector<int32_t>(graph->outputIds()->begin(), graph->outputIds()->end()), outputIds);
}

/// The buffer's root, after the invariant check.
inline const fb::SerializedGraph* ReadBack(const std::vector<uint8_t>& buffer)
{
    CheckInvariants(buffer);
    return fb::GetSerializedGraph(buffer.data());
}

// Layers are searched in order, so the first of several with the same name wins, and unnamed
// layers are skipped. A miss records a test failure and returns null without stopping the test, so
// callers check the result before using it.
inline const fb::AnyLayer* FindLayer(const fb::SerializedGraph* graph, const std::string& name)
{
    for (const fb::AnyLayer* anyLayer : *graph->layers())
    {
        const fb::LayerBase* base = GetBase(anyLayer);
        if (base != nullptr && base->layerName() != nullptr && base->layerName()->str() == name)
        {
            return anyLayer;
        }
    }
    ADD_FAILURE() << "no layer named '" << name << "'";
    return nullptr;
}

/// Whether a scalar field was stored (false: left out as its default).
template <typename T>
bool IsStored(const T* table, flatbuffers::voffset_t field)
{
    // The field argument is a vtable offset such as the generated VT_ constants, not a field
    // number. The cast is a reinterpret_cast because generated tables inherit from Table
    // privately.
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// An absent vector and a stored empty one both come back empty, so a test that cares about the
// difference has to look at the pointer itself.
template <typename T>
std::vector<T> ToVector(const flatbuffers::Vector<T>* vector)
{
    return vector != nullptr ? std::vector<T>(vector->begin(), vector->end()) : std::vector<T>{};
}

// ---------------------------------------------------------------------------------------------------------
// Stand-in layers: they hand the serializer's visitor what a core network never would (short constant lists,
// a descriptor of the wrong type).

class FakeLayer;

// The slot knows its owner but no consumers: it reports zero connections, and Connect and
// Disconnect do nothing. Links between fake layers are recorded on the input side only, so walking
// from a producer to its consumers finds nothing.
class FakeOutputSlot final : public norvi::IOutputSlot
{
public:
    FakeOutputSlot(norvi::IConnectableLayer& owner, unsigned int index, const norvi::TensorInfo& info)
        : m_Owner(owner), m_Index(index), m_Info(info)
    {}
    unsigned int GetNumConnections() const override { return 0; }
    const norvi::IInputSlot* GetConnection(unsigned int) const override { return nullptr; }
    norvi::IInputSlot* GetConnection(unsigned int) override { return nullptr; }
    void SetTensorInfo(const norvi::TensorInfo& info) override { m_Info = info; }
    const norvi::TensorInfo& GetTensorInfo() const override { return m_Info; }
    // The constructor demands a tensor info, so there is no unset state to report.
    bool IsTensorInfoSet() const override { return true; }
    int Connect(norvi::IInputSlot&) override { return 0; }
    void Disconnect(norvi::IInputSlot&) override {}
    unsigned int GetIndexOnOwningLayer() const override { return m_Index; }
    norvi::LayerGuid GetOwningLayerGuid() const override { return m_Owner.GetGuid(); }
    const norvi::IConnectableLayer& GetOwningIConnectableLayer() const override { return m_Owner; }
    norvi::IConnectableLayer& GetOwningIConnectableLayer() override { return m_Owner; }

private:
    norvi::IConnectableLayer& m_Owner;
    unsigned int m_Index;
    norvi::TensorInfo m_Info;
};

class FakeInputSlot final : public norvi::IInputSlot
{
public:
    FakeInputSlot(norvi::IConnectableLayer& owner, unsigned int index) : m_Owner(owner), m_Index(index) {}
    const norvi::IOutputSlot* GetConnection() const override { return m_Source; }
    norvi::IOutputSlot* GetConnection() override { return m_Source; }
    const norvi::IConnectableLayer& GetOwningIConnectableLayer() const override { return m_Owner; }
    norvi::IConnectableLayer& GetOwningIConnectableLayer() override { return m_Owner; }
    unsigned int GetSlotIndex() const override { return m_Index; }

    // Not owned, and null until FakeLayer::ConnectInput sets it; it is public so that ConnectInput
    // can.
    norvi::IOutputSlot* m_Source = nullptr;

private:
    norvi::IConnectableLayer& m_Owner;
    unsigned int m_Index;
};

class FakeLayer final : public norvi::IConnectableLayer
{
public:
    FakeLayer(norvi::LayerType type, norvi::LayerGuid guid, std::string name, unsigned int numInputs,
              unsigned int numOutputs, const norvi::TensorInfo& outputInfo)
        : m_Type(type), m_Guid(guid), m_Name(std::move(name))
    {
        // The slots keep a reference to this layer, which is allowed while it is still being built
        // because they only store it. The slot vectors do not grow after the constructor, so
        // pointers to their elements stay valid for the layer's lifetime.
        for (unsigned int i = 0; i < numInputs; ++i)
        {
            m_Inputs.emplace_back(*this, i);
        }
        for (unsigned int i = 0; i < numOutputs; ++i)
        {
            m_Outputs.emplace_back(*this, i, outputInfo);
        }
    }
    // A copy's slots would still refer to the original layer as their owner. Declaring this also
    // suppresses the implicit move, so a FakeLayer stays where it was created.
    FakeLayer(const FakeLayer&) = delete;

    const char* GetName() const override { return m_Name.c_str(); }
    unsigned int GetNumInputSlots() const override { return static_cast<unsigned int>(m_Inputs.size()); }
    unsigned int GetNumOutputSlots() const override { return static_cast<unsigned int>(m_Outputs.size()); }
    // at() makes a slot number out of range throw std::out_of_range instead of reading past the
    // vector.
    const norvi::IInputSlot& GetInputSlot(unsigned int i) const override { return m_Inputs.at(i); }
    norvi::IInputSlot& GetInputSlot(unsigned int i) override { return m_Inputs.at(i); }
    const norvi::IOutputSlot& GetOutputSlot(unsigned int i) const override { return m_Outputs.at(i); }
    norvi::IOutputSlot& GetOutputSlot(unsigned int i) override { return m_Outputs.at(i); }
    std::vector<norvi::TensorShape> InferOutputShapes(const std::vector<norvi::TensorShape>&) const override
    {
        return {};
    }
    norvi::LayerGuid GetGuid() const override { return m_Guid; }
    norvi::LayerType GetType() const override { return m_Type; }
    // The same empty descriptor is returned whatever m_Type says, which is how a layer type gets
    // paired with a descriptor that does not belong to it.
    const norvi::BaseDescriptor& GetParameters() const override { return m_Null; }
    // The layer does not call the strategy back, so a test has to pass the layer to the visitor
    // itself.
    void ExecuteStrategy(norvi::IStrategy&) const override {}

    void ConnectInput(unsigned int slot, FakeLayer& producer, unsigned int outputSlot = 0)
    {
        // Only the consumer's end is updated, and a second call for the same slot replaces the
        // first. The producer must outlive this layer's use, since a raw pointer into its slot
        // vector is kept.
        m_Inputs.at(slot).m_Source = &producer.m_Outputs.at(outputSlot);
    }

private:
    norvi::LayerType m_Type;
    norvi::LayerGuid m_Guid;
    std::string m_Name;
    std::vector<FakeInputSlot> m_Inputs;
    std::vector<FakeOutputSlot> m_Outputs;
    norvi::NullDescriptor m_Null;
};

} // namespace serializerTest
