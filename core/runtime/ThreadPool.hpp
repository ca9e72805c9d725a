//
// The CpuAcc thread pool of a runtime, and how many threads it has.
//
#pragma once

#include <norvi/BackendOptions.hpp>

#include <memory>
#include <mutex>
#include <vector>

struct pthreadpool;

namespace norvi
{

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
    unsigned int GetThreadCount() const { return m_Threads; }

private:
    std::once_flag m_Made;
    pthreadpool* m_Pool = nullptr;
    unsigned int m_Threads;
};

} // namespace norvi
