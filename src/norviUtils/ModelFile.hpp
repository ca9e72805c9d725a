//
// Reading model files: the one way every loader opens, sizes and reads the file it is given.
//
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace norviUtils
{

/// Why a model file could not be read. Each loader turns these into the exception its callers expect.
enum class ModelFileFault
{
    None,
    CannotOpen,     ///< open failed: missing, no permission, ...
    NotRegularFile, ///< a directory, FIFO, socket or device
    TooLarge,       ///< more bytes than the format can hold; nothing was read
    ReadFailed,     ///< a read failed (I/O error) or the file ended before its size
    OutOfMemory,    ///< no memory for the content
};

/// The largest model that a flatbuffer or a protobuf message can be: both address it with 32-bit signed
/// offsets, so 2 GiB - 1 bytes.
constexpr uint64_t MaxModelFileBytes = 0x7FFFFFFFu;

/// A model file opened for reading, for whole-file loaders and for readers that go record by record.
///
/// Opening never blocks and never reads: the path is opened with O_NONBLOCK (a FIFO without a writer would
/// block in open forever), the opened descriptor is asked what it is (so the file checked is the file read),
/// and only a regular file whose size is within the caller's limit is kept. A device such as /dev/zero, which
/// never ends, is thus refused before a byte is taken. Reads go no further than the size taken at the open,
/// so a file that grows while it is read cannot make a reader allocate more than it was allowed.
///
/// Nothing here throws except std::bad_alloc for the fault texts; every failure is a fault with a text
/// ("not a regular file", "Input/output error at byte 4096", ...).
class ModelFile
{
public:
    ModelFile(const std::string& path, uint64_t maxBytes);
    ~ModelFile();
    ModelFile(const ModelFile&) = delete;
    ModelFile& operator=(const ModelFile&) = delete;

    /// True when the path opened as a regular file, whatever happened after (too large, a failed read).
    bool IsOpened() const
    {
        return m_Fault != ModelFileFault::CannotOpen && m_Fault != ModelFileFault::NotRegularFile;
    }
    /// True while no fault has happened.
    bool IsGood() const { return m_Fault == ModelFileFault::None; }
    ModelFileFault GetFault() const { return m_Fault; }
    const std::string& GetFaultText() const { return m_FaultText; }

    /// Size in bytes taken at the open (0 when the open failed).
    uint64_t GetSize() const { return m_Size; }
    /// Offset of the next byte that Read gives.
    uint64_t GetPosition() const { return m_Position; }
    uint64_t GetRemaining() const { return m_Size - m_Position; }

    /// Reads up to count bytes at the position and advances it. Returns the number read, fewer than count only
    /// at the end of the file or on a fault (then GetFault tells which).
    size_t Read(void* destination, size_t count);
    /// Reads exactly count bytes at offset, leaving the position and the fault as they are: false when the
    /// range does not lie within the size taken at the open or the read fails or ends early. For readers that
    /// go back and forth, record by record.
    bool ReadAt(uint64_t offset, void* destination, size_t count) const;
    /// Moves the position to offset from the start. An offset beyond the size is refused: false, position kept.
    bool Seek(uint64_t offset);
    /// Reads everything from the position to the end into content, which is resized to fit. On a fault
    /// content is left empty and false is returned.
    bool ReadRest(std::vector<uint8_t>& content);
    bool ReadRest(std::string& content);

private:
    template <typename Container>
    bool ReadRestInto(Container& content);
    void SetFault(ModelFileFault fault, std::string text);

    int m_Descriptor = -1;
    uint64_t m_Size = 0;
    uint64_t m_Position = 0;
    ModelFileFault m_Fault = ModelFileFault::None;
    std::string m_FaultText;
};

} // namespace norviUtils
