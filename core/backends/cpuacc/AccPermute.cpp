//
// CpuAcc Permute between NCHW and NHWC, the permute the optimizer places at each boundary of an NHWC region: per
// batch a blocked transpose of a [rows, columns] matrix of 4-byte elements. The general reference permute
// took 1.2 ms for a 224x224x3 input, a tenth of a MobileNet's whole inference.
//
#include "AccXnnpack.hpp"

#include <backends/reference/RefWorkloadUtils.hpp>

#include <pthreadpool.h>

#include <algorithm>
#include <cstdint>

namespace norvi
{
namespace acc
{

using namespace reference;

namespace
{

constexpr size_t Block = 32;

/// Which transpose a permutation is: [N, rows, columns] -> [N, columns, rows] with rows = C (to NHWC) or
/// rows = H * W (to NCHW). False for any other permutation.
bool AsTranspose(const PermutationVector& mappings, const TensorShape& in, size_t& rows, size_t& columns)
{
    if (mappings.GetSize() != 4 || in.GetNumDimensions() != 4 || mappings[0] != 0)
    {
        return false;
    }
    if (mappings[1] == 3 && mappings[2] == 1 && mappings[3] == 2) // NCHW -> NHWC
    {
        rows = in[1];
        columns = static_cast<size_t>(in[2]) * in[3];
        return true;
    }
    if (mappings[1] == 2 && mappings[2] == 3 && mappings[3] == 1) // NHWC -> NCHW
    {
        rows = static_cast<size_t>(in[1]) * in[2];
        columns = in[3];
        return true;
    }
    return false;
}

bool IsAccPermuteSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckReferenceAndXnnpack(info, reason))
    {
        return false;
    }
    size_t rows = 0;
    size_t columns = 0;
    if (GetDataTypeSize(info.m_InputInfos[0].GetDataType()) != 4 ||
        !AsTranspose(info.GetDescriptor<PermuteDescriptor>().m_Permutation, info.m_InputInfos[0].GetShape(), rows,
                     columns))
    {
        return Refuse(info, reason, "only NCHW <-> NHWC permutes of 4-byte elements run on CpuAcc's own kernel");
    }
    return true;
}

struct TransposeTask
{
    const uint32_t* m_In;
    uint32_t* m_Out;
    size_t m_Rows;
    size_t m_Columns;
    size_t m_ColumnsPerTask;
    size_t m_ColumnBlocks;
};

/// Columns [c0, c1) of one batch with few rows (an image's channels): every row is read straight through.
template <size_t Rows>
void TransposeFewRows(const uint32_t* in, uint32_t* out, size_t columns, size_t c0, size_t c1)
{
    for (size_t c = c0; c < c1; ++c)
    {
        for (size_t r = 0; r < Rows; ++r)
        {
            out[c * Rows + r] = in[r * columns + c];
        }
    }
}

/// One block of columns of one batch: out[b][c][r] = in[b][r][c].
void TransposeBlock(void* context, size_t index)
{
    const TransposeTask& t = *static_cast<const TransposeTask*>(context);
    const size_t batch = index / t.m_ColumnBlocks;
    const size_t c0 = (index % t.m_ColumnBlocks) * t.m_ColumnsPerTask;
    const size_t c1 = std::min(t.m_Columns, c0 + t.m_ColumnsPerTask);
    const uint32_t* in = t.m_In + batch * t.m_Rows * t.m_Columns;
    uint32_t* out = t.m_Out + batch * t.m_Rows * t.m_Columns;
    switch (t.m_Rows)
    {
        case 1: TransposeFewRows<1>(in, out, t.m_Columns, c0, c1); return;
        case 3: TransposeFewRows<3>(in, out, t.m_Columns, c0, c1); return;
        case 4: TransposeFewRows<4>(in, out, t.m_Columns, c0, c1); return;
        default: break;
    }
    for (size_t r0 = 0; r0 < t.m_Rows; r0 += Block)
    {
        const size_t r1 = std::min(t.m_Rows, r0 + Block);
        for (size_t c = c0; c < c1; ++c)
        {
            for (size_t r = r0; r < r1; ++r)
            {
                out[c * t.m_Rows + r] = in[r * t.m_Columns + c];
            }
        }
    }
}

class AccPermuteWorkload : public IWorkload
{
public:
    explicit AccPermuteWorkload(const WorkloadInfo& info)
    {
        AsTranspose(info.GetDescriptor<PermuteDescriptor>().m_Permutation, info.m_InputInfos[0].GetShape(), m_Rows,
                    m_Columns);
        m_Batches = info.m_InputInfos[0].GetShape()[0];
        // Moving data is bound by memory, not arithmetic: 64k elements already repay waking the pool.
        m_Pool = ThreadPoolFor(info, m_Batches * m_Rows * m_Columns);
    }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        // A task moves at least a few thousand elements: with an image's 3 channels, 2048 pixels.
        const size_t perTask = m_Rows <= 4 ? 2048 : Block;
        const size_t columnBlocks = (m_Columns + perTask - 1) / perTask;
        TransposeTask task{static_cast<const uint32_t*>(inputs[0]), static_cast<uint32_t*>(outputs[0]), m_Rows,
                           m_Columns, perTask, columnBlocks};
        pthreadpool_parallelize_1d(m_Pool, &TransposeBlock, &task, m_Batches * columnBlocks,
                                   PoolFlags());
    }

private:
    size_t m_Rows = 0;
    size_t m_Columns = 0;
    size_t m_Batches = 0;
    pthreadpool_t m_Pool = nullptr;
};

IWorkloadPtr CreateAccPermute(const WorkloadInfo& info)
{
    return IWorkloadPtr(new AccPermuteWorkload(info));
}

} // namespace

NORVI_REGISTER_KERNEL("CpuAcc", Permute, IsAccPermuteSupported, CreateAccPermute);

} // namespace acc
} // namespace norvi
