//
// CpuAcc's thread count: the runtime option "NumberOfThreads", else ORVANTIS_NUM_THREADS, else the CPUs of the
// process's affinity; values that are no count are refused when the runtime is made.
//
#include "CoreTestHelpers.hpp"

#include <norvi/Exceptions.hpp>
#include <norvi/INetwork.hpp>
#include <norvi/IRuntime.hpp>

#include <gtest/gtest.h>

#include "runtime/ThreadPool.hpp"

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace
{

using namespace norvi;

/// Sets ORVANTIS_NUM_THREADS (or unsets it for nullopt) for the life of the guard.
class EnvironmentGuard
{
public:
    explicit EnvironmentGuard(std::optional<std::string> value)
    {
        if (const char* old = std::getenv(Name))
        {
            // The text is copied into a string because the pointer from getenv may no longer be
            // valid once setenv or unsetenv has run. The old value must therefore be read before
            // Set.
            m_Old = old;
        }
        Set(value);
    }
    // Restores the state found by the constructor, including absence: if the variable did not
    // exist, m_Old is still nullopt and Set removes it again.
    ~EnvironmentGuard() { Set(m_Old); }

private:
    static constexpr const char* Name = "ORVANTIS_NUM_THREADS";
    static void Set(const std::optional<std::string>& value)
    {
        // An empty string and nullopt are different states here: "" leaves the variable present
        // with no text, nullopt removes it. The invalid-count cases rely on this, since an empty
        // value must be refused while an absent one is simply passed over.
        if (value)
        {
            setenv(Name, value->c_str(), 1);
        }
        else
        {
            unsetenv(Name);
        }
    }
    std::optional<std::string> m_Old;
};

// The argument's type is kept in the variant, so ThreadOption(2), ThreadOption(3u),
// ThreadOption(2.0f) and ThreadOption("four") reach the parser as different kinds of value. The
// tests use this to check the type as well as the range.
std::vector<BackendOptions> ThreadOption(BackendOptions::Var value)
{
    return {BackendOptions(BackendId("CpuAcc"), {{"NumberOfThreads", value}})};
}

/// A 3x3 convolution of 32x32x16 values (2.4 million multiply-adds: enough to split across threads), run on a
/// runtime with the given options.
std::vector<float> RunConvolution(const char* backend, const std::vector<BackendOptions>& options)
{
    INetworkPtr net = INetwork::Create();
    IConnectableLayer* input = net->AddInputLayer(0, "input");
    Convolution2dDescriptor desc;
    // One element of padding on each side keeps the size under a 3x3 kernel at unit stride: 32 + 2
    // - 3 + 1 = 32. That is why the same info can describe both input and output.
    desc.m_PadLeft = desc.m_PadRight = desc.m_PadTop = desc.m_PadBottom = 1;
    desc.m_BiasEnabled = false;
    desc.m_DataLayout = DataLayout::NHWC;
    // 16 * 3 * 3 * 16 = 2304 weights, each used at 32 * 32 = 1024 positions, which gives 2,359,296
    // multiply-adds.
    std::vector<float> weights(16 * 3 * 3 * 16);
    for (size_t i = 0; i < weights.size(); ++i)
    {
        // A formula instead of random numbers gives each run the same weights, of both signs and
        // within 0.1 of zero, so results from separate runtimes can be compared element by
        // element.
        weights[i] = std::sin(0.1f * static_cast<float>(i)) * 0.1f;
    }
    const ConstTensor w(coretest::ConstInfo({16, 3, 3, 16}), weights.data());
    IConnectableLayer* conv = net->AddConvolution2dLayer(desc, w, EmptyOptional(), "conv");
    IConnectableLayer* output = net->AddOutputLayer(0, "output");
    const TensorInfo info = coretest::Info({1, 32, 32, 16});
    coretest::Link(input, conv, info);
    coretest::Link(conv, output, info);

    IRuntime::CreationOptions creation;
    creation.m_BackendOptions = options;
    IRuntimePtr runtime = IRuntime::Create(creation);
    // The requested backend is the sole entry in the preference list, so the list names no second
    // choice that could stand in for the backend under test.
    IOptimizedNetworkPtr optimized = Optimize(*net, {BackendId(backend)}, runtime->GetDeviceSpec());
    NetworkId id = 0;
    if (!optimized || runtime->LoadNetwork(id, std::move(optimized)) != Status::Success)
    {
        // An empty vector is the failure signal, here and after a failed EnqueueWorkload. Callers
        // must check for it before indexing the result.
        return {};
    }
    std::vector<float> in(info.GetNumElements());
    for (size_t i = 0; i < in.size(); ++i)
    {
        in[i] = std::cos(0.01f * static_cast<float>(i));
    }
    std::vector<float> out(info.GetNumElements());
    TensorInfo inInfo = info;
    // The flag is set on a copy, so the output tensor below still uses the unmodified info.
    inInfo.SetConstant(true);
    if (runtime->EnqueueWorkload(id, {{0, ConstTensor(inInfo, in.data())}}, {{0, Tensor(info, out.data())}}) !=
        Status::Success)
    {
        return {};
    }
    return out;
}

TEST(ThreadOption, EveryCountGivesTheReferenceResult)
{
    const std::vector<float> expected = RunConvolution("CpuRef", {});
    // Checked before the loop because two failed runs would both be empty: the sizes would match
    // and no element would be compared.
    ASSERT_FALSE(expected.empty());
    // 0 asks for the available CPU count, so the last pass depends on the machine, while 1 and 2
    // are fixed.
    for (int threads : {1, 2, 0})
    {
        const std::vector<float> got = RunConvolution("CpuAcc", ThreadOption(threads));
        ASSERT_EQ(got.size(), expected.size()) << threads << " threads";
        for (size_t i = 0; i < got.size(); ++i)
        {
            // The tolerance has an absolute and a relative part: for an expected value of 2 it is
            // 1e-4 + 2e-4 = 3e-4, and near zero it stays at 1e-4 rather than vanishing.
            ASSERT_NEAR(got[i], expected[i], 1e-4f + 1e-4f * std::fabs(expected[i]))
                << threads << " threads, element " << i;
        }
    }
}

TEST(ThreadOption, CountComesFromTheOptionThenTheEnvironmentThenTheAffinity)
{
    struct Case
    {
        const char* m_What;
        std::optional<std::string> m_Environment;
        std::vector<BackendOptions> m_Options;
        unsigned int m_Expected; ///< 0: AvailableCpuCount()
    };
    const std::vector<Case> cases = {
        {"option 1", std::nullopt, ThreadOption(1), 1},
        {"option 2", std::nullopt, ThreadOption(2), 2},
        {"unsigned option 3", std::nullopt, ThreadOption(3u), 3},
        {"option 0", std::nullopt, ThreadOption(0), 0},
        {"nothing", std::nullopt, {}, 0},
        {"environment 3", std::string("3"), {}, 3},
        {"environment 0", std::string("0"), {}, 0},
        {"option before environment", std::string("3"), ThreadOption(2), 2},
        {"option before a bad environment", std::string("many"), ThreadOption(2), 2},
        {"another backend's option", std::string("5"), {BackendOptions(BackendId("CpuRef"), {{"NumberOfThreads", 2}})},
         5},
    };
    for (const Case& c : cases)
    {
        // One guard per case, so no setting leaks into the next. A nullopt case actively unsets
        // the variable, which keeps a value exported by the calling shell from deciding the
        // result.
        EnvironmentGuard guard(c.m_Environment);
        const unsigned int expected = c.m_Expected == 0 ? AvailableCpuCount() : c.m_Expected;
        EXPECT_EQ(ResolveThreadCount(c.m_Options), expected) << c.m_What;
    }
}

TEST(ThreadOption, AvailableCpusFollowTheAffinityNotTheMachine)
{
    cpu_set_t original;
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    int first = -1;
    // Finds the lowest CPU in the current mask, since CPU 0 may not be allowed: with a mask of {2,
    // 3} the loop stops at 2. Pinning to a CPU outside the permitted set could make
    // sched_setaffinity fail.
    for (int cpu = 0; cpu < CPU_SETSIZE && first < 0; ++cpu)
    {
        first = CPU_ISSET(cpu, &original) ? cpu : -1;
    }
    ASSERT_GE(first, 0);
    EXPECT_EQ(AvailableCpuCount(), static_cast<unsigned int>(CPU_COUNT(&original)));
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    // These two checks are EXPECT, not ASSERT, so a mismatch still reaches the call below that
    // restores the mask. Otherwise later tests would run pinned to one CPU.
    EXPECT_EQ(AvailableCpuCount(), 1u);
    EXPECT_EQ(ResolveThreadCount({}), 1u);
    ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

TEST(ThreadOption, InvalidCountsAreRefusedWithAClearError)
{
    struct Case
    {
        const char* m_What;
        std::optional<std::string> m_Environment;
        std::vector<BackendOptions> m_Options;
        // Holds the source and the offending value together, so a message that merely says the
        // count is invalid does not pass.
        const char* m_Named; ///< what the message must name
    };
    // The cases pair range errors with parse errors: 1025 is one past the limit, "2x" starts with
    // a valid number but has text left over, and the twenty-digit value exceeds even an unsigned
    // 64-bit integer.
    const std::vector<Case> cases = {
        {"negative option", std::nullopt, ThreadOption(-1), "NumberOfThreads is -1"},
        {"option above the limit", std::nullopt, ThreadOption(1025), "NumberOfThreads is 1025"},
        {"string option", std::nullopt, ThreadOption("four"), "NumberOfThreads is not an integer"},
        {"float option", std::nullopt, ThreadOption(2.0f), "NumberOfThreads is not an integer"},
        {"word in the environment", std::string("four"), {}, "ORVANTIS_NUM_THREADS='four'"},
        {"negative environment", std::string("-2"), {}, "ORVANTIS_NUM_THREADS='-2'"},
        {"suffix in the environment", std::string("2x"), {}, "ORVANTIS_NUM_THREADS='2x'"},
        {"empty environment", std::string(""), {}, "ORVANTIS_NUM_THREADS=''"},
        {"huge environment", std::string("99999999999999999999"), {}, "ORVANTIS_NUM_THREADS='99999999999999999999'"},
        {"environment above the limit", std::string("2048"), {}, "ORVANTIS_NUM_THREADS='2048'"},
    };
    for (const Case& c : cases)
    {
        EnvironmentGuard guard(c.m_Environment);
        IRuntime::CreationOptions options;
        options.m_BackendOptions = c.m_Options;
        try
        {
            IRuntimePtr runtime = IRuntime::Create(options);
            // Reached only when Create returns normally. An exception of another type is not
            // caught here and fails the test through the framework.
            ADD_FAILURE() << c.m_What << ": the runtime was made";
        }
        catch (const InvalidArgumentException& e)
        {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.m_Named), std::string::npos) << c.m_What << ": " << message;
            EXPECT_NE(message.find("from 0 to 1024"), std::string::npos) << c.m_What << ": " << message;
        }
    }
}

} // namespace

namespace
{

/// Runs `runs` inferences through the policy, each taking the time its way takes; returns which ran spinning.
std::string SpinningRuns(norvi::SpinPolicy& policy, unsigned int runs, double sleepingMs, double spinningMs)
{
    std::string spun;
    for (unsigned int i = 0; i < runs; ++i)
    {
        // Flags must be read before Record, which may change the choice for the next run. A value
        // of 0 means this run spins, and the time recorded has to belong to that same way.
        const bool spinning = policy.Flags() == 0;
        spun += spinning ? 'S' : '.';
        policy.Record(spinning ? spinningMs : sleepingMs);
    }
    return spun;
}

} // namespace

TEST(SpinPolicyTest, RunsTheFasterWayAndTriesTheOtherLessOftenWhileItLoses)
{
    struct Case
    {
        const char* m_Name;
        double m_SleepingMs;
        double m_SpinningMs;
        const char* m_Expected;
    };
    // The first run is not counted, the second sleeps, the third spins; then the faster way, with the other
    // tried at run 16 and, as it lost, 32 runs later.
    const Case cases[] = {
        {"idle machine: spinning is faster", 3.4, 3.0, "..SSSSSSSSSSSSSS.SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS.S"},
        {"busy machine: sleeping is faster", 25.0, 200.0, "..S.............S...............................S."},
    };
    for (const Case& c : cases)
    {
        // A fresh policy per case, because it carries its run count and timings from call to call.
        // Counting runs from zero, 50 runs reach just past the second try at run 48, so the string
        // also shows the return to the faster way at run 49.
        norvi::SpinPolicy policy;
        EXPECT_EQ(SpinningRuns(policy, 50, c.m_SleepingMs, c.m_SpinningMs), c.m_Expected) << c.m_Name;
    }
}

TEST(SpinPolicyTest, FollowsALoadThatComesAndGoes)
{
    // Idle at first; then spinning gets 50x slower: the first spinning run under load turns it off, the try at
    // run 16 loses; once the load is gone the next try (run 48) wins and spinning is back.
    norvi::SpinPolicy policy;
    // The three calls share one policy, so their strings join into a single history: runs 0 to 9,
    // 10 to 33 and 34 to 53.
    EXPECT_EQ(SpinningRuns(policy, 10, 3.4, 3.0), "..SSSSSSSS");
    // Run 10 still spins, as the policy learns of the load only from the 150 ms it then records.
    // Run 16 is the seventh character here.
    EXPECT_EQ(SpinningRuns(policy, 24, 25.0, 150.0), "S.....S.................");
    // Runs 34 to 47 keep sleeping although the load has gone, because spinning is not timed again
    // until the next try. At run 48, the fifteenth character, 3.0 ms beats 3.4 ms and spinning
    // stays on.
    EXPECT_EQ(SpinningRuns(policy, 20, 3.4, 3.0), "..............SSSSSS");
}
