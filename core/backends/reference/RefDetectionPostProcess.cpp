//
// CpuRef DetectionPostProcess (SSD): decodes box encodings against the anchors with the x/y/w/h scales, then
// selects detections by fast (one pass over each box's best classes) or regular (per class) non-maximum
// suppression. Inputs: box encodings [1, boxes, 4] as (y, x, h, w), scores [1, boxes, classes + background];
// constant 0: anchors [boxes, 4] as (y, x, h, w). Outputs: boxes [1, n, 4] as (ymin, xmin, ymax, xmax),
// classes [1, n], scores [1, n], number of detections [1]; unused entries are 0.
//
#include "RefWorkloadUtils.hpp"

#include <numeric>

namespace norvi
{
namespace reference
{
namespace
{

// Corner form of a decoded box. The encodings and anchors hold centers and sizes, so the workload
// converts them once per run, and both the overlap test and the output copy then read corners
// directly.
struct Box
{
    float m_YMin, m_XMin, m_YMax, m_XMax;
};

// Intersection area over union area, from 0 for disjoint boxes to 1 for identical ones. Example:
// (0, 0, 2, 2) and (1, 0, 3, 2) as (ymin, xmin, ymax, xmax) have areas 4 and 4 and share 1 * 2 =
// 2, so the result is 2 / (4 + 4 - 2) = 0.33.
float IntersectionOverUnion(const Box& a, const Box& b)
{
    const float areaA = (a.m_YMax - a.m_YMin) * (a.m_XMax - a.m_XMin);
    const float areaB = (b.m_YMax - b.m_YMin) * (b.m_XMax - b.m_XMin);
    // A box without area overlaps nothing by definition here; returning early also keeps two empty
    // boxes from dividing 0 by 0.
    if (areaA <= 0.0f || areaB <= 0.0f)
    {
        return 0.0f;
    }
    // For disjoint boxes the smaller maximum lies below the larger minimum. Clamping at 0 stops
    // two negative extents from multiplying into a positive area.
    const float h = std::max(0.0f, std::min(a.m_YMax, b.m_YMax) - std::max(a.m_YMin, b.m_YMin));
    const float w = std::max(0.0f, std::min(a.m_XMax, b.m_XMax) - std::max(a.m_XMin, b.m_XMin));
    const float intersection = h * w;
    return intersection / (areaA + areaB - intersection);
}

// Sizes derived from the tensor shapes and the descriptor. The support check and the factory both
// obtain them through GetGeometry, so they agree on the layout.
struct Geometry
{
    uint64_t m_NumBoxes = 0;
    uint64_t m_ScoreColumns = 0; // classes plus the leading background column(s)
    // Column of class 0 in a score row; class c of box b is at b * m_ScoreColumns + m_LabelOffset
    // + c.
    uint64_t m_LabelOffset = 0;
    uint64_t m_Capacity = 0; // detections the outputs hold
};

// Validates the shapes and parameters and fills g along the way. On a refusal g is only partly
// filled, so it is usable only after a true result. The caller must have checked the slot counts,
// because inputs 0 and 1 and outputs 0 to 3 are indexed without a test.
bool GetGeometry(const WorkloadInfo& info, std::string& reason, Geometry& g)
{
    const auto& d = info.GetDescriptor<DetectionPostProcessDescriptor>();
    const TensorShape& boxes = info.m_InputInfos[0].GetShape();
    const TensorShape& scores = info.m_InputInfos[1].GetShape();
    if (boxes.GetNumDimensions() != 3 || boxes[0] != 1 || boxes[2] != 4)
    {
        return Refuse(info, reason, "box encodings must be [1, boxes, 4], are " + ShapeText(boxes));
    }
    if (scores.GetNumDimensions() != 3 || scores[0] != 1 || scores[1] != boxes[1])
    {
        return Refuse(info, reason, "scores must be [1, " + std::to_string(boxes[1]) + ", classes], are " +
                                        ShapeText(scores));
    }
    g.m_NumBoxes = boxes[1];
    g.m_ScoreColumns = scores[2];
    // Has to precede the subtraction below: with more classes than columns the unsigned offset
    // would wrap around to a huge value.
    if (d.m_NumClasses < 1 || d.m_NumClasses > g.m_ScoreColumns)
    {
        return Refuse(info, reason, "class count " + std::to_string(d.m_NumClasses) + " must be at least 1 and at most "
                                        "the " + std::to_string(g.m_ScoreColumns) + " score columns");
    }
    // Whatever columns are not classes are taken as leading background. With 91 columns and 90
    // classes the offset is 1; with 90 and 90 it is 0.
    g.m_LabelOffset = g.m_ScoreColumns - d.m_NumClasses;
    // The fast path cuts a list of m_NumClasses entries to this length and reads its first entry,
    // so the value must be neither 0 nor above the class count.
    if (d.m_MaxClassesPerDetection < 1 || d.m_MaxClassesPerDetection > d.m_NumClasses)
    {
        return Refuse(info, reason, "classes per detection " + std::to_string(d.m_MaxClassesPerDetection) +
                                        " must be between 1 and the class count");
    }
    if (d.m_UseRegularNms && d.m_DetectionsPerClass < 1)
    {
        return Refuse(info, reason, "detections per class must be at least 1");
    }
    if (info.m_Constants.empty() || !IsPresent(info.m_Constants[0]))
    {
        return Refuse(info, reason, "has no anchors");
    }
    const TensorShape& anchors = info.m_Constants[0].GetShape();
    if (anchors.GetNumDimensions() != 2 || anchors[0] != g.m_NumBoxes || anchors[1] != 4)
    {
        return Refuse(info, reason, "anchors must be [" + std::to_string(g.m_NumBoxes) + ", 4], are " +
                                        ShapeText(anchors));
    }
    // Written as !(x > 0) rather than x <= 0 so that a NaN scale is refused too.
    if (!(d.m_ScaleX > 0.0f) || !(d.m_ScaleY > 0.0f) || !(d.m_ScaleW > 0.0f) || !(d.m_ScaleH > 0.0f))
    {
        return Refuse(info, reason, "the x, y, w and h scales must be positive");
    }
    // The classes output sets the capacity; the boxes and scores outputs must then match it.
    g.m_Capacity = NumElements(info.m_OutputInfos[1]);
    if (NumElements(info.m_OutputInfos[0]) != 4 * g.m_Capacity || NumElements(info.m_OutputInfos[2]) != g.m_Capacity ||
        NumElements(info.m_OutputInfos[3]) != 1)
    {
        return Refuse(info, reason, "outputs must be boxes [1, n, 4], classes [1, n], scores [1, n] and a count [1]");
    }
    return true;
}

bool IsDetectionPostProcessSupported(const WorkloadInfo& info, std::string& reason)
{
    // Comes first because GetGeometry indexes the input and output slots unchecked.
    if (!CheckReadableSlots(info, reason, 2, 4) || !CheckFloatComputed(info, reason))
    {
        return false;
    }
    // An empty constant list passes here, since GetGeometry refuses it with its own message.
    if (!info.m_Constants.empty() && !IsFloatComputed(info.m_Constants[0].GetDataType()))
    {
        return Refuse(info, reason, "anchors of type " + TypeText(info.m_Constants[0].GetDataType()) +
                                        " are not supported");
    }
    Geometry g;
    return GetGeometry(info, reason, g);
}

/// Greedy suppression over the candidates (indices into `scores`) above the threshold, best first.
std::vector<uint64_t> NonMaxSuppression(const std::vector<Box>& boxes, const std::vector<float>& scores,
                                        float scoreThreshold, float iouThreshold, uint64_t maxSelected)
{
    // Candidates hold indices rather than scores, so the result can be used by the caller to look
    // up boxes and classes.
    std::vector<uint64_t> candidates;
    for (uint64_t i = 0; i < scores.size(); ++i)
    {
        // The threshold is inclusive: a score equal to it stays a candidate.
        if (scores[i] >= scoreThreshold)
        {
            candidates.push_back(i);
        }
    }
    // The stable sort keeps the lower index first among equal scores, which makes the selection
    // deterministic.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](uint64_t a, uint64_t b) { return scores[a] > scores[b]; });
    std::vector<uint64_t> selected;
    for (uint64_t c : candidates)
    {
        if (selected.size() >= maxSelected)
        {
            break;
        }
        // A candidate is compared only with boxes already kept. With scores 0.9, 0.8, 0.7,
        // overlaps of 0.6 between neighbors and 0.3 between first and last, and a threshold of
        // 0.5, the second box is dropped and the third is kept, because the dropped one suppresses
        // nothing.
        bool keep = true;
        for (uint64_t s : selected)
        {
            if (IntersectionOverUnion(boxes[c], boxes[s]) > iouThreshold)
            {
                keep = false;
                break;
            }
        }
        if (keep)
        {
            selected.push_back(c);
        }
    }
    return selected;
}

// One output row before encoding. m_Class counts from 0 without the background columns.
struct Detection
{
    uint64_t m_Box;
    uint64_t m_Class;
    float m_Score;
};

// Expects info to have passed IsDetectionPostProcessSupported, so GetGeometry's result and reason
// are not looked at. Everything the run needs is copied into the workload.
IWorkloadPtr CreateDetectionPostProcess(const WorkloadInfo& info)
{
    const auto d = info.GetDescriptor<DetectionPostProcessDescriptor>();
    Geometry g;
    std::string unused;
    GetGeometry(info, unused, g);
    const std::string name = KindName(info);
    const std::vector<float> anchors = DecodeConstant(info.m_Constants[0]);
    const TensorInfo boxInfo = info.m_InputInfos[0];
    const TensorInfo scoreInfo = info.m_InputInfos[1];
    std::vector<TensorCodec> outCodecs;
    for (const TensorInfo& t : info.m_OutputInfos)
    {
        outCodecs.emplace_back(t);
    }
    // Captured by value and kept between runs, so the buffers are reused. Runs of one workload
    // share them and must not overlap.
    std::array<std::vector<float>, 4> results;
    return MakeWorkload([=, boxInput = FloatInputOf(info, 0), scoreInput = FloatInputOf(info, 1)](
                            const std::vector<const void*>& in, const std::vector<void*>& out) mutable {
        const float* enc = boxInput.Get(in[0]);
        const float* scores = scoreInput.Get(in[1]);
        // Covers the background columns as well. The reported index is flat: with 91 columns,
        // score 100 is box 1, column 9.
        for (uint64_t i = 0; i < g.m_NumBoxes * g.m_ScoreColumns; ++i)
        {
            // A NaN has no order: suppression could not rank it.
            if (std::isnan(scores[i]))
            {
                throw InvalidArgumentException(name + ": score " + std::to_string(i) + " is not a number");
            }
        }
        std::vector<Box> boxes(g.m_NumBoxes);
        for (uint64_t b = 0; b < g.m_NumBoxes; ++b)
        {
            const float* e = enc + b * 4;
            const float* a = anchors.data() + b * 4;
            // Center offsets are scaled by the anchor size, and sizes are logarithmic. With y
            // encoding 1, scale 10, anchor center 0.5 and height 0.4, yc is 0.54; an h encoding of
            // 0 gives exp(0) * 0.4 = 0.4, so the box spans 0.34 to 0.74.
            const float yc = e[0] / d.m_ScaleY * a[2] + a[0];
            const float xc = e[1] / d.m_ScaleX * a[3] + a[1];
            const float h = std::exp(e[2] / d.m_ScaleH) * a[2];
            const float w = std::exp(e[3] / d.m_ScaleW) * a[3];
            boxes[b] = Box{yc - h / 2, xc - w / 2, yc + h / 2, xc + w / 2};
        }
        std::vector<Detection> detections;
        if (d.m_UseRegularNms)
        {
            // Per class, then the best of all classes.
            std::vector<float> classScores(g.m_NumBoxes);
            for (uint64_t c = 0; c < d.m_NumClasses; ++c)
            {
                for (uint64_t b = 0; b < g.m_NumBoxes; ++b)
                {
                    classScores[b] = scores[b * g.m_ScoreColumns + g.m_LabelOffset + c];
                }
                for (uint64_t b : NonMaxSuppression(boxes, classScores, d.m_NmsScoreThreshold, d.m_NmsIouThreshold,
                                                    d.m_DetectionsPerClass))
                {
                    detections.push_back(Detection{b, c, classScores[b]});
                }
            }
            // Classes were appended in ascending order, so on equal scores the stable sort leaves
            // the lower class first.
            std::stable_sort(detections.begin(), detections.end(),
                             [](const Detection& a, const Detection& b) { return a.m_Score > b.m_Score; });
            // The minimum makes this a cut only; it never adds empty detections.
            detections.resize(std::min<size_t>(detections.size(), d.m_MaxDetections));
        }
        else
        {
            // Each box competes with its best class; a kept box reports its top classes.
            std::vector<float> best(g.m_NumBoxes);
            std::vector<std::vector<uint64_t>> topClasses(g.m_NumBoxes);
            for (uint64_t b = 0; b < g.m_NumBoxes; ++b)
            {
                const float* row = scores + b * g.m_ScoreColumns + g.m_LabelOffset;
                std::vector<uint64_t> order(d.m_NumClasses);
                std::iota(order.begin(), order.end(), 0);
                // For a row 0.1, 0.7, 0.4 the order is 1, 2, 0. With two classes per detection, 1
                // and 2 remain and the box competes with 0.7.
                std::stable_sort(order.begin(), order.end(), [&](uint64_t x, uint64_t y) { return row[x] > row[y]; });
                order.resize(d.m_MaxClassesPerDetection);
                best[b] = row[order[0]];
                topClasses[b] = std::move(order);
            }
            // Here m_MaxDetections limits boxes, not rows, and the rows follow the box order
            // rather than a global score order.
            for (uint64_t b :
                 NonMaxSuppression(boxes, best, d.m_NmsScoreThreshold, d.m_NmsIouThreshold, d.m_MaxDetections))
            {
                for (uint64_t c : topClasses[b])
                {
                    detections.push_back(Detection{b, c, scores[b * g.m_ScoreColumns + g.m_LabelOffset + c]});
                }
            }
        }
        // The fast path can yield more rows than fit: 10 boxes with 3 classes each make 30, and a
        // capacity of 20 keeps six full boxes and two classes of the seventh.
        const size_t count = std::min<size_t>(detections.size(), g.m_Capacity);
        // Refilled on every run, so rows left from an earlier run with more detections return to
        // 0.
        results[0].assign(g.m_Capacity * 4, 0.0f);
        results[1].assign(g.m_Capacity, 0.0f);
        results[2].assign(g.m_Capacity, 0.0f);
        results[3].assign(1, static_cast<float>(count));
        for (size_t k = 0; k < count; ++k)
        {
            const Box& box = boxes[detections[k].m_Box];
            results[0][k * 4 + 0] = box.m_YMin;
            results[0][k * 4 + 1] = box.m_XMin;
            results[0][k * 4 + 2] = box.m_YMax;
            results[0][k * 4 + 3] = box.m_XMax;
            results[1][k] = static_cast<float>(detections[k].m_Class);
            results[2][k] = detections[k].m_Score;
        }
        for (size_t o = 0; o < 4; ++o)
        {
            // Each output has its own codec, so the four may differ in data type.
            outCodecs[o].Encode(results[o].data(), out[o], 0, results[o].size());
        }
    });
}

} // namespace

NORVI_REGISTER_KERNEL("CpuRef", DetectionPostProcess, IsDetectionPostProcessSupported, CreateDetectionPostProcess);

} // namespace reference
} // namespace norvi
