//
// The one place where the Caffe front end opens model files: regular files only (a FIFO or a device could
// block or never end), the size known before anything is read, every read checked to be complete.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace norviCaffeParser
{

class CaffeModelFile
{
public:
    /// The opened file, or null when the path cannot be opened or is not a regular file.
    static std::unique_ptr<CaffeModelFile> Open(const char* path);
    ~CaffeModelFile();

    CaffeModelFile(const CaffeModelFile&) = delete;
    CaffeModelFile& operator=(const CaffeModelFile&) = delete;

    /// The size in bytes when the file was opened.
    uint64_t Size() const { return m_Size; }
    /// Reads exactly size bytes at offset into buffer; false when the range is not inside the file or fewer
    /// bytes could be read.
    bool ReadAt(uint64_t offset, void* buffer, size_t size) const;
    /// The whole file as bytes; false on a short read.
    bool ReadAll(std::string& contents) const;

private:
    CaffeModelFile(int descriptor, uint64_t size) : m_Descriptor(descriptor), m_Size(size) {}

    int m_Descriptor;
    uint64_t m_Size;
};

} // namespace norviCaffeParser
