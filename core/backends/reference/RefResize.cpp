//
// Resize: Bilinear and NearestNeighbor, with align corners and half-pixel centres. Bilinear of 8-bit data of
// one quantization in and out runs on the stored values in 10-bit fixed point, as TensorFlow Lite's reference
// kernel does.
//
#include "RefQuantizedMath.hpp"
#include "RefWorkloadUtils.hpp"

#include <algorithm>
#include <cmath>

namespace norvi
{
namespace reference
{

// Everything either resize path needs, resolved once in CreateResize and then copied into the
// workload. The geometries carry strides as well as sizes, so the same loops serve NHWC and NCHW.
struct ResizeParams
{
    ImageGeometry m_Input;
    ImageGeometry m_Output;
    ResizeMethod m_Method = ResizeMethod::NearestNeighbor;
    bool m_AlignCorners = false;
    bool m_HalfPixelCenters = false;
};

namespace
{

// Source pixels advanced per output pixel along one axis. With aligned corners the first and last
// pixels of both images coincide: 4 pixels to 7 gives 3 / 6 = 0.5, so output 6 lands on source 3.
// An output of one pixel would divide by zero there, so it takes the plain ratio.
float ResizeScale(uint32_t in, uint32_t out, bool alignCorners)
{
    if (alignCorners && out > 1)
    {
        return static_cast<float>(in - 1) / static_cast<float>(out - 1);
    }
    return static_cast<float>(in) / static_cast<float>(out);
}

/// Source coordinate of each output position: index pair and weight of the second (bilinear), or the
/// nearest index (second index unused, weight 0).
struct Sample
{
    uint32_t m_First;
    uint32_t m_Second;
    float m_Weight;
};

Sample SampleAt(uint32_t o, uint32_t in, float scale, const ResizeParams& p)
{
    Sample s{0, 0, 0.0f};
    if (p.m_Method == ResizeMethod::Bilinear)
    {
        // Half-pixel centres can put the coordinate outside the image on both sides: 2 pixels to 4
        // (scale 0.5) maps outputs 0 to 3 to -0.25, 0.25, 0.75 and 1.25.
        const float x = p.m_HalfPixelCenters ? (static_cast<float>(o) + 0.5f) * scale - 0.5f : static_cast<float>(o) * scale;
        const float lower = std::floor(x);
        const int64_t i0 = static_cast<int64_t>(lower);
        // Each neighbour is clamped separately, in signed 64 bits so that a floor of -1 survives
        // until the clamp. At x = -0.25 both indices become 0, and the weight 0.75 blends a pixel
        // with itself, which changes nothing.
        s.m_First = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(i0, 0), in - 1));
        s.m_Second = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(i0 + 1, 0), in - 1));
        s.m_Weight = x - lower;
    }
    else
    {
        // Nothing is subtracted here, unlike bilinear: the floor of the centre position already
        // names the pixel that contains it. 4 pixels to 2 gives 1.0 and 3.0, which picks pixels 1
        // and 3.
        const float x = p.m_HalfPixelCenters ? (static_cast<float>(o) + 0.5f) * scale : static_cast<float>(o) * scale;
        // std::round takes ties away from zero, so with aligned corners a coordinate of 0.5 picks
        // pixel 1, not 0.
        const float nearest = p.m_AlignCorners ? std::round(x) : std::floor(x);
        s.m_First = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(static_cast<int64_t>(nearest), 0), in - 1));
        s.m_Second = s.m_First;
    }
    return s;
}

} // namespace

// The loops run over the output and use its batch and channel indices on the input too, so both
// counts must agree; IsResizeSupported refuses the layer otherwise.
void Resize(const ResizeParams& p, const float* input, float* output)
{
    const ImageGeometry& in = p.m_Input;
    const ImageGeometry& out = p.m_Output;
    const float scaleY = ResizeScale(in.m_Height, out.m_Height, p.m_AlignCorners);
    const float scaleX = ResizeScale(in.m_Width, out.m_Width, p.m_AlignCorners);
    for (uint32_t n = 0; n < out.m_Batch; ++n)
    {
        for (uint32_t oy = 0; oy < out.m_Height; ++oy)
        {
            const Sample sy = SampleAt(oy, in.m_Height, scaleY, p);
            for (uint32_t ox = 0; ox < out.m_Width; ++ox)
            {
                const Sample sx = SampleAt(ox, in.m_Width, scaleX, p);
                const float* base = input + n * in.m_BatchStride;
                for (uint32_t c = 0; c < out.m_Channels; ++c)
                {
                    const float* plane = base + c * in.m_ChannelStride;
                    // For nearest neighbour this pixel is the result; bilinear uses it as the
                    // top-left of four.
                    const float tl = plane[sy.m_First * in.m_HeightStride + sx.m_First * in.m_WidthStride];
                    float value = tl;
                    if (p.m_Method == ResizeMethod::Bilinear)
                    {
                        const float tr = plane[sy.m_First * in.m_HeightStride + sx.m_Second * in.m_WidthStride];
                        const float bl = plane[sy.m_Second * in.m_HeightStride + sx.m_First * in.m_WidthStride];
                        const float br = plane[sy.m_Second * in.m_HeightStride + sx.m_Second * in.m_WidthStride];
                        // Blends along x in both rows, then between the rows. Corners 0, 10, 20
                        // and 30 with both weights 0.5 give top 5, bottom 25 and value 15.
                        const float top = tl + (tr - tl) * sx.m_Weight;
                        const float bottom = bl + (br - bl) * sx.m_Weight;
                        value = top + (bottom - top) * sy.m_Weight;
                    }
                    output[n * out.m_BatchStride + oy * out.m_HeightStride + ox * out.m_WidthStride +
                           c * out.m_ChannelStride] = value;
                }
            }
        }
    }
}

namespace
{

/// The source step in 1/1024ths, rounded to nearest: 2^10 x in / out, or 2^10 x (in - 1) / (out - 1) with
/// aligned corners.
int64_t FixedScale(uint32_t in, uint32_t out, bool alignCorners)
{
    if (alignCorners && out > 1)
    {
        // Adding half the divisor first makes the integer division round to nearest: 3 pixels to 4
        // gives (2048 + 1) / 3 = 683, where the exact step is 682.67.
        return ((int64_t(1) << 10) * (in - 1) + (out - 1) / 2) / (out - 1);
    }
    return ((int64_t(1) << 10) * in + out / 2) / out;
}

/// The source coordinate in 1/1024ths and its two neighbours. The lower one is kept inside the image too (a
/// rounded-up step could otherwise reach one past the last row).
struct FixedSample
{
    int64_t m_Scaled;
    uint32_t m_First;
    uint32_t m_Second;
};

FixedSample FixedSampleAt(uint32_t o, uint32_t in, int64_t scale, bool halfPixel)
{
    // The half-pixel formula (o + 0.5) * scale - 0.5 in 1/1024ths, where 2^9 is the half pixel. 2
    // pixels to 4 has scale 512, so output 0 gives 256 - 512 = -256.
    const int64_t scaled = halfPixel ? int64_t(o) * scale + scale / 2 - (int64_t(1) << 9) : int64_t(o) * scale;
    const int64_t last = int64_t(in) - 1;
    FixedSample s;
    s.m_Scaled = scaled;
    // With the step of 683 from 3 pixels to 4, output 3 lands on 2049, just past pixel 2, the last
    // one.
    s.m_First = static_cast<uint32_t>(std::min(std::max<int64_t>(scaled / 1024, 0), last));
    // Rounds up, so a coordinate exactly on a pixel has both neighbours equal. No lower clamp is
    // needed: the coordinate is never below -512, and (-512 + 1023) / 1024 is 0.
    s.m_Second = static_cast<uint32_t>(std::min((scaled + 1023) / 1024, last));
    return s;
}

/// 8-bit Bilinear on stored values: the four neighbours weighted in 1/2^20ths, rounded half away from zero.
void ResizeBilinearFixed(const ResizeParams& p, DataType type, const void* input, void* output)
{
    const ImageGeometry& in = p.m_Input;
    const ImageGeometry& out = p.m_Output;
    const int64_t scaleY = FixedScale(in.m_Height, out.m_Height, p.m_AlignCorners);
    const int64_t scaleX = FixedScale(in.m_Width, out.m_Width, p.m_AlignCorners);
    const int32_t low = QuantizedMin(type);
    const int32_t high = QuantizedMax(type);
    for (uint32_t n = 0; n < out.m_Batch; ++n)
    {
        for (uint32_t oy = 0; oy < out.m_Height; ++oy)
        {
            const FixedSample sy = FixedSampleAt(oy, in.m_Height, scaleY, p.m_HalfPixelCenters);
            // Measured from the clamped index, so at an edge it can be negative or exceed 1024.
            // Both neighbours are then the same pixel and the two weights still add up to 1024,
            // which leaves its value unchanged.
            const int64_t dy = sy.m_Scaled - 1024 * int64_t(sy.m_First);
            for (uint32_t ox = 0; ox < out.m_Width; ++ox)
            {
                const FixedSample sx = FixedSampleAt(ox, in.m_Width, scaleX, p.m_HalfPixelCenters);
                const int64_t dx = sx.m_Scaled - 1024 * int64_t(sx.m_First);
                const uint64_t base = uint64_t(n) * in.m_BatchStride;
                for (uint32_t c = 0; c < out.m_Channels; ++c)
                {
                    const uint64_t plane = base + uint64_t(c) * in.m_ChannelStride;
                    const auto at = [&](uint32_t y, uint32_t x) {
                        return int64_t(LoadQuantized(type, input,
                                                     plane + uint64_t(y) * in.m_HeightStride + uint64_t(x) * in.m_WidthStride));
                    };
                    // The four weights always add up to 2^20, so a zero point shared by input and
                    // output passes through the blend and need not be removed first.
                    const int64_t sum = at(sy.m_First, sx.m_First) * (1024 - dy) * (1024 - dx) +
                                        at(sy.m_Second, sx.m_First) * dy * (1024 - dx) +
                                        at(sy.m_First, sx.m_Second) * (1024 - dy) * dx +
                                        at(sy.m_Second, sx.m_Second) * dy * dx;
                    // Division truncates toward zero, so half a unit is added in the direction of
                    // the sign. Neighbours 10 and 13 at dx = 512, dy = 0 average 11.5 and give 12;
                    // -11.5 gives -12.
                    const int64_t rounded = (sum + (sum > 0 ? (int64_t(1) << 19) : -(int64_t(1) << 19))) / (int64_t(1) << 20);
                    StoreQuantized(type, output,
                                   uint64_t(n) * out.m_BatchStride + uint64_t(oy) * out.m_HeightStride +
                                       uint64_t(ox) * out.m_WidthStride + uint64_t(c) * out.m_ChannelStride,
                                   static_cast<int32_t>(rounded), low, high);
                }
            }
        }
    }
}

bool IsResizeSupported(const WorkloadInfo& info, std::string& reason)
{
    if (!CheckSlots(info, reason, 1, 1, 1) || !CheckTypes(info, reason, &IsFloatComputed, "float or quantized types"))
    {
        return false;
    }
    const auto& desc = info.GetDescriptor<ResizeDescriptor>();
    ImageGeometry in;
    ImageGeometry out;
    if (!MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, in) ||
        !MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, out))
    {
        return Refuse(info, reason, "input and output must be 4-D NHWC or NCHW");
    }
    if (desc.m_Method != ResizeMethod::Bilinear && desc.m_Method != ResizeMethod::NearestNeighbor)
    {
        return Refuse(info, reason, "unknown resize method");
    }
    // The output shape is fixed before the kernel runs, so it has to agree with the descriptor's
    // target size.
    if (out.m_Height != desc.m_TargetHeight || out.m_Width != desc.m_TargetWidth || out.m_Batch != in.m_Batch ||
        out.m_Channels != in.m_Channels)
    {
        return Refuse(info, reason, "output shape " + ShapeText(info.m_OutputInfos[0].GetShape()) +
                                        " does not match the target size " + std::to_string(desc.m_TargetHeight) +
                                        "x" + std::to_string(desc.m_TargetWidth));
    }
    // An empty source has no pixel to clamp to, and in - 1 would wrap. If the output is empty as
    // well, the loops never read the input, so that case passes.
    if ((in.m_Height == 0 || in.m_Width == 0) && out.m_Height != 0 && out.m_Width != 0)
    {
        return Refuse(info, reason, "cannot resize an empty image");
    }
    return true;
}

IWorkloadPtr CreateResize(const WorkloadInfo& info)
{
    const auto& desc = info.GetDescriptor<ResizeDescriptor>();
    ResizeParams p;
    // The results are ignored because IsResizeSupported has already required both conversions to
    // succeed.
    MakeImageGeometry(info.m_InputInfos[0].GetShape(), desc.m_DataLayout, p.m_Input);
    MakeImageGeometry(info.m_OutputInfos[0].GetShape(), desc.m_DataLayout, p.m_Output);
    p.m_Method = desc.m_Method;
    p.m_AlignCorners = desc.m_AlignCorners;
    p.m_HalfPixelCenters = desc.m_HalfPixelCenters;
    const TensorInfo& in = info.m_InputInfos[0];
    const DataType type = in.GetDataType();
    // The fixed-point path blends stored values directly, which only holds when both sides share
    // one scale and zero point. Everything else, including 8-bit nearest neighbour, goes through
    // the float workload.
    if (p.m_Method == ResizeMethod::Bilinear && (type == DataType::QAsymmU8 || type == DataType::QAsymmS8) &&
        IsPerTensorQuantized(in) && SameQuantization(in, info.m_OutputInfos[0]))
    {
        return MakeWorkload([p, type](const std::vector<const void*>& inputs, const std::vector<void*>& outputs) {
            ResizeBilinearFixed(p, type, inputs[0], outputs[0]);
        });
    }
    return MakeFloatWorkload(info, [p](const float* x, float* y) { Resize(p, x, y); });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", Resize, IsResizeSupported, CreateResize);

} // namespace reference
} // namespace norvi
