//
// Loggers per severity and their sinks.
//
#include <norvi/Logging.hpp>

#include <iostream>

namespace norvi
{

// One logger exists per severity, built on the first call, so static initialisers such as that of
// g_DefaultLogging can already use it.
template <LogSeverity Level>
SimpleLogger<Level>& SimpleLogger<Level>::Get()
{
    static SimpleLogger<Level> logger;
    return logger;
}

// Get is defined in this source file, so other translation units link against these
// instantiations; a new severity needs its own line here.
template class SimpleLogger<LogSeverity::Trace>;
template class SimpleLogger<LogSeverity::Debug>;
template class SimpleLogger<LogSeverity::Info>;
template class SimpleLogger<LogSeverity::Warning>;
template class SimpleLogger<LogSeverity::Error>;
template class SimpleLogger<LogSeverity::Fatal>;

void StandardOutputSink::WriteRecord(const std::string& text)
{
    std::cout << text << std::endl;
}

void DebugOutputSink::WriteRecord(const std::string& text)
{
    std::cerr << text << std::endl;
}

namespace
{
// Replaces the sinks of one severity instead of adding to them, so configuring again does not
// print a record twice. A null pointer leaves that output out.
template <LogSeverity Level>
void ConfigureSinks(const std::shared_ptr<LogSink>& standardOut, const std::shared_ptr<LogSink>& debugOut)
{
    SimpleLogger<Level>& logger = SimpleLogger<Level>::Get();
    logger.RemoveAllSinks();
    if (standardOut)
    {
        logger.AddSink(standardOut);
    }
    if (debugOut)
    {
        logger.AddSink(debugOut);
    }
}
} // namespace

void SetAllLoggingSinks(bool standardOut, bool debugOut, bool /*coloured*/)
{
    // All six loggers share these sink objects; with both flags false they end up with no sinks.
    std::shared_ptr<LogSink> out = standardOut ? std::make_shared<StandardOutputSink>() : nullptr;
    std::shared_ptr<LogSink> dbg = debugOut ? std::make_shared<DebugOutputSink>() : nullptr;
    ConfigureSinks<LogSeverity::Trace>(out, dbg);
    ConfigureSinks<LogSeverity::Debug>(out, dbg);
    ConfigureSinks<LogSeverity::Info>(out, dbg);
    ConfigureSinks<LogSeverity::Warning>(out, dbg);
    ConfigureSinks<LogSeverity::Error>(out, dbg);
    ConfigureSinks<LogSeverity::Fatal>(out, dbg);
}

// Enables the loggers whose numeric severity is at or above the threshold and leaves their sinks
// alone. Fatal stays enabled whatever the level.
void SetLogFilter(LogSeverity level)
{
    const int threshold = static_cast<int>(level);
    SimpleLogger<LogSeverity::Trace>::Get().Enable(threshold <= static_cast<int>(LogSeverity::Trace));
    SimpleLogger<LogSeverity::Debug>::Get().Enable(threshold <= static_cast<int>(LogSeverity::Debug));
    SimpleLogger<LogSeverity::Info>::Get().Enable(threshold <= static_cast<int>(LogSeverity::Info));
    SimpleLogger<LogSeverity::Warning>::Get().Enable(threshold <= static_cast<int>(LogSeverity::Warning));
    SimpleLogger<LogSeverity::Error>::Get().Enable(threshold <= static_cast<int>(LogSeverity::Error));
    SimpleLogger<LogSeverity::Fatal>::Get().Enable(true);
}

void ConfigureLogging(bool printToStandardOutput, bool printToDebugOutput, LogSeverity severity)
{
    SetAllLoggingSinks(printToStandardOutput, printToDebugOutput, false);
    SetLogFilter(severity);
}

namespace
{
// Until an application configures logging, errors and warnings go to standard error.
struct DefaultLogging
{
    // Trace, Debug and Info get no sink here, so lowering the filter alone attaches no output to
    // them. SetAllLoggingSinks does, and it also drops this default sink.
    DefaultLogging()
    {
        auto sink = std::make_shared<DebugOutputSink>();
        ConfigureSinks<LogSeverity::Warning>(sink, nullptr);
        ConfigureSinks<LogSeverity::Error>(sink, nullptr);
        ConfigureSinks<LogSeverity::Fatal>(sink, nullptr);
        SetLogFilter(LogSeverity::Warning);
    }
} g_DefaultLogging;
} // namespace

} // namespace norvi
