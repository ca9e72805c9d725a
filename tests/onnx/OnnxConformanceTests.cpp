//
// The published ONNX conformance cases (libonnx-testdata) of the front end's operators, each with its expected
// outcome, run on CpuRef and CpuAcc: outputs within rtol 1e-3 / atol 1e-5 of the published ones, or a refusal
// whose message holds the listed fragment.
//
#include "OnnxConformanceRunner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{

using onnxtest::CaseResult;

enum class Expect
{
    Pass,
    Refused,
};

struct ConformanceCase
{
    const char* m_Dir;
    const char* m_Name;
    /// Graph inputs (by position) fed as initializers: the weights that node cases pass as inputs.
    std::vector<int> m_Constants;
    Expect m_Expect;
    /// For a refusal: a fragment of the message.
    const char* m_Fragment;
};

#include "OnnxConformanceTable.inc"

struct Param
{
    const ConformanceCase* m_Case;
    const char* m_Backend;
};

std::vector<Param> AllParams()
{
    std::vector<Param> params;
    for (const auto& c : g_ConformanceCases)
    {
        for (const char* backend : {"CpuRef", "CpuAcc"})
        {
            params.push_back({&c, backend});
        }
    }
    return params;
}

class OnnxConformance : public testing::TestWithParam<Param>
{};

void ExpectPublishedOutputs(const CaseResult& result)
{
    ASSERT_TRUE(result.m_Ran) << "stage " << result.m_Stage << ": " << result.m_Error;
    ASSERT_EQ(result.m_Outputs.size(), result.m_Expected.size());
    for (size_t o = 0; o < result.m_Outputs.size(); ++o)
    {
        const auto& actual = result.m_Outputs[o];
        const auto& expected = result.m_Expected[o];
        ASSERT_EQ(actual.size(), expected.size()) << "output " << o;
        size_t reported = 0;
        for (size_t i = 0; i < actual.size(); ++i)
        {
            const double tolerance = 1e-5 + 1e-3 * std::fabs(expected[i]);
            if (!(std::fabs(actual[i] - expected[i]) <= tolerance) && reported++ < 5)
            {
                ADD_FAILURE() << "output " << o << " element " << i << ": " << actual[i] << " expected "
                              << expected[i];
            }
        }
    }
}

TEST_P(OnnxConformance, Case)
{
    const ConformanceCase& c = *GetParam().m_Case;
    const std::string dir = std::string(onnxtest::ConformanceDataRoot) + "/" + c.m_Dir + "/" + c.m_Name;
    CaseResult result = onnxtest::RunConformanceCase(dir, c.m_Constants, GetParam().m_Backend);

    if (c.m_Expect == Expect::Refused)
    {
        ASSERT_FALSE(result.m_Ran) << "expected a refusal containing '" << c.m_Fragment << "'";
        EXPECT_NE(result.m_Error.find(c.m_Fragment), std::string::npos)
            << "stage " << result.m_Stage << ": " << result.m_Error;
        return;
    }
    ExpectPublishedOutputs(result);
}

// Every network that runs is saved in the own format, loaded back and run again (on CpuRef): same outputs.
class OnnxSavedAndReloaded : public testing::TestWithParam<Param>
{};

std::vector<Param> RunningCases()
{
    std::vector<Param> params;
    for (const auto& c : g_ConformanceCases)
    {
        if (c.m_Expect == Expect::Pass)
        {
            params.push_back({&c, "CpuRef"});
        }
    }
    return params;
}

TEST_P(OnnxSavedAndReloaded, Case)
{
    const ConformanceCase& c = *GetParam().m_Case;
    const std::string dir = std::string(onnxtest::ConformanceDataRoot) + "/" + c.m_Dir + "/" + c.m_Name;
    CaseResult result = onnxtest::RunConformanceCase(dir, c.m_Constants, GetParam().m_Backend, true);
    // The own format has no table for Pow: saving refuses such a network.
    if (std::string(c.m_Name).find("pow") != std::string::npos)
    {
        ASSERT_FALSE(result.m_Ran);
        EXPECT_EQ(result.m_Stage, "reload");
        EXPECT_NE(result.m_Error.find("A layer of unknown type was given to the serializer"), std::string::npos)
            << result.m_Error;
        return;
    }
    ExpectPublishedOutputs(result);
}

std::string CaseName(const testing::TestParamInfo<Param>& info)
{
    std::string name = std::string(info.param.m_Case->m_Dir) + "_" + info.param.m_Case->m_Name + "_" +
                       info.param.m_Backend;
    for (char& ch : name)
    {
        if (!isalnum(static_cast<unsigned char>(ch)))
        {
            ch = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(Published, OnnxConformance, testing::ValuesIn(AllParams()), CaseName);
INSTANTIATE_TEST_SUITE_P(Published, OnnxSavedAndReloaded, testing::ValuesIn(RunningCases()), CaseName);

} // namespace
