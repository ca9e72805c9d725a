#include "ModelFile.hpp"

#include <norvi/utils/CheckedArithmetic.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norviUtils
{

namespace
{
std::string ErrorText(int error)
{
    return std::error_code(error, std::generic_category()).message();
}

// One read call takes at most this much: Linux moves at most 0x7ffff000 bytes per call anyway.
constexpr size_t MaxBytesPerRead = size_t(1) << 30;

// Reads count bytes at offset; returns how many were read before the end of the file (error 0) or a failed
// read (error set to its errno).
size_t ReadFully(int descriptor, void* destination, size_t count, uint64_t offset, int& error)
{
    size_t done = 0;
    error = 0;
    while (done < count)
    {
        const size_t chunk = std::min(count - done, MaxBytesPerRead);
        const ssize_t got =
            ::pread(descriptor, static_cast<uint8_t*>(destination) + done, chunk, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            error = got < 0 ? errno : 0;
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}
} // namespace

ModelFile::ModelFile(const std::string& path, uint64_t maxBytes)
{
    // O_NONBLOCK only matters for the open itself: a FIFO without a writer opens at once instead of waiting for
    // one, and is then refused as not a regular file. Regular files ignore the flag when read.
    do
    {
        m_Descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (m_Descriptor < 0 && errno == EINTR);
    if (m_Descriptor < 0)
    {
        SetFault(ModelFileFault::CannotOpen, ErrorText(errno));
        return;
    }
    struct stat status {};
    if (::fstat(m_Descriptor, &status) != 0)
    {
        SetFault(ModelFileFault::CannotOpen, ErrorText(errno));
        return;
    }
    if (!S_ISREG(status.st_mode))
    {
        SetFault(ModelFileFault::NotRegularFile, "not a regular file");
        return;
    }
    m_Size = status.st_size < 0 ? 0 : static_cast<uint64_t>(status.st_size);
    if (m_Size > maxBytes)
    {
        SetFault(ModelFileFault::TooLarge,
                 fmt::format("{} bytes, more than the {} bytes a model can hold", m_Size, maxBytes));
    }
}

ModelFile::~ModelFile()
{
    if (m_Descriptor >= 0)
    {
        ::close(m_Descriptor);
    }
}

void ModelFile::SetFault(ModelFileFault fault, std::string text)
{
    m_Fault = fault;
    m_FaultText = std::move(text);
    if (m_Descriptor >= 0 && fault != ModelFileFault::ReadFailed && fault != ModelFileFault::OutOfMemory)
    {
        ::close(m_Descriptor);
        m_Descriptor = -1;
    }
}

size_t ModelFile::Read(void* destination, size_t count)
{
    if (!IsGood())
    {
        return 0;
    }
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, GetRemaining()));
    int error = 0;
    const size_t done = ReadFully(m_Descriptor, destination, wanted, m_Position, error);
    m_Position += done;
    if (done < wanted)
    {
        SetFault(ModelFileFault::ReadFailed,
                 error != 0 ? fmt::format("{} at byte {}", ErrorText(error), m_Position)
                            : fmt::format("the file ended at byte {} of the {} it had when opened", m_Position, m_Size));
    }
    return done;
}

bool ModelFile::ReadAt(uint64_t offset, void* destination, size_t count) const
{
    int error = 0;
    return IsGood() && norvi::RangeFits(offset, count, m_Size) &&
           ReadFully(m_Descriptor, destination, count, offset, error) == count;
}

bool ModelFile::Seek(uint64_t offset)
{
    if (!IsGood() || offset > m_Size)
    {
        return false;
    }
    m_Position = offset;
    return true;
}

template <typename Container>
bool ModelFile::ReadRestInto(Container& content)
{
    content.clear();
    if (!IsGood())
    {
        return false;
    }
    const uint64_t rest = GetRemaining();
    try
    {
        content.resize(static_cast<size_t>(rest));
    }
    catch (const std::exception&) // std::bad_alloc or std::length_error
    {
        SetFault(ModelFileFault::OutOfMemory, fmt::format("no memory for its {} bytes", rest));
        return false;
    }
    if (Read(content.data(), content.size()) != content.size())
    {
        content = Container();
        return false;
    }
    return true;
}

bool ModelFile::ReadRest(std::vector<uint8_t>& content)
{
    return ReadRestInto(content);
}

bool ModelFile::ReadRest(std::string& content)
{
    return ReadRestInto(content);
}

} // namespace norviUtils
