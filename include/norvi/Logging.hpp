//
// Logging: one logger per severity, each with its sinks and an enabled flag, and the record that delivers
// one message to the sinks when it ends.
//
#pragma once

#include "Types.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace norvi
{

class LogSink
{
public:
    virtual ~LogSink() = default;
    virtual void WriteRecord(const std::string& text) = 0;
};

class StandardOutputSink : public LogSink
{
public:
    void WriteRecord(const std::string& text) override;
};

class DebugOutputSink : public LogSink
{
public:
    /// Writes to standard error (the closest thing to a debugger channel on this platform).
    void WriteRecord(const std::string& text) override;
};

inline const char* LogSeverityLabel(LogSeverity severity)
{
    switch (severity)
    {
        case LogSeverity::Trace: return "Trace";
        case LogSeverity::Debug: return "Debug";
        case LogSeverity::Info: return "Info";
        case LogSeverity::Warning: return "Warning";
        case LogSeverity::Error: return "Error";
        case LogSeverity::Fatal: return "Fatal";
        default: return "Log";
    }
}

/// One log record: collects text and hands it to every sink when it ends.
class ScopedRecord
{
public:
    ScopedRecord(const std::vector<std::shared_ptr<LogSink>>& sinks, LogSeverity level, bool enabled)
        : m_Sinks(sinks), m_Enabled(enabled)
    {
        if (m_Enabled)
        {
            m_Stream << LogSeverityLabel(level) << ": ";
        }
    }

    ~ScopedRecord()
    {
        if (!m_Enabled)
        {
            return;
        }
        try
        {
            for (const auto& sinkEntry : m_Sinks)
            {
                std::shared_ptr<LogSink> sink = sinkEntry;
                if (sink)
                {
                    sink->WriteRecord(m_Stream.str());
                }
            }
        }
        catch (...)
        {
            // A log record never lets an exception out of its end.
        }
    }

    ScopedRecord(const ScopedRecord&) = delete;
    ScopedRecord& operator=(const ScopedRecord&) = delete;

    template <typename Streamable>
    ScopedRecord& operator<<(const Streamable& s)
    {
        if (m_Enabled)
        {
            m_Stream << s;
        }
        return *this;
    }

    std::ostringstream& GetStream() { return m_Stream; }

private:
    const std::vector<std::shared_ptr<LogSink>>& m_Sinks;
    std::ostringstream m_Stream;
    bool m_Enabled;
};

template <LogSeverity Level>
class SimpleLogger
{
public:
    SimpleLogger() = default;

    static SimpleLogger& Get();

    void Enable(bool enable = true) { m_Enable = enable; }
    bool Enabled() const { return m_Enable; }

    ScopedRecord StartNewRecord() { return ScopedRecord(m_Sinks, Level, m_Enable); }

    void RemoveAllSinks() { m_Sinks.clear(); }
    void AddSink(std::shared_ptr<LogSink> sink) { m_Sinks.push_back(std::move(sink)); }
    const std::vector<std::shared_ptr<LogSink>>& Sinks() const { return m_Sinks; }

private:
    std::vector<std::shared_ptr<LogSink>> m_Sinks;
    bool m_Enable = true;
};

extern template class SimpleLogger<LogSeverity::Trace>;
extern template class SimpleLogger<LogSeverity::Debug>;
extern template class SimpleLogger<LogSeverity::Info>;
extern template class SimpleLogger<LogSeverity::Warning>;
extern template class SimpleLogger<LogSeverity::Error>;
extern template class SimpleLogger<LogSeverity::Fatal>;

/// Enables every logger of the given severity and above, with a standard-output sink and/or a debug sink.
void SetAllLoggingSinks(bool standardOut, bool debugOut, bool coloured);
void SetLogFilter(LogSeverity level);
void ConfigureLogging(bool printToStandardOutput, bool printToDebugOutput, LogSeverity severity);

} // namespace norvi

#define NORVI_LOG(severity)                                                                              \
    for (bool norviLogOnce_ = true; norviLogOnce_; norviLogOnce_ = false)                                \
        for (::norvi::ScopedRecord norviRecord_(                                                          \
                 ::norvi::SimpleLogger<::norvi::LogSeverity::severity>::Get().Sinks(),                   \
                 ::norvi::LogSeverity::severity,                                                          \
                 ::norvi::SimpleLogger<::norvi::LogSeverity::severity>::Get().Enabled());                \
             norviLogOnce_; norviLogOnce_ = false)                                                       \
            norviRecord_
