//
// The exception family shared by the core library, the front ends, the reader and the serializer,
// and the check location that many messages end with.
//
#pragma once

#include <cstdint>
#include <exception>
#include <string>

class Exception : public std::exception
{
public:
    explicit Exception(const std::string& message);
    ~Exception() override = default;
    const char* what() const noexcept override;

private:
    std::string m_Message;
};

class ParseException : public Exception
{
public:
    using Exception::Exception;
};

class InvalidArgumentException : public Exception
{
public:
    using Exception::Exception;
};

class FileNotFoundException : public Exception
{
public:
    using Exception::Exception;
};

class BadOptionalAccessException : public Exception
{
public:
    using Exception::Exception;
};

class BackendUnavailableException : public Exception
{
public:
    using Exception::Exception;
};

/// Where a check was made: function, source file (from "src/" on, without extension) and line.
struct CheckLocation
{
    const char* m_Function;
    const char* m_File;
    uint32_t m_Line;

    CheckLocation(const char* func, const char* file, uint32_t line)
        : m_Function(func), m_File(file), m_Line(line)
    {}

    /// " at function <name> [<file>:<line>]"
    std::string AsString() const;
    /// " [<file>:<line>]"
    std::string FileLine() const;
};

/// Turns a source path (__FILE__) into the location text's form: from the last "src/" component on,
/// without extension ("src/norviUtils/ParserHelper"). The returned text lives as long as the program.
const char* NorviLocationFile(const char* path);

#define CHECK_LOCATION() ::CheckLocation(__func__, ::NorviLocationFile(__FILE__), __LINE__)
