//
// Opening and reading Caffe model files.
//
#include "CaffeModelFile.hpp"

#include <norvi/utils/CheckedArithmetic.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace norviCaffeParser
{

std::unique_ptr<CaffeModelFile> CaffeModelFile::Open(const char* path)
{
    if (path == nullptr)
    {
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused below as not a regular file.
    const int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
    {
        return nullptr;
    }
    struct stat status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0)
    {
        ::close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<CaffeModelFile>(new CaffeModelFile(descriptor, static_cast<uint64_t>(status.st_size)));
}

CaffeModelFile::~CaffeModelFile()
{
    ::close(m_Descriptor);
}

bool CaffeModelFile::ReadAt(uint64_t offset, void* buffer, size_t size) const
{
    if (!norvi::RangeFits(offset, size, m_Size))
    {
        return false;
    }
    auto* out = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < size)
    {
        const ssize_t got = ::pread(m_Descriptor, out + done, size - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got <= 0)
        {
            return false; // an error, or the file became shorter since it was opened
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

bool CaffeModelFile::ReadAll(std::string& contents) const
{
    contents.assign(static_cast<size_t>(m_Size), '\0');
    return ReadAt(0, contents.data(), contents.size());
}

} // namespace norviCaffeParser
