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

/// pthreadpool flags for the parallel steps the calling thread runs now: those of its current inference (see
/// SpinPolicy); PTHREADPOOL_FLAG_YIELD_WORKERS outside one.
uint32_t PoolFlags();
void SetPoolFlags(uint32_t flags);

/// Whether the workers spin between the steps of one inference of a network or sleep after each. Sleeping costs
/// a wake-up per step (some tens of microseconds: a tenth of a MobileNet's latency at 8 threads); spinning on a
/// busy machine keeps the calling thread off the cores between steps (a MobileNet at 8 threads ran 3-10x slower
/// than sleeping at a load of 14 on 15 cores). So the policy keeps the latest times of both ways and runs the
/// faster, trying the other 16 inferences later; a try that loses again waits twice as long for the next (up
/// to 256). The first inference (allocations, caches) is not counted. Workers never spin between inferences
/// (ThreadPool::Rest).
class SpinPolicy
{
public:
    uint32_t Flags() const;
    /// An inference run with Flags() took `ms`.
    void Record(double ms);

private:
    bool Spinning() const;

    /// The mean of the latest times, [0] sleeping, [1] spinning (0: none yet).
    double m_Time[2] = {0.0, 0.0};
    unsigned int m_Runs = 0;
    unsigned int m_Interval = 16;
    unsigned int m_NextTry = 16;
};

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
