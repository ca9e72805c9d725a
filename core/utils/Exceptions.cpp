//
// The base exception and the check location texts.
//
#include <norvi/Exceptions.hpp>

#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

Exception::Exception(const std::string& message) : m_Message(message) {}

const char* Exception::what() const noexcept
{
    return m_Message.c_str();
}

std::string CheckLocation::AsString() const
{
    std::stringstream ss;
    ss << " at function " << m_Function << " [" << m_File << ":" << m_Line << "]";
    return ss.str();
}

std::string CheckLocation::FileLine() const
{
    std::stringstream ss;
    ss << " [" << m_File << ":" << m_Line << "]";
    return ss.str();
}

const char* NorviLocationFile(const char* path)
{
    if (path == nullptr)
    {
        return "";
    }
    // From the last "src/" component on; the build maps the source directory away, so a path usually starts
    // there already.
    std::string text(path);
    size_t start = std::string::npos;
    for (size_t pos = text.find("src/"); pos != std::string::npos; pos = text.find("src/", pos + 1))
    {
        if (pos == 0 || text[pos - 1] == '/')
        {
            start = pos;
        }
    }
    if (start != std::string::npos)
    {
        text = text.substr(start);
    }
    const size_t slash = text.find_last_of('/');
    const size_t dot = text.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    {
        text.erase(dot);
    }

    // Interned: the location keeps a plain pointer that must live as long as the program.
    static std::mutex mutex;
    static std::set<std::string> names;
    std::lock_guard<std::mutex> lock(mutex);
    return names.insert(text).first->c_str();
}
