//
// The profiler of one loaded network: while enabled, each inference records the time of every workload.
//
#pragma once

#include <norvi/IProfiler.hpp>

#include <atomic>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace norvi
{

class ProfilerImpl
{
public:
    struct Event
    {
        std::string m_Layer;
        std::string m_Kind;
        std::string m_Backend;
        /// The backend whose kernel ran the workload: the assigned backend's own, or its fallback.
        std::string m_Kernel;
        double m_Microseconds;
    };

    void Enable(bool enable) { m_Enabled.store(enable); }
    bool IsEnabled() const { return m_Enabled.load(); }

    /// Adds one inference with its events in run order.
    void RecordInference(std::vector<Event> events, double totalMicroseconds);

    void Print(std::ostream& out) const;
    void Analyze(std::ostream& out) const;

private:
    struct Inference
    {
        std::vector<Event> m_Events;
        double m_TotalMicroseconds;
    };

    std::atomic<bool> m_Enabled{false};
    mutable std::mutex m_Mutex;
    std::vector<Inference> m_Inferences;
};

} // namespace norvi
