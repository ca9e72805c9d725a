//
// CpuAcc average pooling of 8-bit quantized data with one quantization in and out. The stored values of each
// window are summed a block of channels at a time in 32 bits (vectorized by the compiler; CpuRef loads one value
// at a time through its type switch) and finished by CpuRef's own rounding, so the bytes are its bytes.
//
#include "AccQuantizedPooling2d.hpp"
#include "AccXnnpack.hpp"

#include <backends/reference/RefPooling2d.hpp>
#include <backends/reference/RefQuantizedKernels.hpp>

#include <pthreadpool.h>

#include <array>
#include <limits>
#include <type_traits>

namespace norvi
{
namespace acc
{

namespace
{

/// Channels one task sums together: 64 sums stay in registers and a 1280-channel average splits into 20 tasks.
constexpr uint32_t g_ChannelBlock = 64;

template <typename T>
class AccQuantizedPooling2dWorkload : public IWorkload
{
public:
    explicit AccQuantizedPooling2dWorkload(const WorkloadInfo& info)
        : m_Params(reference::MakePooling2dParams(info)), m_ZeroPoint(info.m_InputInfos[0].GetQuantizationOffset())
    {
        // The walk is per pixel; each task covers its channels of every window.
        m_Pixels = m_Params;
        m_Pixels.m_Output.m_Channels = 1;
        const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
        m_Pool = ThreadPoolFor(info, info.m_OutputInfos[0].GetShape().GetNumElements64() * desc.m_PoolHeight *
                                         desc.m_PoolWidth);
    }

    void Execute(const std::vector<const void*>& inputs, const std::vector<void*>& outputs) override
    {
        const T* in = static_cast<const T*>(inputs[0]);
        T* out = static_cast<T*>(outputs[0]);
        const uint32_t channels = m_Params.m_Output.m_Channels;
        const size_t blocks = (channels + g_ChannelBlock - 1) / g_ChannelBlock;
        pthreadpool_parallelize_1d(
            m_Pool,
            [&](size_t block) {
                const uint32_t first = static_cast<uint32_t>(block) * g_ChannelBlock;
                PoolChannels(in, out, first, std::min(g_ChannelBlock, channels - first));
            },
            blocks, PoolFlags());
    }

private:
    void PoolChannels(const T* in, T* out, uint32_t first, uint32_t count) const
    {
        const reference::ImageGeometry& geometry = m_Params.m_Input;
        constexpr int32_t low = std::numeric_limits<T>::min();
        constexpr int32_t high = std::numeric_limits<T>::max();
        reference::ForEachPoolWindow(m_Pixels, [&](const reference::PoolWindow& window, uint64_t inBase,
                                                   uint64_t outIndex) {
            std::array<int32_t, g_ChannelBlock> sums{};
            for (int64_t y = window.m_YStart; y < window.m_YEnd; ++y)
            {
                for (int64_t x = window.m_XStart; x < window.m_XEnd; ++x)
                {
                    const T* pixel = in + inBase + y * geometry.m_HeightStride + x * geometry.m_WidthStride + first;
                    for (uint32_t c = 0; c < count; ++c)
                    {
                        sums[c] += pixel[c];
                    }
                }
            }
            for (uint32_t c = 0; c < count; ++c)
            {
                const int64_t average = reference::QuantizedWindowAverage(sums[c], window, m_ZeroPoint);
                out[outIndex + first + c] = static_cast<T>(std::min<int64_t>(std::max<int64_t>(average, low), high));
            }
        });
    }

    reference::Pooling2dParams m_Params;
    reference::Pooling2dParams m_Pixels;
    int32_t m_ZeroPoint;
    pthreadpool_t m_Pool = nullptr;
};

} // namespace

bool IsAccQuantizedPooling2d(const WorkloadInfo& info)
{
    if (!reference::IsIntegerPooling2d(info) || GetDataTypeSize(info.m_InputInfos[0].GetDataType()) != 1 ||
        info.GetDescriptor<Pooling2dDescriptor>().m_DataLayout != DataLayout::NHWC)
    {
        return false;
    }
    // The 32-bit sums hold any window inside the input up to 2^23 values of at most 255 in magnitude.
    const auto& desc = info.GetDescriptor<Pooling2dDescriptor>();
    const TensorShape& in = info.m_InputInfos[0].GetShape();
    const uint64_t rows = std::min<uint64_t>(desc.m_PoolHeight, in[1]);
    const uint64_t columns = std::min<uint64_t>(desc.m_PoolWidth, in[2]);
    return rows * columns <= (uint64_t(1) << 23);
}

IWorkloadPtr CreateAccQuantizedPooling2d(const WorkloadInfo& info)
{
    if (info.m_InputInfos[0].GetDataType() == DataType::QAsymmU8)
    {
        return std::make_unique<AccQuantizedPooling2dWorkload<uint8_t>>(info);
    }
    return std::make_unique<AccQuantizedPooling2dWorkload<int8_t>>(info);
}

} // namespace acc
} // namespace norvi
