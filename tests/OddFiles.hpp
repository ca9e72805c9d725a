//
// Odd paths for the loader tests (directory, FIFO, device, sparse file, unreadable file) and a way to run a
// call that might block in a child process with a deadline, so that a regression fails instead of hanging.
//
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace oddfiles
{

/// What happened to a call run in a child process.
struct ChildResult
{
    bool finished = false; ///< false: killed at the deadline
    int exitCode = -1;     ///< the call's result when finished (0..255)
};

/// Runs call in a forked child and returns its result as the child's exit code; a child still running at the
/// deadline is killed. The child leaves with _exit, so nothing of the parent's state is torn down twice.
inline ChildResult RunInChild(const std::function<int()>& call, std::chrono::milliseconds deadline)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
    {
        throw std::runtime_error("fork failed");
    }
    if (child == 0)
    {
        int code = 255;
        try
        {
            code = call();
        }
        catch (...)
        {
            code = 254;
        }
        std::fflush(nullptr);
        _exit(code);
    }
    ChildResult result;
    const auto end = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    while (true)
    {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child)
        {
            result.finished = WIFEXITED(status);
            result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return result;
        }
        if (std::chrono::steady_clock::now() >= end)
        {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// Makes a FIFO at path (nobody writes to it).
inline void MakeFifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
    {
        throw std::runtime_error("cannot make a FIFO at " + path);
    }
}

/// Makes a sparse file of the given size at path: it takes no disk space and reads as zeros.
inline void MakeSparseFile(const std::string& path, off_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, size) != 0)
    {
        if (fd >= 0)
        {
            close(fd);
        }
        throw std::runtime_error("cannot make a sparse file at " + path);
    }
    close(fd);
}

/// Makes a file at path that this process cannot open for reading; returns false (and leaves a readable file)
/// when that cannot be arranged, which is the case for root, whom permissions do not stop.
inline bool MakeUnreadableFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
    {
        throw std::runtime_error("cannot make a file at " + path);
    }
    const char bytes[16] = {1, 2, 3, 4};
    const bool written = write(fd, bytes, sizeof(bytes)) == static_cast<ssize_t>(sizeof(bytes));
    close(fd);
    if (!written || chmod(path.c_str(), 0) != 0)
    {
        throw std::runtime_error("cannot make a file at " + path);
    }
    const int probe = open(path.c_str(), O_RDONLY);
    if (probe >= 0)
    {
        close(probe);
        return false;
    }
    return true;
}

/// The size of the sparse file of the odd-path tables: more than any model format can hold (2 GiB - 1).
constexpr off_t OversizedFileBytes = off_t(5) << 29; // 2.5 GiB

} // namespace oddfiles
