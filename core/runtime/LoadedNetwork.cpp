//
// Loading an optimized network: tensors, memory plan, workloads; and running it.
//
#include "LoadedNetwork.hpp"

#include "graph/LayerKinds.hpp"

#include <norvi/Exceptions.hpp>
#include <norvi/Logging.hpp>

#include <fmt/format.h>

#include <pthreadpool.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

namespace norvi
{

namespace
{

// Sizes handed out by the planner are multiples of this and offsets start at 0, so offsets are
// multiples too; Plan() aligns the arena's base to it as well, which makes the final addresses
// aligned.
constexpr size_t Alignment = 64;
// Marks a tensor that no step writes or reads, such as an input that feeds an Output layer
// directly.
constexpr size_t NoStep = std::numeric_limits<size_t>::max();

// Integer division drops the remainder, so 1 becomes 64, 64 stays 64 and 65 becomes 128; 0 stays
// 0. Plan() also uses it on an address.
size_t AlignUp(size_t bytes)
{
    return (bytes + Alignment - 1) / Alignment * Alignment;
}

/// First-fit allocation of offsets in a growing arena, with neighbouring free blocks merged.
class ArenaPlanner
{
public:
    // Picks the smallest free block that fits, and the lowest offset among equals, because the
    // comparison is strict. With (0, 256) and (512, 128) free, a request for 100 bytes rounds up
    // to 128 and takes offset 512 whole, leaving the larger block intact.
    size_t Allocate(size_t bytes)
    {
        // An empty tensor still takes one unit of 64 bytes, so live tensors have distinct offsets
        // and no zero-sized block enters the free list.
        const size_t size = std::max(Alignment, AlignUp(bytes));
        auto best = m_Free.end();
        for (auto it = m_Free.begin(); it != m_Free.end(); ++it)
        {
            if (it->second >= size && (best == m_Free.end() || it->second < best->second))
            {
                best = it;
            }
        }
        if (best != m_Free.end())
        {
            const size_t offset = best->first;
            if (best->second == size)
            {
                m_Free.erase(best);
            }
            else
            {
                // The front of the block is handed out and the rest stays in place, so the list
                // remains sorted without moving an entry.
                best->first += size;
                best->second -= size;
            }
            return offset;
        }
        // Grow; a free block at the end of the arena is used as the start of the new block.
        size_t offset = m_End;
        // The last free block is too small here, or the search would have taken it. With the end
        // at 256 and (192, 64) free, a request for 128 starts at 192 and moves the end to 320,
        // growing the arena by 64 rather than 128.
        if (!m_Free.empty() && m_Free.back().first + m_Free.back().second == m_End)
        {
            offset = m_Free.back().first;
            m_Free.pop_back();
        }
        m_End = offset + size;
        return offset;
    }

    // The byte count must be the one given to Allocate: the planner keeps no record of live blocks
    // and works out the rounded size again from it.
    void Release(size_t offset, size_t bytes)
    {
        const size_t size = std::max(Alignment, AlignUp(bytes));
        auto it = std::lower_bound(m_Free.begin(), m_Free.end(), std::make_pair(offset, size_t{0}));
        // The insertion may reallocate the vector, so the iterator is taken afresh from its
        // result.
        it = m_Free.insert(it, {offset, size});
        // Merge with the following block, then with the preceding one.
        auto next = it + 1;
        // Erasing the following block leaves the iterator to the new one valid, since it stands
        // before the erased element; the merge with the preceding block relies on that. Releasing
        // (64, 64) between (0, 64) and (128, 64) first gives (64, 128), then a single block (0,
        // 192).
        if (next != m_Free.end() && it->first + it->second == next->first)
        {
            it->second += next->second;
            m_Free.erase(next);
        }
        if (it != m_Free.begin())
        {
            auto previous = it - 1;
            if (previous->first + previous->second == it->first)
            {
                previous->second += it->second;
                m_Free.erase(it);
            }
        }
    }

    // The high-water mark of the plan: Release never lowers it, so it is the size the arena needs
    // for all the steps together.
    size_t Size() const { return m_End; }

private:
    std::vector<std::pair<size_t, size_t>> m_Free; // (offset, size), sorted by offset
    // End of the arena so far; each block, free or in use, lies below it.
    size_t m_End = 0;
};

/// A workload whose fused addition or activation its kernel does not apply (the kernel fell back to the
/// reference one): the sum with the extra last input, then the clamp, run on its float output after it.
class FusedTailWorkload final : public IWorkload
{
public:
    // Turns the activation into a range once, so that the loop only needs a min and a max.
    // BoundedReLu with A = 6 and B = 0 gives [0, 6], another activation gives [0, infinity), and
    // none gives an infinite range for a tail that only adds.
    FusedTailWorkload(IWorkloadPtr inner, bool addition, const ActivationDescriptor* activation, size_t count)
        : m_Inner(std::move(inner)), m_Addition(addition), m_Count(count)
    {
        const bool bounded = activation != nullptr && activation->m_ActivationFunction == ActivationFunction::BoundedReLu;
        m_Lowest = bounded ? activation->m_B : (activation != nullptr ? 0.0f : -std::numeric_limits<float>::infinity());
        m_Highest = bounded ? activation->m_A : std::numeric_limits<float>::infinity();
    }

    bool DecodesToFloat() const override { return m_Inner->DecodesToFloat(); }

    // The inner workload receives the whole input list, the addend included, and must finish first
    // because the tail reworks its output in place. With a clamp to [0, 6], an output of 5 and an
    // addend of 3 make 8, which is stored as 6.
    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        m_Inner->Execute(inputs, outputs);
        float* data = static_cast<float*>(outputs[0]);
        // The step keeps the addend as its last input, even though the inner kernel's description
        // leaves it out.
        const float* addend = m_Addition ? static_cast<const float*>(inputs.back()) : nullptr;
        for (size_t i = 0; i < m_Count; ++i)
        {
            const float value = addend != nullptr ? data[i] + addend[i] : data[i];
            data[i] = std::min(m_Highest, std::max(m_Lowest, value));
        }
    }

private:
    IWorkloadPtr m_Inner;
    bool m_Addition;
    // Elements, not bytes: the tail walks the output as floats.
    size_t m_Count;
    float m_Lowest;
    float m_Highest;
};

[[noreturn]] void BadTensor(const std::string& message)
{
    throw InvalidArgumentException("EnqueueWorkload: " + message);
}

} // namespace

// The stages depend on each other: rooms need every tensor entry, direct outputs need the rooms
// and reader counts, and Plan() needs the steps and the final storage of each tensor. The pointer
// tables come last, because they take addresses inside the arena and the padded constants.
LoadedNetwork::LoadedNetwork(std::unique_ptr<IOptimizedNetwork> network, bool profilingEnabled,
                             std::shared_ptr<ThreadPool> threadPool)
    : m_ThreadPool(std::move(threadPool)), m_Network(std::move(network)), m_Profiler(std::make_shared<IProfiler>())
{
    const OptimizedNetworkImpl& impl = m_Network->GetImpl();
    m_Profiler->EnableProfiling(profilingEnabled || impl.GetOptions().m_ProfilingEnabled);
    const std::vector<OptimizedLayer>& layers = impl.GetLayers();

    // One tensor per output slot.
    std::vector<std::vector<size_t>> tensorOf(layers.size());
    // Maps a layer and output slot to an index into m_Tensors. It is completed for the whole graph
    // before sources are looked up, and the list does not grow afterwards, so the indices held by
    // bindings and steps stay valid.
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& layer = layers[i];
        for (const TensorInfo& info : layer.m_OutputInfos)
        {
            TensorEntry entry;
            entry.m_Bytes = info.GetNumBytes();
            if (layer.m_Type == LayerType::Input)
            {
                entry.m_Storage = Storage::Input;
                entry.m_Binding = layer.m_BindingId;
                // The current size is the index this entry gets when it is pushed below, so the
                // binding has to be recorded before the push.
                m_Inputs[layer.m_BindingId] = Binding{info, m_Tensors.size(), false, {}};
            }
            else if (layer.m_Type == LayerType::Constant)
            {
                entry.m_Storage = Storage::Constant;
                const ConstantData& data = *layer.m_Constants.at(0);
                // Kernels size their reads by the described output, so a shorter constant would be
                // read past its end.
                if (data.GetNumBytes() != entry.m_Bytes)
                {
                    throw InvalidArgumentException(fmt::format(
                        "Constant '{}': its data holds {} bytes but its output is described as {} bytes",
                        layer.m_Name, data.GetNumBytes(), entry.m_Bytes));
                }
                // The entry borrows the constant's data without copying it; a copy is made further
                // down only when more room is needed.
                entry.m_Constant = data.GetData();
            }
            tensorOf[i].push_back(m_Tensors.size());
            m_Tensors.push_back(entry);
        }
    }

    // Readers of each tensor, and the room behind it that the kernels which write or read it may read.
    std::vector<size_t> readers(m_Tensors.size(), 0);
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& layer = layers[i];
        for (const OptimizedLayer::Source& source : layer.m_Inputs)
        {
            // Counts uses, not layers: a layer that takes the same tensor twice adds two.
            const size_t t = tensorOf[source.m_Layer][source.m_Slot];
            ++readers[t];
            m_Tensors[t].m_Room = std::max(m_Tensors[t].m_Room, layer.m_ReadPastEnd);
        }
        // The producer's own need counts as well as the readers'. If the producer reads 16 bytes
        // past the end and one reader 32, the room becomes 32.
        for (size_t t : tensorOf[i])
        {
            m_Tensors[t].m_Room = std::max(m_Tensors[t].m_Room, layer.m_ReadPastEnd);
        }
    }
    // A tensor that an Output layer alone reads is written into the caller's buffer, unless a kernel reads past
    // its end (XNNPACK's multi-pass pooling reads its output back a vector at a time): the caller's buffer has
    // no room behind it.
    for (const OptimizedLayer& layer : layers)
    {
        if (layer.m_Type != LayerType::Output)
        {
            continue;
        }
        const size_t tensor = tensorOf[layer.m_Inputs.at(0).m_Layer][layer.m_Inputs.at(0).m_Slot];
        // An input or constant wired straight to an Output layer fails the storage test, and a
        // tensor read by two Output layers fails the reader count. Both stay where they are and
        // are copied to the caller after the last step.
        const bool direct =
            m_Tensors[tensor].m_Storage == Storage::Arena && readers[tensor] == 1 && m_Tensors[tensor].m_Room == 0;
        if (direct)
        {
            // Leaving Arena storage also takes the tensor out of the memory plan, so a direct
            // output costs no arena space.
            m_Tensors[tensor].m_Storage = Storage::UserOutput;
            m_Tensors[tensor].m_Binding = layer.m_BindingId;
        }
        m_Outputs[layer.m_BindingId] = Binding{layer.m_InputInfos.at(0), tensor, direct, {}};
    }

    // Workloads, in run order.
    for (size_t i = 0; i < layers.size(); ++i)
    {
        const OptimizedLayer& layer = layers[i];
        // These layers do no work of their own; their tensors are served by pointers or copies in
        // Execute.
        if (layer.m_Type == LayerType::Input || layer.m_Type == LayerType::Output ||
            layer.m_Type == LayerType::Constant)
        {
            continue;
        }
        const char* kindName = GetLayerKind(layer.m_Type).m_Name;
        // The lookup uses the kernel's backend, which can differ from the one the layer is
        // assigned to when the step falls back.
        const KernelEntry* entry = KernelRegistry::Instance().Find(layer.m_KernelBackend, layer.m_Type);
        if (entry == nullptr || entry->m_Create == nullptr)
        {
            throw InvalidArgumentException(fmt::format("{} '{}': backend {} has no kernel for it", kindName,
                                                       layer.m_Name, layer.m_KernelBackend.Get()));
        }
        WorkloadInfo info = DescribeWorkload(layer);
        info.m_ThreadPool = m_ThreadPool.get();
        for (const OptimizedLayer::Source& source : layer.m_Inputs)
        {
            const TensorEntry& tensor = m_Tensors[tensorOf[source.m_Layer][source.m_Slot]];
            // One entry per input, null where the data is known only at run time, so that
            // positions still match the layer's inputs.
            info.m_ConstantInputs.push_back(tensor.m_Storage == Storage::Constant ? tensor.m_Constant : nullptr);
        }
        if (layer.m_FusedAddition)
        {
            // The addend is an input of the step only (DescribeWorkload left it out of the input descriptions).
            info.m_ConstantInputs.pop_back();
        }
        IWorkloadPtr workload = entry->m_Create(info);
        if (!workload)
        {
            throw InvalidArgumentException(
                fmt::format("{} '{}': backend {} made no workload", kindName, layer.m_Name, layer.m_Backend.Get()));
        }
        // The two fused parts are checked separately: a kernel that adds but does not clamp gets a
        // tail with the addition off, and the addend is not summed twice.
        const bool addition = layer.m_FusedAddition && !workload->AppliesFusedAddition();
        if (addition || (layer.m_FusedActivation && !workload->AppliesFusedActivation()))
        {
            // The tail works on floats; a quantized layer gets a fused step only from a kernel that applies it.
            if (layer.m_OutputInfos.at(0).GetDataType() != DataType::Float32)
            {
                throw InvalidArgumentException(fmt::format("{} '{}': its kernel does not apply the fused step",
                                                           kindName, layer.m_Name));
            }
            workload = std::make_unique<FusedTailWorkload>(std::move(workload), addition,
                                                           layer.m_FusedActivation.get(),
                                                           layer.m_OutputInfos.at(0).GetNumElements());
        }
        Step step;
        step.m_Workload = std::move(workload);
        // The addend stays in this list, unlike in the constant inputs above, because both an
        // applying kernel and the tail need it at run time.
        for (const OptimizedLayer::Source& source : layer.m_Inputs)
        {
            step.m_Inputs.push_back(tensorOf[source.m_Layer][source.m_Slot]);
        }
        step.m_Outputs = tensorOf[i];
        step.m_Name = layer.m_Name;
        step.m_Kind = kindName;
        step.m_Backend = layer.m_Backend;
        step.m_KernelBackend = layer.m_KernelBackend;
        step.m_KernelLabel =
            std::string(layer.m_KernelBackend.Get()) + (step.m_Workload->DecodesToFloat() ? " (float)" : "");
        m_Steps.push_back(std::move(step));
    }

    // The caller's inputs are copied into buffers with the room behind them; a constant whose own room is too
    // small is copied once.
    for (TensorEntry& tensor : m_Tensors)
    {
        if (tensor.m_Storage == Storage::Input && tensor.m_Room > 0)
        {
            tensor.m_Staged = true;
            // The zeros behind the data survive from run to run, since Execute overwrites only the
            // first m_Bytes. An input of 100 bytes with a room of 16 gets 116.
            tensor.m_Staging.assign(tensor.m_Bytes + tensor.m_Room, 0);
        }
        else if (tensor.m_Storage == Storage::Constant && tensor.m_Room > ConstantRoom)
        {
            const uint8_t* data = static_cast<const uint8_t*>(tensor.m_Constant);
            tensor.m_PaddedConstant.assign(tensor.m_Bytes + tensor.m_Room, 0);
            std::copy(data, data + tensor.m_Bytes, tensor.m_PaddedConstant.begin());
            // Must happen before the read pointers are filled below, or the steps would read the
            // constant without its added room.
            tensor.m_Constant = tensor.m_PaddedConstant.data();
        }
    }

    Plan();

    // Arena and constant addresses hold for the network's lifetime and are set once here. Caller
    // inputs and direct outputs stay null until Execute fills them for a run.
    m_ReadPointers.assign(m_Tensors.size(), nullptr);
    m_WritePointers.assign(m_Tensors.size(), nullptr);
    for (size_t t = 0; t < m_Tensors.size(); ++t)
    {
        if (m_Tensors[t].m_Storage == Storage::Arena)
        {
            m_WritePointers[t] = m_Arena + m_Tensors[t].m_Offset;
            m_ReadPointers[t] = m_WritePointers[t];
        }
        else if (m_Tensors[t].m_Storage == Storage::Constant)
        {
            m_ReadPointers[t] = m_Tensors[t].m_Constant;
        }
    }
    // The argument lists get their full size now, so a run only overwrites pointers in them.
    for (const Step& step : m_Steps)
    {
        m_StepInputs.emplace_back(step.m_Inputs.size(), nullptr);
        m_StepOutputs.emplace_back(step.m_Outputs.size(), nullptr);
    }
}

// Works out how long each arena tensor lives, then replays the steps against the planner so that
// tensors with separate lifetimes can share bytes. Only offsets are decided here; the constructor
// turns them into pointers afterwards.
void LoadedNetwork::Plan()
{
    // Last step that reads each tensor; tensors that an Output layer copies out live to the end.
    std::vector<size_t> producer(m_Tensors.size(), NoStep);
    std::vector<size_t> lastRead(m_Tensors.size(), NoStep);
    for (size_t s = 0; s < m_Steps.size(); ++s)
    {
        for (size_t t : m_Steps[s].m_Outputs)
        {
            producer[t] = s;
            // An output that no step reads counts as last used where it is made, so its block is
            // free again for the next step.
            lastRead[t] = s;
        }
    }
    for (size_t s = 0; s < m_Steps.size(); ++s)
    {
        for (size_t t : m_Steps[s].m_Inputs)
        {
            // NoStep is the largest size_t, so it has to be swapped for the current step before
            // taking the maximum; otherwise it would win and the tensor would look unused.
            lastRead[t] = std::max(lastRead[t] == NoStep ? s : lastRead[t], s);
        }
    }
    std::vector<bool> keep(m_Tensors.size(), false);
    for (const auto& output : m_Outputs)
    {
        // Execute copies non-direct outputs after the last step, so their blocks must not be
        // reused by a later one.
        keep[output.second.m_Tensor] = true;
    }

    std::vector<std::vector<size_t>> releaseAfter(m_Steps.size());
    for (size_t t = 0; t < m_Tensors.size(); ++t)
    {
        if (m_Tensors[t].m_Storage == Storage::Arena && !keep[t] && lastRead[t] != NoStep)
        {
            releaseAfter[lastRead[t]].push_back(t);
        }
    }

    ArenaPlanner planner;
    for (size_t s = 0; s < m_Steps.size(); ++s)
    {
        // Outputs are placed before this step's inputs are released: a workload's buffers never alias.
        for (size_t t : m_Steps[s].m_Outputs)
        {
            if (m_Tensors[t].m_Storage == Storage::Arena)
            {
                // The room is allocated with the data, so a kernel reading past the end stays
                // inside the tensor's own block. The release below has to pass the same sum.
                m_Tensors[t].m_Offset = planner.Allocate(m_Tensors[t].m_Bytes + m_Tensors[t].m_Room);
            }
        }
        for (size_t t : releaseAfter[s])
        {
            planner.Release(m_Tensors[t].m_Offset, m_Tensors[t].m_Bytes + m_Tensors[t].m_Room);
        }
    }
    m_ArenaSize = planner.Size();
    // Every tensor's room is part of its block; the extra Alignment bytes let the arena start on a boundary.
    m_ArenaStorage.assign(m_ArenaSize + Alignment, 0);
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_ArenaStorage.data());
    // The shift is at most 63 bytes, which the extra 64 cover. A base of 4112 rounds up to 4160,
    // so the arena starts 48 bytes into the storage.
    m_Arena = m_ArenaStorage.data() + (AlignUp(base) - base);
}

TensorInfo LoadedNetwork::GetInputTensorInfo(LayerBindingId id) const
{
    auto it = m_Inputs.find(id);
    if (it == m_Inputs.end())
    {
        throw InvalidArgumentException(fmt::format("No input has binding id {}", id));
    }
    return it->second.m_Info;
}

TensorInfo LoadedNetwork::GetOutputTensorInfo(LayerBindingId id) const
{
    auto it = m_Outputs.find(id);
    if (it == m_Outputs.end())
    {
        throw InvalidArgumentException(fmt::format("No output has binding id {}", id));
    }
    return it->second.m_Info;
}

// Takes no lock, so it can be called while Execute holds the run mutex; the answer is a snapshot
// that may be outdated on return. It compares the backend the layer was assigned to, so a step
// running on a fallback kernel still counts for its own backend.
bool LoadedNetwork::IsBusyOn(const BackendId& backend) const
{
    // Loaded once, so the range check and the index use the same value; -1 means that no step is
    // running.
    const long step = m_CurrentStep.load();
    return step >= 0 && static_cast<size_t>(step) < m_Steps.size() && m_Steps[static_cast<size_t>(step)].m_Backend == backend;
}

namespace
{

// Compares type and byte count, not shape: a 2x3 Float32 tensor is accepted where 3x2 is expected,
// as both hold 24 bytes.
template <typename TensorType>
void CheckTensor(const char* role, LayerBindingId id, const TensorInfo& expected, const TensorType& given)
{
    if (given.GetDataType() != expected.GetDataType())
    {
        BadTensor(fmt::format("{} binding id {}: the tensor is {} but the network expects {}", role, id,
                              GetDataTypeName(given.GetDataType()), GetDataTypeName(expected.GetDataType())));
    }
    const uint64_t givenBytes = given.GetInfo().GetShape().GetNumElements64() * GetDataTypeSize(given.GetDataType());
    const uint64_t expectedBytes = expected.GetNumBytes();
    if (givenBytes != expectedBytes)
    {
        BadTensor(fmt::format("{} binding id {}: the tensor holds {} bytes but the network expects {}", role, id,
                              givenBytes, expectedBytes));
    }
    // An empty tensor may come without memory, which is why the copies in Execute skip zero bytes.
    if (expectedBytes > 0 && given.GetMemoryArea() == nullptr)
    {
        BadTensor(fmt::format("{} binding id {}: the tensor has no memory", role, id));
    }
}

// Every input must be given; outputs may be a subset (the others are computed into the network's own buffers).
template <typename Bindings, typename Tensors>
void CheckBindings(const char* role, const Bindings& bindings, const Tensors& tensors, bool allRequired)
{
    // Without allocating: every given id is a binding, none twice, so all are given when the counts agree.
    for (size_t i = 0; i < tensors.size(); ++i)
    {
        const LayerBindingId id = tensors[i].first;
        auto it = bindings.find(id);
        if (it == bindings.end())
        {
            BadTensor(fmt::format("the network has no {} of binding id {}", role, id));
        }
        // Compares with the earlier entries only, so each pair is checked once. The cost is
        // quadratic in the number of tensors given, in exchange for needing no set.
        for (size_t j = 0; j < i; ++j)
        {
            if (tensors[j].first == id)
            {
                BadTensor(fmt::format("{} binding id {} is given twice", role, id));
            }
        }
        CheckTensor(role, id, it->second.m_Info, tensors[i].second);
    }
    // Reached with known, distinct ids, so differing counts mean that at least one is absent; the
    // loop is there to name it in the message.
    if (allRequired && tensors.size() != bindings.size())
    {
        for (const auto& binding : bindings)
        {
            const bool given = std::any_of(tensors.begin(), tensors.end(),
                                           [&](const auto& entry) { return entry.first == binding.first; });
            if (!given)
            {
                BadTensor(fmt::format("no tensor is given for {} binding id {}", role, binding.first));
            }
        }
    }
}

} // namespace

// Runs are serialized by the mutex, because the pointer tables, the arena and the staging buffers
// are shared between them. All tensors are checked before any of that changes, so a rejected call
// leaves the network as it was.
Status LoadedNetwork::Execute(const InputTensors& inputs, const OutputTensors& outputs)
{
    std::lock_guard<std::mutex> lock(m_RunMutex);
    CheckBindings("input", m_Inputs, inputs, true);
    CheckBindings("output", m_Outputs, outputs, false);

    for (const auto& input : inputs)
    {
        const size_t t = m_Inputs.at(input.first).m_Tensor;
        TensorEntry& tensor = m_Tensors[t];
        if (tensor.m_Staged)
        {
            if (tensor.m_Bytes > 0)
            {
                std::memcpy(tensor.m_Staging.data(), input.second.GetMemoryArea(), tensor.m_Bytes);
            }
            m_ReadPointers[t] = tensor.m_Staging.data();
        }
        else
        {
            // The caller's memory is read in place, so it has to stay valid and unchanged until
            // the run returns.
            m_ReadPointers[t] = input.second.GetMemoryArea();
        }
    }
    // Every run sets every direct output's pointers: a caller's buffer from an earlier run is never written.
    for (auto& entry : m_Outputs)
    {
        Binding& binding = entry.second;
        if (!binding.m_Direct)
        {
            continue;
        }
        // Direct outputs left out of the call still need a target, since the step that produces
        // them runs regardless.
        auto given = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const auto& output) { return output.first == entry.first; });
        void* area = nullptr;
        if (given != outputs.end())
        {
            area = given->second.GetMemoryArea();
        }
        else
        {
            // Made on the first run without this output and kept for the next ones.
            binding.m_Spare.resize(m_Tensors[binding.m_Tensor].m_Bytes);
            area = binding.m_Spare.data();
        }
        m_WritePointers[binding.m_Tensor] = area;
        // The read side is set as well because the tables are indexed by tensor, and both must
        // name the same buffer for this run.
        m_ReadPointers[binding.m_Tensor] = area;
    }

    using Clock = std::chrono::steady_clock;
    // Taken after the inputs are bound, so neither the policy's time nor the profiler's total
    // includes the checks and the staging copies.
    const Clock::time_point runStart = Clock::now();
    // The workers spin between this run's steps or sleep after each, as the policy says; however the run ends,
    // they stop spinning when it does, and the policy learns how long it took.
    struct PoolRun
    {
        ThreadPool* m_Pool;
        SpinPolicy& m_Policy;
        Clock::time_point m_Start;
        // Runs on the failure returns as well as on success. The object is declared after the lock
        // and so destroyed before it, which keeps the policy's update under the run mutex.
        ~PoolRun()
        {
            SetPoolFlags(PTHREADPOOL_FLAG_YIELD_WORKERS);
            if (m_Pool != nullptr)
            {
                m_Pool->Rest();
                m_Policy.Record(std::chrono::duration<double, std::milli>(Clock::now() - m_Start).count());
            }
        }
    } poolRun{m_ThreadPool.get(), m_SpinPolicy, runStart};
    // Set only once the guard exists, so leaving the function by whichever path puts the yielding
    // flag back.
    SetPoolFlags(m_SpinPolicy.Flags());

    // Read once per run: if profiling is switched on or off meanwhile, the start times and events
    // of this run still belong together.
    const bool profiling = m_Profiler->IsProfilingEnabled();
    std::vector<ProfilerImpl::Event> events;

    for (size_t s = 0; s < m_Steps.size(); ++s)
    {
        Step& step = m_Steps[s];
        std::vector<const void*>& in = m_StepInputs[s];
        std::vector<void*>& out = m_StepOutputs[s];
        for (size_t k = 0; k < step.m_Inputs.size(); ++k)
        {
            // Looked up again in each run, because the addresses of caller inputs and direct
            // outputs can change between calls.
            in[k] = m_ReadPointers[step.m_Inputs[k]];
        }
        for (size_t k = 0; k < step.m_Outputs.size(); ++k)
        {
            out[k] = m_WritePointers[step.m_Outputs[k]];
        }
        const Clock::time_point start = profiling ? Clock::now() : Clock::time_point();
        // Published before the workload starts so that IsBusyOn can see it from another thread; it
        // is reset on each way out of the step.
        m_CurrentStep.store(static_cast<long>(s));
        // A throwing workload ends the run with Failure instead of passing the exception on. Later
        // steps, the copies to the caller and the profiler record are skipped, though direct
        // outputs may already hold data from earlier steps.
        try
        {
            step.m_Workload->Execute(in, out);
        }
        catch (const std::exception& e)
        {
            m_CurrentStep.store(-1);
            NORVI_LOG(Error) << "EnqueueWorkload: " << step.m_Kind << " '" << step.m_Name
                             << "' failed: " << e.what();
            return Status::Failure;
        }
        catch (...)
        {
            m_CurrentStep.store(-1);
            NORVI_LOG(Error) << "EnqueueWorkload: " << step.m_Kind << " '" << step.m_Name << "' failed";
            return Status::Failure;
        }
        m_CurrentStep.store(-1);
        if (profiling)
        {
            const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            // Copies the name and label rather than moving them, as the step needs them again in
            // the next run.
            events.push_back({step.m_Name, step.m_Kind, step.m_Backend.Get(), step.m_KernelLabel, us});
        }
    }

    for (const auto& output : outputs)
    {
        const Binding& binding = m_Outputs.at(output.first);
        if (!binding.m_Direct)
        {
            const size_t bytes = m_Tensors[binding.m_Tensor].m_Bytes;
            const void* source = m_ReadPointers[binding.m_Tensor];
            // The source can be the caller's own input when an input feeds an output directly. If
            // the caller passes one buffer for both there is nothing to copy, and partly
            // overlapping buffers are the reason for memmove.
            if (bytes > 0 && source != output.second.GetMemoryArea())
            {
                std::memmove(output.second.GetMemoryArea(), source, bytes);
            }
        }
    }
    if (profiling)
    {
        // Covers the copies to the caller too, so the total can exceed the sum of the step times.
        const double total = std::chrono::duration<double, std::micro>(Clock::now() - runStart).count();
        m_Profiler->GetImpl().RecordInference(std::move(events), total);
    }
    return Status::Success;
}

} // namespace norvi
