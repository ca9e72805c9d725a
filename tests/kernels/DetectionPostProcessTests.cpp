//
// DetectionPostProcess: decoding with the scales, fast and regular suppression, bad data.
//
#include "KernelHarness.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kt;

namespace
{

// Three anchors (y, x, h, w). Box 1 is box 0 moved down by 0.1 (IoU 0.818); box 2 is far away and twice as
// tall once its height encoding is decoded.
const std::vector<float> g_Anchors{0.5f, 0.5f, 1, 1, 0.5f, 0.5f, 1, 1, 5.5f, 5.5f, 1, 1};
// Each row holds offsets for y, x, h and w, which are divided by the scales of BaseDescriptor. The
// 1 of box 1 becomes 1 / 10 of the anchor height, a move of 0.1; the third value of box 2 becomes
// exp(5 ln 2 / 5) = 2, so its height runs from 4.5 to 6.5.
const std::vector<float> g_Encodings{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 5 * std::log(2.0f), 0};
// Three columns per anchor. Column 0 is background and is not counted as a class: 0.9 sits in
// column 1 and is expected as class 0.
const std::vector<float> g_Scores{0, 0.9f, 0.1f, 0, 0.8f, 0.85f, 0, 0.2f, 0.7f};
const std::vector<float> g_Box0{0, 0, 1, 1};
const std::vector<float> g_Box1{0.1f, 0, 1.1f, 1};
const std::vector<float> g_Box2{4.5f, 5, 6.5f, 6};

DetectionPostProcessDescriptor BaseDescriptor()
{
    DetectionPostProcessDescriptor d;
    d.m_MaxDetections = 3;
    d.m_MaxClassesPerDetection = 1;
    d.m_DetectionsPerClass = 2;
    // With g_Scores this drops 0.2 and 0.1 as candidates of their class in regular mode. In fast
    // mode a box is judged by its best score, so its weaker classes can still be reported.
    d.m_NmsScoreThreshold = 0.3f;
    d.m_NmsIouThreshold = 0.5f;
    d.m_NumClasses = 2;
    d.m_ScaleY = d.m_ScaleX = 10;
    d.m_ScaleH = d.m_ScaleW = 5;
    return d;
}

// The layer is built from the address of d, so d has to outlive it; the callers declare both d and
// store before the layer.
Layer MakeLayer(const DetectionPostProcessDescriptor& d, ConstStore& store, unsigned int capacity,
                const std::vector<float>& scores = g_Scores)
{
    return Layer{LayerType::DetectionPostProcess, &d,
                 {F32({1, 3, 4}, g_Encodings), F32({1, 3, 3}, scores)},
                 {Out({1, capacity, 4}), Out({1, capacity}), Out({1, capacity}), Out({1})},
                 {store.AddF32({3, 4}, g_Anchors)}};
}

std::vector<float> Concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> all;
    for (const auto& p : parts)
    {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

struct NmsCase
{
    const char* m_Name;
    bool m_Regular;
    uint32_t m_MaxDetections;
    uint32_t m_ClassesPerDetection;
    // Slots in the box, class and score outputs. It may exceed what is detected, and the expected
    // lists then end in zeros.
    unsigned int m_Capacity;
    std::vector<float> m_Boxes, m_Classes, m_Scores;
    // Counts reported box and class pairs, not boxes: two boxes with two classes each give 4.
    float m_Count;
};

// In fast mode box 0 (0.9) suppresses box 1 (0.85), as their IoU of 0.818 is above 0.5. Regular
// mode suppresses within one class: in class 0 box 0 removes box 1, but in class 1 box 0 has just
// 0.1, so box 1 survives with 0.85. A limit of 2 then cuts off box 2.
const NmsCase g_Cases[] = {
    {"fast", false, 3, 1, 3, Concat({g_Box0, g_Box2, {0, 0, 0, 0}}), {0, 1, 0}, {0.9f, 0.7f, 0}, 2},
    {"fast_two_classes", false, 3, 2, 6, Concat({g_Box0, g_Box0, g_Box2, g_Box2, std::vector<float>(8, 0)}),
     {0, 1, 1, 0, 0, 0}, {0.9f, 0.1f, 0.7f, 0.2f, 0, 0}, 4},
    {"regular", true, 3, 1, 3, Concat({g_Box0, g_Box1, g_Box2}), {0, 1, 1}, {0.9f, 0.85f, 0.7f}, 3},
    {"regular_limited", true, 2, 1, 3, Concat({g_Box0, g_Box1, {0, 0, 0, 0}}), {0, 1, 0}, {0.9f, 0.85f, 0}, 2},
};

TEST(DetectionPostProcess, FastAndRegularSuppression)
{
    for (const auto& c : g_Cases)
    {
        DetectionPostProcessDescriptor d = BaseDescriptor();
        d.m_UseRegularNms = c.m_Regular;
        d.m_MaxDetections = c.m_MaxDetections;
        d.m_MaxClassesPerDetection = c.m_ClassesPerDetection;
        ConstStore store;
        const Layer layer = MakeLayer(d, store, c.m_Capacity);
        for (const auto& backend : Backends())
        {
            const auto out = RunLayer(backend, layer);
            ExpectNear(out[0].As<float>(), c.m_Boxes, 1e-5f, std::string(c.m_Name) + " boxes " + backend);
            ExpectNear(out[1].As<float>(), c.m_Classes, 1e-5f, std::string(c.m_Name) + " classes");
            ExpectNear(out[2].As<float>(), c.m_Scores, 1e-5f, std::string(c.m_Name) + " scores");
            EXPECT_EQ(out[3].As<float>(), (std::vector<float>{c.m_Count})) << c.m_Name;
        }
    }
}

TEST(DetectionPostProcess, QuantizedInputs)
{
    DetectionPostProcessDescriptor d = BaseDescriptor();
    ConstStore store;
    Layer layer = MakeLayer(d, store, 3);
    // Encodings and scores exactly representable at these scales.
    const std::vector<float> encodings{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 3.5f, 0};
    // At scale 0.5 and offset 100, 1 is stored as 102 and 3.5 as 107. The 5 ln 2 of g_Encodings is
    // no multiple of 0.5, hence the other height here.
    layer.m_Inputs[0] = Encoded({1, 3, 4}, DataType::QAsymmU8, encodings, 0.5f, 100);
    layer.m_Inputs[1] = Encoded({1, 3, 3}, DataType::QAsymmU8, {0, 0.9f, 0.1f, 0, 0.8f, 0.85f, 0, 0.2f, 0.7f},
                                0.05f, 0);
    const auto out = RunLayer("CpuRef", layer);
    // Box 2 is exp(0.7), about 2.014, high and stays centred on 5.5.
    const float h = std::exp(3.5f / 5);
    ExpectNear(out[0].As<float>(), Concat({g_Box0, {5.5f - h / 2, 5, 5.5f + h / 2, 6}, {0, 0, 0, 0}}), 1e-5f, "boxes");
    EXPECT_EQ(out[3].As<float>(), (std::vector<float>{2}));
}

TEST(DetectionPostProcess, NotANumberScoreThrowsFromTheWorkload)
{
    DetectionPostProcessDescriptor d = BaseDescriptor();
    std::vector<float> scores = g_Scores;
    // Index 4 is anchor 1, column 1, a real class and not background. Comparisons with NaN are
    // false, so such a score has no place in a ranking.
    scores[4] = std::numeric_limits<float>::quiet_NaN();
    for (bool regular : {false, true})
    {
        d.m_UseRegularNms = regular;
        ConstStore store;
        const Layer layer = MakeLayer(d, store, 3, scores);
        for (const auto& backend : Backends())
        {
            EXPECT_THROW(RunLayer(backend, layer), InvalidArgumentException) << backend;
        }
    }
}

TEST(DetectionPostProcess, RefusesInconsistentParameters)
{
    struct Row
    {
        const char* m_Name;
        void (*m_Break)(DetectionPostProcessDescriptor&);
    };
    // The base has 2 classes and three score columns. Each row breaks one field of a fresh copy,
    // so a refusal can be traced to that field.
    const Row rows[] = {
        {"more classes than score columns", [](DetectionPostProcessDescriptor& d) { d.m_NumClasses = 4; }},
        {"no classes", [](DetectionPostProcessDescriptor& d) { d.m_NumClasses = 0; }},
        {"classes per detection above the class count",
         [](DetectionPostProcessDescriptor& d) { d.m_MaxClassesPerDetection = 3; }},
        {"zero scale", [](DetectionPostProcessDescriptor& d) { d.m_ScaleH = 0; }},
    };
    for (const auto& row : rows)
    {
        DetectionPostProcessDescriptor d = BaseDescriptor();
        row.m_Break(d);
        ConstStore store;
        std::string reason;
        EXPECT_FALSE(IsSupported("CpuRef", MakeLayer(d, store, 3), reason)) << row.m_Name;
    }
    DetectionPostProcessDescriptor d = BaseDescriptor();
    ConstStore store;
    Layer fewAnchors = MakeLayer(d, store, 3);
    // Two anchors against three encoded boxes; the reason has to mention the anchors, so a refusal
    // for some other cause fails the test.
    fewAnchors.m_Constants[0] = store.AddF32({2, 4}, {0, 0, 1, 1, 0, 0, 1, 1});
    std::string reason;
    EXPECT_FALSE(IsSupported("CpuRef", fewAnchors, reason));
    EXPECT_NE(reason.find("anchors"), std::string::npos) << reason;
    Layer noAnchors = MakeLayer(d, store, 3);
    noAnchors.m_Constants.clear();
    EXPECT_FALSE(IsSupported("CpuRef", noAnchors, reason));
}

} // namespace
