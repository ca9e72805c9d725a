//
// The CpuAcc thread pool of a runtime, and how many threads it has.
//
#pragma once

#include <norvi/BackendOptions.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct pthreadpool;

namespace norvi
{

/// pthreadpool flags of every parallel step of an inference: none, so that the workers spin between the steps
/// of one inference instead of sleeping and being woken for each (some tens of microseconds per step, a tenth of
/// a MobileNet's latency at 8 threads). ThreadPool::Rest puts them to sleep when the inference is done, so that
/// they never spin between inferences, where a busy machine needs the cores.
constexpr uint32_t g_PoolFlags = 0;

/// Most threads a runtime may ask for; more is surely a mistake (a count typed with a stray digit).
constexpr unsigned int MaxThreads = 1024;

/// The CPUs this process may run on (its affinity mask), at least 1.
unsigned int AvailableCpuCount();

/// The thread count of CpuAcc: the option "NumberOfThreads" of the "CpuAcc" backend options when given, else the
/// environment variable ORVANTIS_NUM_THREADS when set; 0 or neither means AvailableCpuCount(). Throws
/// InvalidArgumentException for a value that is not a whole number from 0 to MaxThreads.
unsigned int ResolveThreadCount(const std::vector<BackendOptions>& backendOptions);

/// A pthreadpool of a given number of threads (the calling thread counts as one), made when a workload first
/// asks for it: a runtime that runs only small or reference work starts no thread. One thread needs no pool.
class ThreadPool
{
public:
    explicit ThreadPool(unsigned int threads);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Null when the pool has one thread: work then runs on the calling thread. Safe from any thread.
    pthreadpool* Get();

    /// Sends the workers to sleep now instead of letting them spin for the next step: called when an inference
    /// is done. Does nothing before the pool is made.
    void Rest();
    unsigned int GetThreadCount() const { return m_Threads; }

private:
    std::once_flag m_Made;
    std::atomic<pthreadpool*> m_Pool{nullptr};
    unsigned int m_Threads;
};

} // namespace norvi
