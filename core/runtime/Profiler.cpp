//
// Profiler reports: every recorded inference as JSON, and a per-workload summary.
//
#include "Profiler.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace norvi
{

namespace
{

// Returns the text as a complete JSON string, surrounding quotes included, so callers insert the
// result without adding their own. An empty text gives "" and a layer named a"b gives "a\"b".
std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // Reading bytes as unsigned matters for the range test below: as signed chars, UTF-8 bytes
    // from 0x80 up would be negative, count as less than 0x20 and be escaped. This way they pass
    // through unchanged.
    for (unsigned char c : text)
    {
        switch (c)
        {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20)
                {
                    out += fmt::format("\\u{:04x}", c);
                }
                else
                {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

} // namespace

// Takes the events by value and moves them in, so a caller that passes a temporary or moves its
// vector pays for no copy. The enabled flag is not consulted here: whatever is passed is stored.
void ProfilerImpl::RecordInference(std::vector<Event> events, double totalMicroseconds)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Inferences.push_back({std::move(events), totalMicroseconds});
}

void ProfilerImpl::Print(std::ostream& out) const
{
    // Held for the whole report, so the output shows one consistent set of inferences; a
    // RecordInference on another thread waits until the writing is done.
    std::lock_guard<std::mutex> lock(m_Mutex);
    out << "{\n  \"inferences\": [";
    for (size_t i = 0; i < m_Inferences.size(); ++i)
    {
        const Inference& inference = m_Inferences[i];
        // The separator goes before an element instead of after it, which leaves no trailing
        // comma, something JSON does not allow. The events below follow the same pattern.
        out << (i == 0 ? "\n" : ",\n") << "    {\n      \"index\": " << i
            << ",\n      \"total_us\": " << fmt::format("{:.3f}", inference.m_TotalMicroseconds)
            << ",\n      \"workloads\": [";
        for (size_t e = 0; e < inference.m_Events.size(); ++e)
        {
            const Event& event = inference.m_Events[e];
            out << (e == 0 ? "\n" : ",\n") << "        {\"layer\": " << JsonString(event.m_Layer)
                << ", \"kind\": " << JsonString(event.m_Kind) << ", \"backend\": " << JsonString(event.m_Backend)
                << ", \"kernel\": " << JsonString(event.m_Kernel) << ", \"us\": " << fmt::format("{:.3f}", event.m_Microseconds) << "}";
        }
        out << (inference.m_Events.empty() ? "]" : "\n      ]") << "\n    }";
    }
    out << (m_Inferences.empty() ? "]" : "\n  ]") << "\n}\n";
}

void ProfilerImpl::Analyze(std::ostream& out) const
{
    struct Summary
    {
        std::string m_Layer;
        std::string m_Kind;
        std::string m_Backend;
        std::string m_Kernel;
        size_t m_Count = 0;
        double m_Total = 0;
        double m_Min = 0;
        double m_Max = 0;
    };
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Every inference runs the same workloads in the same order: summarise by position.
    std::vector<Summary> rows;
    for (const Inference& inference : m_Inferences)
    {
        for (size_t e = 0; e < inference.m_Events.size(); ++e)
        {
            const Event& event = inference.m_Events[e];
            // e climbs from 0 by one, so it can exceed the last row by one at most, and a single
            // push_back makes rows[e] valid. The labels of a row come from the first inference
            // that reaches this position.
            if (e >= rows.size())
            {
                Summary summary;
                summary.m_Layer = event.m_Layer;
                summary.m_Kind = event.m_Kind;
                summary.m_Backend = event.m_Backend;
                summary.m_Kernel = event.m_Kernel;
                // Both extremes start from the first time, since a minimum starting at 0 would
                // stay there. Times of 5, 3 and 7 end as total 15, mean 5, min 3 and max 7.
                summary.m_Min = event.m_Microseconds;
                summary.m_Max = event.m_Microseconds;
                rows.push_back(summary);
            }
            Summary& s = rows[e];
            ++s.m_Count;
            s.m_Total += event.m_Microseconds;
            s.m_Min = std::min(s.m_Min, event.m_Microseconds);
            s.m_Max = std::max(s.m_Max, event.m_Microseconds);
        }
    }

    out << fmt::format("Inferences: {}\n", m_Inferences.size());
    out << fmt::format("{:<32} {:<24} {:<8} {:<8} {:>6} {:>12} {:>12} {:>12} {:>12}\n", "Workload", "Kind",
                       "Backend", "Kernel", "Count", "Total us", "Mean us", "Min us", "Max us");
    // A row is created just before its count is first raised, so m_Count is at least 1 and the
    // mean never divides by zero. Without inferences the table is its header alone.
    for (const Summary& s : rows)
    {
        out << fmt::format("{:<32} {:<24} {:<8} {:<8} {:>6} {:>12.3f} {:>12.3f} {:>12.3f} {:>12.3f}\n", s.m_Layer,
                           s.m_Kind, s.m_Backend, s.m_Kernel, s.m_Count, s.m_Total, s.m_Total / static_cast<double>(s.m_Count),
                           s.m_Min, s.m_Max);
    }
}

// ---- IProfiler --------------------------------------------------------------------------------------------

IProfiler::IProfiler() : pProfilerImpl(std::make_unique<ProfilerImpl>()) {}

// Defined here rather than in the header because destroying the ProfilerImpl needs its complete
// type.
IProfiler::~IProfiler() = default;

void IProfiler::EnableProfiling(bool enableProfiling)
{
    pProfilerImpl->Enable(enableProfiling);
}

bool IProfiler::IsProfilingEnabled()
{
    return pProfilerImpl->IsEnabled();
}

void IProfiler::Print(std::ostream& outStream) const
{
    pProfilerImpl->Print(outStream);
}

void IProfiler::AnalyzeEventsAndWriteResults(std::ostream& outStream) const
{
    pProfilerImpl->Analyze(outStream);
}

} // namespace norvi
