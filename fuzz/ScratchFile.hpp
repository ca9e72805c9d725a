//
// One scratch file per fuzzing process, for front ends that read binary models from files only. It lives in
// TMPDIR (else /tmp) and is removed when the process ends.
//
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzscratch
{

inline std::string& ScratchPathStorage()
{
    static std::string path;
    return path;
}

inline void RemoveScratch()
{
    std::remove(ScratchPathStorage().c_str());
}

/// The process's scratch path, made of the target's name ("fuzz_onnx_binary") and the extension (".onnx").
inline const std::string& ScratchPath(const char* target, const char* extension)
{
    std::string& path = ScratchPathStorage();
    if (path.empty())
    {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + target + "." +
               std::to_string(getpid()) + extension;
        std::atexit(RemoveScratch);
    }
    return path;
}

/// Replaces the scratch file's content with the input; a file that cannot be written ends the run, since
/// every later input would be tested against stale bytes.
inline void WriteScratch(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
    {
        std::abort();
    }
    const bool written = std::fwrite(data, 1, size, file) == size;
    if (std::fclose(file) != 0 || !written)
    {
        std::abort();
    }
}

} // namespace fuzzscratch
