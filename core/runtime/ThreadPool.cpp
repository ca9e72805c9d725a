//
// The CpuAcc thread pool of a runtime, and how many threads it has.
//
#include "ThreadPool.hpp"

#include <norvi/Exceptions.hpp>

#include <fmt/format.h>

#include <pthreadpool.h>

#include <algorithm>
#include <sched.h>

#include <cstdlib>
#include <string>

namespace norvi
{

namespace
{

constexpr const char* g_OptionName = "NumberOfThreads";
constexpr const char* g_EnvironmentName = "ORVANTIS_NUM_THREADS";

[[noreturn]] void BadCount(const std::string& what)
{
    throw InvalidArgumentException(fmt::format("{}; it takes a whole number of threads from 0 to {} (0: one per "
                                               "CPU this process may run on)",
                                               what, MaxThreads));
}

unsigned int FromOption(const BackendOptions::Var& value)
{
    long long count = -1;
    if (value.IsInt())
    {
        count = value.AsInt();
    }
    else if (value.IsUnsignedInt())
    {
        count = value.AsUnsignedInt();
    }
    else
    {
        BadCount(fmt::format("CpuAcc option {} is not an integer", g_OptionName));
    }
    if (count < 0 || count > MaxThreads)
    {
        BadCount(fmt::format("CpuAcc option {} is {}", g_OptionName, count));
    }
    return static_cast<unsigned int>(count);
}

unsigned int FromEnvironment(const char* text)
{
    const std::string value(text);
    // Digits only: no sign, no spaces, no suffix; at most 4 digits keeps the value far from overflow.
    const bool digits = !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
    if (!digits || std::stoul(value) > MaxThreads)
    {
        BadCount(fmt::format("{}='{}' is not a thread count", g_EnvironmentName, value));
    }
    return static_cast<unsigned int>(std::stoul(value));
}

} // namespace

unsigned int AvailableCpuCount()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0)
    {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned int>(count) : 1;
}

unsigned int ResolveThreadCount(const std::vector<BackendOptions>& backendOptions)
{
    bool given = false;
    unsigned int count = 0;
    for (const BackendOptions& options : backendOptions)
    {
        if (options.GetBackendId() != BackendId("CpuAcc"))
        {
            continue;
        }
        for (size_t i = 0; i < options.GetOptionCount(); ++i)
        {
            const BackendOptions::BackendOption& option = options.GetOption(i);
            if (option.GetName() == g_OptionName)
            {
                count = FromOption(option.GetValue());
                given = true;
            }
        }
    }
    if (!given)
    {
        const char* text = std::getenv(g_EnvironmentName);
        if (text != nullptr)
        {
            count = FromEnvironment(text);
        }
    }
    return count == 0 ? AvailableCpuCount() : count;
}

namespace
{
thread_local uint32_t t_PoolFlags = PTHREADPOOL_FLAG_YIELD_WORKERS;
}

uint32_t PoolFlags()
{
    return t_PoolFlags;
}

void SetPoolFlags(uint32_t flags)
{
    t_PoolFlags = flags;
}

bool SpinPolicy::Spinning() const
{
    // Runs 1 and 2 measure each way once; then the faster one, but at a try the other.
    if (m_Runs <= 2)
    {
        return m_Runs == 2;
    }
    const bool spinFaster = m_Time[1] <= m_Time[0];
    return m_Runs == m_NextTry ? !spinFaster : spinFaster;
}

uint32_t SpinPolicy::Flags() const
{
    return Spinning() ? 0 : PTHREADPOOL_FLAG_YIELD_WORKERS;
}

void SpinPolicy::Record(double ms)
{
    const bool spinning = Spinning();
    double& time = m_Time[spinning ? 1 : 0];
    if (m_Runs == m_NextTry)
    {
        // The other way's mean is old: the try replaces it. One that still loses waits twice as long for the
        // next try (up to 256 runs); one that wins takes over.
        time = ms;
        const bool lost = m_Time[spinning ? 1 : 0] > m_Time[spinning ? 0 : 1];
        m_Interval = lost ? std::min(2 * m_Interval, 256u) : 16u;
        m_NextTry = m_Runs + m_Interval;
    }
    else if (m_Runs > 0)
    {
        // Half the latest time, half the earlier mean: a change of load shows within a few runs.
        time = time == 0.0 ? ms : 0.5 * (time + ms);
    }
    ++m_Runs;
}

ThreadPool::ThreadPool(unsigned int threads) : m_Threads(threads == 0 ? 1 : threads) {}

pthreadpool* ThreadPool::Get()
{
    std::call_once(m_Made, [this] {
        // Without a pool (none could be made) the work runs on the calling thread: slower, still right.
        m_Pool = m_Threads > 1 ? pthreadpool_create(m_Threads) : nullptr;
    });
    return m_Pool;
}

void ThreadPool::Rest()
{
    pthreadpool* pool = m_Pool.load();
    if (pool != nullptr)
    {
        // A step of nothing whose flag makes every worker wait on the futex right after it.
        pthreadpool_parallelize_1d(pool, [](void*, size_t) {}, nullptr, pthreadpool_get_threads_count(pool),
                                   PTHREADPOOL_FLAG_YIELD_WORKERS);
    }
}

ThreadPool::~ThreadPool()
{
    pthreadpool* pool = m_Pool.load();
    if (pool != nullptr)
    {
        pthreadpool_destroy(pool);
    }
}

} // namespace norvi
