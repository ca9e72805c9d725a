//
// CpuAcc Addition, Subtraction and Multiplication of 8-bit per-tensor quantized data. With two 8-bit inputs
// and an 8-bit output the stored result is a function of the two stored bytes only, so the workload tabulates
// CpuRef's own integer arithmetic over all 65536 byte pairs once (its results by construction) and then costs
// one load per element: the residual additions of a uint8 MobileNetV2 took about 22 ns per element in the
// integer arithmetic. Layers of one quantization share a table; past a budget of live tables a workload computes
// each element by the same function instead.
//
#include "AccQuantizedElementwise.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefQuantizedKernels.hpp>

#include <pthreadpool.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace norvi
{
namespace acc
{

namespace
{

/// table[(a << 8) | b]: the stored output byte for stored input bytes a and b.
using ByteTable = std::array<uint8_t, 1u << 16>;

/// Everything a table depends on: the constants of the arithmetic and the final clamp.
using TableKey = std::array<int64_t, 15>;

TableKey KeyOf(const reference::BinaryQuantization& q, int32_t low, int32_t high)
{
    return {static_cast<int64_t>(q.m_Type),      static_cast<int64_t>(q.m_In0),    static_cast<int64_t>(q.m_In1),
            static_cast<int64_t>(q.m_Out),       q.m_Offset0,                      q.m_Offset1,
            q.m_OutputOffset,                    q.m_Multiplier0.m_Multiplier,     q.m_Multiplier0.m_Shift,
            q.m_Multiplier1.m_Multiplier,        q.m_Multiplier1.m_Shift,          q.m_OutputMultiplier.m_Multiplier,
            q.m_OutputMultiplier.m_Shift,        low,                              high};
}

/// The stored output byte for stored input bytes a and b, clamped to [low, high] (two's complement for int8).
uint8_t Compute(const reference::BinaryQuantization& q, int32_t low, int32_t high, uint8_t a, uint8_t b)
{
    const int32_t value = q.Stored(reference::ByteValue(q.m_In0, a), reference::ByteValue(q.m_In1, b));
    return static_cast<uint8_t>(std::min(std::max(value, low), high));
}

std::shared_ptr<const ByteTable> MakeTable(const reference::BinaryQuantization& q, int32_t low, int32_t high)
{
    auto table = std::make_shared<ByteTable>();
    for (unsigned int a = 0; a < 256; ++a)
    {
        for (unsigned int b = 0; b < 256; ++b)
        {
            (*table)[(a << 8) | b] = Compute(q, low, high, static_cast<uint8_t>(a), static_cast<uint8_t>(b));
        }
    }
    return table;
}

/// Most tables alive at once: 16 MiB. A model file may hold any number of elementwise layers of distinct
/// quantizations; past this their workloads compute each element instead (same bytes, slower).
constexpr size_t g_MaxTables = 256;

/// The table of a quantization, shared by every workload alive that has it (a MobileNetV2's additions often
/// share one); made on first use; null when g_MaxTables others are alive. Safe from any thread.
std::shared_ptr<const ByteTable> SharedTable(const reference::BinaryQuantization& q, int32_t low, int32_t high)
{
    static std::mutex mutex;
    static std::map<TableKey, std::weak_ptr<const ByteTable>> tables;
    const TableKey key = KeyOf(q, low, high);
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = tables.find(key);
    std::shared_ptr<const ByteTable> table = found != tables.end() ? found->second.lock() : nullptr;
    if (!table)
    {
        // Tables of unloaded networks go here, so the map holds no more entries than tables in use.
        for (auto it = tables.begin(); it != tables.end();)
        {
            it = it->second.expired() ? tables.erase(it) : std::next(it);
        }
        if (tables.size() >= g_MaxTables)
        {
            return nullptr;
        }
        table = MakeTable(q, low, high);
        tables[key] = table;
    }
    return table;
}

/// The output as rows along its innermost dimension, after dropping dimensions of 1 and merging neighbours that
/// both inputs walk contiguously: equal shapes become one row, a vector over channels rows of channels. Along a
/// row each input advances by 1 or stays (stride 0, broadcast).
struct RowPlan
{
    unsigned int m_Rank = 0;
    std::array<uint64_t, MaxTensorDimensions> m_Size{};
    std::array<std::array<uint64_t, MaxTensorDimensions>, 2> m_Stride{};

    RowPlan(const TensorShape& output, const std::array<reference::BroadcastStrides, 2>& strides)
    {
        for (unsigned int d = 0; d < output.GetNumDimensions(); ++d)
        {
            const uint64_t size = output[d];
            if (size == 1)
            {
                continue;
            }
            bool merges = m_Rank > 0;
            for (size_t k = 0; k < 2 && merges; ++k)
            {
                merges = m_Stride[k][m_Rank - 1] == strides[k].m_Strides[d] * size;
            }
            const unsigned int at = merges ? m_Rank - 1 : m_Rank++;
            m_Size[at] = merges ? m_Size[at] * size : size;
            for (size_t k = 0; k < 2; ++k)
            {
                m_Stride[k][at] = strides[k].m_Strides[d];
            }
        }
        if (m_Rank == 0)
        {
            // One element: a row of one that neither input walks.
            m_Rank = 1;
            m_Size[0] = 1;
        }
    }

    /// Output elements [first, first + count): out = element(stored byte of a, stored byte of b).
    template <typename Element>
    void Run(const Element& element, const uint8_t* a, const uint8_t* b, uint8_t* out, uint64_t first,
             uint64_t count) const
    {
        const unsigned int last = m_Rank - 1;
        std::array<uint64_t, MaxTensorDimensions> index{};
        uint64_t rest = first;
        for (int d = static_cast<int>(last); d >= 0; --d)
        {
            index[d] = rest % m_Size[d];
            rest /= m_Size[d];
        }
        while (count > 0)
        {
            uint64_t offsetA = 0;
            uint64_t offsetB = 0;
            for (unsigned int d = 0; d <= last; ++d)
            {
                offsetA += index[d] * m_Stride[0][d];
                offsetB += index[d] * m_Stride[1][d];
            }
            const uint64_t n = std::min(count, m_Size[last] - index[last]);
            Row(element, a + offsetA, m_Stride[0][last] != 0, b + offsetB, m_Stride[1][last] != 0, out + first, n);
            first += n;
            count -= n;
            index[last] = 0;
            for (int d = static_cast<int>(last) - 1; d >= 0 && ++index[d] == m_Size[d]; --d)
            {
                index[d] = 0;
            }
        }
    }

    template <typename Element>
    static void Row(const Element& element, const uint8_t* a, bool walkA, const uint8_t* b, bool walkB, uint8_t* out,
                    uint64_t n)
    {
        if (walkA && walkB)
        {
            for (uint64_t i = 0; i < n; ++i)
            {
                out[i] = element(a[i], b[i]);
            }
        }
        else if (walkA)
        {
            const uint8_t fixed = b[0];
            for (uint64_t i = 0; i < n; ++i)
            {
                out[i] = element(a[i], fixed);
            }
        }
        else if (walkB)
        {
            // With a table: one row of it, 256 contiguous bytes.
            const uint8_t fixed = a[0];
            for (uint64_t i = 0; i < n; ++i)
            {
                out[i] = element(fixed, b[i]);
            }
        }
        else
        {
            std::memset(out, element(a[0], b[0]), n);
        }
    }
};

class AccQuantizedElementwiseWorkload : public IWorkload
{
public:
    AccQuantizedElementwiseWorkload(const WorkloadInfo& info, const reference::BinaryQuantization& q, int32_t low,
                                    int32_t high, RowPlan plan)
        : m_Quantization(q), m_Low(low), m_High(high), m_Table(SharedTable(q, low, high)), m_Plan(plan),
          m_Count(info.m_OutputInfos[0].GetShape().GetNumElements64()),
          // A lookup per element costs about as much as 16 multiply-adds: threads from 4k elements.
          m_Pool(ThreadPoolFor(info, m_Count * 16)), m_AppliesFused(info.m_FusedActivation != nullptr)
    {}

    bool AppliesFusedActivation() const override { return m_AppliesFused; }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        if (m_Table)
        {
            const uint8_t* table = m_Table->data();
            Run(inputs, outputs, [table](uint8_t a, uint8_t b) { return table[(unsigned(a) << 8) | b]; });
            return;
        }
        Run(inputs, outputs, [this](uint8_t a, uint8_t b) { return Compute(m_Quantization, m_Low, m_High, a, b); });
    }

private:
    template <typename Element>
    void Run(const std::vector<const void*>& inputs, const std::vector<void*>& outputs, const Element& element) const
    {
        // Runs of 2k elements (two or three microseconds each): a 14x14x64 addition splits across 6 threads.
        constexpr size_t tile = size_t(1) << 11;
        const auto* a = static_cast<const uint8_t*>(inputs[0]);
        const auto* b = static_cast<const uint8_t*>(inputs[1]);
        auto* out = static_cast<uint8_t*>(outputs[0]);
        pthreadpool_parallelize_1d_tile_1d(
            m_Pool, [&](size_t first, size_t run) { m_Plan.Run(element, a, b, out, first, run); },
            static_cast<size_t>(m_Count), tile, PoolFlags());
    }

    reference::BinaryQuantization m_Quantization;
    int32_t m_Low;
    int32_t m_High;
    std::shared_ptr<const ByteTable> m_Table;
    RowPlan m_Plan;
    uint64_t m_Count;
    pthreadpool_t m_Pool;
    bool m_AppliesFused;
};

} // namespace

bool IsAccQuantizedElementwise(const WorkloadInfo& info)
{
    return reference::IsIntegerElementwise(info) && !info.m_FusedAddition && info.m_OutputInfos.size() == 1 &&
           info.m_OutputInfos[0].GetShape().GetNumElements64() != 0;
}

IWorkloadPtr CreateAccQuantizedElementwise(const WorkloadInfo& info)
{
    const reference::BinaryQuantization q = reference::MakeBinaryQuantization(info);
    int32_t low = q.m_Min;
    int32_t high = q.m_Max;
    if (info.m_FusedActivation != nullptr)
    {
        // The activation has one quantization in and out (the optimizer folds no other): a clamp of the stored
        // values, saturated to the type when its range lies outside it.
        int32_t activationLow = 0;
        int32_t activationHigh = 0;
        reference::ActivationRange(*info.m_FusedActivation, info.m_OutputInfos[0], activationLow, activationHigh);
        low = std::min(std::max(activationLow, q.m_Min), q.m_Max);
        high = std::min(std::max(activationHigh, low), q.m_Max);
    }
    std::array<reference::BroadcastStrides, 2> strides;
    std::string unused;
    reference::CheckBroadcast(info, unused, strides);
    return std::make_unique<AccQuantizedElementwiseWorkload>(info, q, low, high,
                                                             RowPlan(info.m_OutputInfos[0].GetShape(), strides));
}

} // namespace acc
} // namespace norvi
