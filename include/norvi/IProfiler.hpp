//
// Per-network profiler: records the time of each workload while enabled.
//
#pragma once

#include <memory>
#include <ostream>

namespace norvi
{

class ProfilerImpl;

class IProfiler
{
public:
    void EnableProfiling(bool enableProfiling);
    bool IsProfilingEnabled();

    /// Writes the recorded events of every inference as JSON.
    void Print(std::ostream& outStream) const;
    /// Writes a per-workload summary table (count, total, mean, min, max in microseconds).
    void AnalyzeEventsAndWriteResults(std::ostream& outStream) const;

    IProfiler();
    ~IProfiler();

    ProfilerImpl& GetImpl() { return *pProfilerImpl; }

private:
    std::unique_ptr<ProfilerImpl> pProfilerImpl;
};

} // namespace norvi
