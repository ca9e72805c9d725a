//
// Caffe's layer semantics written out plainly over NCHW floats and Caffe's own blob layouts: the independent
// computation that the end-to-end tests compare the built networks with.
//
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace caffetest
{

// A dense batch of float maps that the functions below take as input and return as output. The
// values lie in one vector in NCHW order, so w changes fastest and n slowest, and the loops that
// skip At and index data directly depend on that order. A default Image has n = 1 but no channels,
// rows or columns, so it holds no values.
struct Image
{
    unsigned int n = 1, c = 0, h = 0, w = 0;
    std::vector<float> data;

    float& At(unsigned int in, unsigned int ic, unsigned int ih, unsigned int iw)
    {
        // No range check is made, so each index must lie below its dimension and data must be
        // filled to n * c * h * w. In a 1x3x2x2 image, At(0, 2, 1, 0) reads element ((0 * 3 + 2) *
        // 2 + 1) * 2 + 0 = 10.
        return data[((in * c + ic) * h + ih) * w + iw];
    }
    float At(unsigned int in, unsigned int ic, unsigned int ih, unsigned int iw) const
    {
        return data[((in * c + ic) * h + ih) * w + iw];
    }
};

inline Image MakeImage(unsigned int n, unsigned int c, unsigned int h, unsigned int w, std::vector<float> data = {})
{
    Image image{n, c, h, w, std::move(data)};
    // With no data given this yields an all-zero image, which the deconvolution needs because it
    // accumulates with +=. A vector that is too short is filled up with zeros and one that is too
    // long is cut, so a wrong length is not reported. Widening n first keeps the product from
    // wrapping at 32 bits.
    image.data.resize(static_cast<size_t>(n) * c * h * w, 0.0f);
    return image;
}

struct Window
{
    // Kernel, stride, pad and dilation, each with a height and a width. The defaults describe a
    // 1x1 window that moves by one without padding. Dilation 1 means adjacent kernel taps; only
    // the convolution reads dh and dw.
    unsigned int kh = 1, kw = 1, sh = 1, sw = 1, ph = 0, pw = 0, dh = 1, dw = 1;
};

/// Convolution with weights [O, C / groups, kh, kw] and an optional bias [O].
inline Image NaiveConvolution(const Image& x, const std::vector<float>& weights, const std::vector<float>& bias,
                              unsigned int outChannels, unsigned int groups, const Window& k)
{
    // The dilated kernel covers d * (k - 1) + 1 rows, and the division rounds down, so a last
    // partial step is dropped. Height 5, pad 1, kernel 3 and stride 2 give (7 - 3) / 2 + 1 = 3
    // rows; dilation 2 widens the kernel to 5 and leaves 2. The arithmetic is unsigned, so the
    // kernel must fit into the padded input.
    const unsigned int oh = (x.h + 2 * k.ph - (k.dh * (k.kh - 1) + 1)) / k.sh + 1;
    const unsigned int ow = (x.w + 2 * k.pw - (k.dw * (k.kw - 1) + 1)) / k.sw + 1;
    Image y = MakeImage(x.n, outChannels, oh, ow);
    const unsigned int groupIn = x.c / groups;
    const unsigned int groupOut = outChannels / groups;
    for (unsigned int n = 0; n < x.n; ++n)
        for (unsigned int o = 0; o < outChannels; ++o)
            for (unsigned int yh = 0; yh < oh; ++yh)
                for (unsigned int yw = 0; yw < ow; ++yw)
                {
                    float sum = bias.empty() ? 0.0f : bias[o];
                    // Each output channel sees only its own group's inputs. With 4 inputs, 6
                    // outputs and 2 groups, output 4 is in group 4 / 3 = 1 and reads channels 2
                    // and 3.
                    const unsigned int g = o / groupOut;
                    for (unsigned int i = 0; i < groupIn; ++i)
                        for (unsigned int a = 0; a < k.kh; ++a)
                            for (unsigned int b = 0; b < k.kw; ++b)
                            {
                                // The subtraction is done in signed arithmetic because a tap in
                                // the top or left padding has a negative position, which would
                                // wrap if unsigned.
                                const int ih = static_cast<int>(yh * k.sh + a * k.dh) - static_cast<int>(k.ph);
                                const int iw = static_cast<int>(yw * k.sw + b * k.dw) - static_cast<int>(k.pw);
                                // A tap in the padding adds nothing, which equals padding with
                                // zeros.
                                if (ih < 0 || iw < 0 || ih >= static_cast<int>(x.h) || iw >= static_cast<int>(x.w))
                                {
                                    continue;
                                }
                                // The input channel is counted from the start of the image, but
                                // the weight's second index i only within the group, as the blob
                                // stores C / groups inputs per output.
                                sum += x.At(n, g * groupIn + i, static_cast<unsigned int>(ih),
                                            static_cast<unsigned int>(iw)) *
                                       weights[((o * groupIn + i) * k.kh + a) * k.kw + b];
                            }
                    y.At(n, o, yh, yw) = sum;
                }
    return y;
}

/// Deconvolution with weights [C, O / groups, kh, kw] and an optional bias [O]: each input value scatters its
/// kernel into the output.
inline Image NaiveDeconvolution(const Image& x, const std::vector<float>& weights, const std::vector<float>& bias,
                                unsigned int outChannels, unsigned int groups, const Window& k)
{
    // This inverts the convolution's size formula for dilation 1, which k must carry here: 3 rows
    // with stride 2, kernel 3 and pad 1 give 2 * 2 + 3 - 2 = 5. The input needs at least one row
    // and one column, or x.h - 1 wraps.
    const unsigned int oh = k.sh * (x.h - 1) + k.kh - 2 * k.ph;
    const unsigned int ow = k.sw * (x.w - 1) + k.kw - 2 * k.pw;
    Image y = MakeImage(x.n, outChannels, oh, ow);
    const unsigned int groupIn = x.c / groups;
    const unsigned int groupOut = outChannels / groups;
    for (unsigned int n = 0; n < x.n; ++n)
        for (unsigned int c = 0; c < x.c; ++c)
            for (unsigned int ih = 0; ih < x.h; ++ih)
                for (unsigned int iw = 0; iw < x.w; ++iw)
                    for (unsigned int o = 0; o < groupOut; ++o)
                        for (unsigned int a = 0; a < k.kh; ++a)
                            for (unsigned int b = 0; b < k.kw; ++b)
                            {
                                // Padding works the other way round than in the convolution: it
                                // crops the border of the scattered result, so values that land
                                // there are dropped.
                                const int yh = static_cast<int>(ih * k.sh + a) - static_cast<int>(k.ph);
                                const int yw = static_cast<int>(iw * k.sw + b) - static_cast<int>(k.pw);
                                if (yh < 0 || yw < 0 || yh >= static_cast<int>(oh) || yw >= static_cast<int>(ow))
                                {
                                    continue;
                                }
                                // The input channel picks the group and o counts within it. With 4
                                // inputs, 6 outputs and 2 groups, c = 3 and o = 1 write channel 1
                                // * 3 + 1 = 4.
                                const unsigned int out = (c / groupIn) * groupOut + o;
                                y.At(n, out, static_cast<unsigned int>(yh), static_cast<unsigned int>(yw)) +=
                                    x.At(n, c, ih, iw) * weights[((c * groupOut + o) * k.kh + a) * k.kw + b];
                            }
    // The bias is added once the scattering is done, since an output element can receive many
    // contributions and would otherwise gain the bias with each of them.
    if (!bias.empty())
    {
        for (unsigned int n = 0; n < y.n; ++n)
            for (unsigned int o = 0; o < y.c; ++o)
                for (unsigned int i = 0; i < oh * ow; ++i)
                    y.data[(n * y.c + o) * oh * ow + i] += bias[o];
    }
    return y;
}

/// Caffe's pooling: output size rounded up, less one when the last window would start in the padding; averages
/// divide by the window clipped to the padded image.
inline Image NaivePooling(const Image& x, bool max, const Window& k)
{
    auto pooled = [](unsigned int in, unsigned int kernel, unsigned int stride, unsigned int pad) {
        // Rounding up keeps a last partial window: 8 rows with kernel 3 and stride 2 give
        // ceil(2.5) + 1 = 4, where the convolution would give 3.
        unsigned int out = static_cast<unsigned int>(
                               std::ceil(static_cast<float>(in + 2 * pad - kernel) / static_cast<float>(stride))) +
                           1;
        // With 3 rows, kernel 2, stride 2 and pad 1 the formula gives 3 windows, but the third
        // starts at 4 in padded coordinates, which is 3 + 1, so 2 remain.
        if ((out - 1) * stride >= in + pad)
        {
            --out;
        }
        return out;
    };
    const unsigned int oh = pooled(x.h, k.kh, k.sh, k.ph);
    const unsigned int ow = pooled(x.w, k.kw, k.sw, k.pw);
    Image y = MakeImage(x.n, x.c, oh, ow);
    for (unsigned int n = 0; n < x.n; ++n)
        for (unsigned int c = 0; c < x.c; ++c)
            for (unsigned int yh = 0; yh < oh; ++yh)
                for (unsigned int yw = 0; yw < ow; ++yw)
                {
                    int hs = static_cast<int>(yh * k.sh) - static_cast<int>(k.ph);
                    int ws = static_cast<int>(yw * k.sw) - static_cast<int>(k.pw);
                    int he = std::min(hs + static_cast<int>(k.kh), static_cast<int>(x.h + k.ph));
                    int we = std::min(ws + static_cast<int>(k.kw), static_cast<int>(x.w + k.pw));
                    // The divisor must be taken before the bounds are clamped to the real input,
                    // because padding counts in an average. For 4 rows with kernel 3, stride 2 and
                    // pad 1, the first window spans -1 to 2 and counts 3 rows but sums 2; the last
                    // spans 3 to 5 and counts 2 but sums 1.
                    const float size = static_cast<float>((he - hs) * (we - ws));
                    hs = std::max(hs, 0);
                    ws = std::max(ws, 0);
                    he = std::min(he, static_cast<int>(x.h));
                    we = std::min(we, static_cast<int>(x.w));
                    // The maximum starts at the lowest finite float, so that a window of negative
                    // values still returns its own largest value and not 0.
                    float result = max ? -std::numeric_limits<float>::max() : 0.0f;
                    for (int ih = hs; ih < he; ++ih)
                        for (int iw = ws; iw < we; ++iw)
                        {
                            const float v = x.At(n, c, static_cast<unsigned int>(ih), static_cast<unsigned int>(iw));
                            result = max ? std::max(result, v) : result + v;
                        }
                    y.At(n, c, yh, yw) = max ? result : result / size;
                }
    return y;
}

/// y = scale[c] * x + shift[c].
inline Image NaivePerChannel(Image x, const std::vector<float>& scale, const std::vector<float>& shift)
{
    const unsigned int area = x.h * x.w;
    for (unsigned int n = 0; n < x.n; ++n)
        for (unsigned int c = 0; c < x.c; ++c)
            for (unsigned int i = 0; i < area; ++i)
            {
                // x is the function's own copy, so the caller's image stays as it was. Both scale
                // and shift need an entry for each channel.
                float& v = x.data[(n * x.c + c) * area + i];
                v = scale[c] * v + shift[c];
            }
    return x;
}

/// Caffe's BatchNorm in inference: statistics divided by the stored factor, then (x - mean) / sqrt(var + eps).
inline Image NaiveBatchNorm(const Image& x, std::vector<float> mean, std::vector<float> variance, float factor,
                            float eps)
{
    std::vector<float> scale(x.c);
    std::vector<float> shift(x.c);
    for (unsigned int c = 0; c < x.c; ++c)
    {
        // The statistics are parameters by value, so dividing them in place leaves the caller's
        // vectors alone. The factor must not be 0.
        mean[c] /= factor;
        variance[c] /= factor;
        scale[c] = 1.0f / std::sqrt(variance[c] + eps);
        // Expanding (x - mean) * scale lets the per-channel step do the work. Mean 4, variance 8,
        // factor 2 and eps 0 become mean 2 and variance 4, so scale is 0.5 and shift -1; x = 6
        // gives 2.
        shift[c] = -mean[c] * scale[c];
    }
    return NaivePerChannel(x, scale, shift);
}

inline Image NaiveRelu(Image x)
{
    for (float& v : x.data)
    {
        v = std::max(v, 0.0f);
    }
    return x;
}

/// InnerProduct over the flattened sample: weights [N, K].
inline std::vector<float> NaiveInnerProduct(const std::vector<float>& x, unsigned int batch,
                                            const std::vector<float>& weights, const std::vector<float>& bias)
{
    const size_t k = x.size() / batch;
    // The number of outputs comes from the bias, so a layer without one must pass a vector of
    // zeros; an empty bias gives an empty result.
    const size_t outputs = bias.size();
    std::vector<float> y(batch * outputs);
    for (size_t b = 0; b < batch; ++b)
        for (size_t o = 0; o < outputs; ++o)
        {
            float sum = bias[o];
            for (size_t i = 0; i < k; ++i)
            {
                sum += x[b * k + i] * weights[o * k + i];
            }
            y[b * outputs + o] = sum;
        }
    return y;
}

/// Caffe's LRN: across channels x / (k + alpha / n * sum of squares over n channels)^beta; within a channel
/// x / (1 + alpha / n^2 * sum of squares over the n x n window)^beta (k is not used there).
inline Image NaiveLrn(const Image& x, bool within, unsigned int size, float alpha, float beta, float k)
{
    Image y = x;
    // The window reaches r to each side, so size should be odd: 5 gives r = 2 and a window of 2 +
    // 1 + 2.
    const int r = static_cast<int>(size / 2);
    for (unsigned int n = 0; n < x.n; ++n)
        for (unsigned int c = 0; c < x.c; ++c)
            for (unsigned int h = 0; h < x.h; ++h)
                for (unsigned int w = 0; w < x.w; ++w)
                {
                    float sum = 0;
                    // One loop nest serves both modes: across channels only dc moves, within a
                    // channel only dh and dw do, and the other offsets stay at 0.
                    for (int dc = within ? 0 : -r; dc <= (within ? 0 : r); ++dc)
                        for (int dh = within ? -r : 0; dh <= (within ? r : 0); ++dh)
                            for (int dw = within ? -r : 0; dw <= (within ? r : 0); ++dw)
                            {
                                const int cc = static_cast<int>(c) + dc;
                                const int hh = static_cast<int>(h) + dh;
                                const int ww = static_cast<int>(w) + dw;
                                if (cc < 0 || hh < 0 || ww < 0 || cc >= static_cast<int>(x.c) ||
                                    hh >= static_cast<int>(x.h) || ww >= static_cast<int>(x.w))
                                {
                                    continue;
                                }
                                const float v = x.At(n, static_cast<unsigned int>(cc), static_cast<unsigned int>(hh),
                                                     static_cast<unsigned int>(ww));
                                sum += v * v;
                            }
                    // Neighbours outside the image were skipped in the sum, but the divisor stays
                    // at the full window size even at the borders.
                    const float scale = within ? 1.0f + alpha / static_cast<float>(size * size) * sum
                                               : k + alpha / static_cast<float>(size) * sum;
                    y.At(n, c, h, w) = x.At(n, c, h, w) / std::pow(scale, beta);
                }
    return y;
}

} // namespace caffetest
