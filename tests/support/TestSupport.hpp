// Shared test helpers: temporary directories, bounded waits, captured log records, hex
// formatting and child processes started with fork and exec.
#pragma once

#include "KovaLogging.hpp"
#include "KovaString.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kvtest {

// Bytes as lower-case hex pairs separated by blanks: "00 01 ff".
std::string hex(const void* pData, std::size_t nSize);
std::string hex(const std::string& sBytes);
// The bytes that hex pairs stand for; blanks between the pairs are optional: "00 01ff".
std::string unhex(const std::string& sHex);

// One owned descriptor, closed with the object.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Whether fd becomes readable within nTimeoutMs (0: now).
bool readable(int fd, int nTimeoutMs);

// Leaves a socket file at sPath whose server has gone, as a crashed server leaves it.
void makeStaleSocket(const std::string& sPath);

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
public:
    explicit TempDir(const std::string& sPrefix = "kvnet-test");
    ~TempDir();
    const std::string& path() const { return m_sPath; }
    // The path with a trailing "/".
    std::string dir() const { return m_sPath + "/"; }

private:
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string m_sPath;
};

// Sets an environment variable for the lifetime of the object, restoring the old value.
class ScopedEnv {
public:
    ScopedEnv(const std::string& sName, const char* pszValue);
    ~ScopedEnv();

private:
    std::string m_sName;
    bool m_bHadValue;
    std::string m_sOldValue;
};

// Polls a condition until it holds or the time-out passes; for conditions that no event
// signals (a peer process, a file appearing). Returns whether it held.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Collects log records while it lives, at the given level, and restores logging afterwards.
class LogCapture {
public:
    explicit LogCapture(int nLevel = 9);
    ~LogCapture();
    std::vector<std::pair<int, std::string>> records() const;
    // True when some record's text equals sText exactly.
    bool has(const std::string& sText) const;
    // True when some record's text contains sPart.
    bool contains(const std::string& sPart) const;
    // Waits (bounded) until a record containing sPart has been written.
    bool waitFor(const std::string& sPart,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_records;
    bool m_bOldAccess;
    int m_nOldLevel;
};

// The number of open descriptors of this process.
int openDescriptorCount();

// A child process running a program, with its standard output captured through a pipe.
class ChildProcess {
public:
    // Starts sProgram with its arguments (argv[0] is sProgram). Extra environment entries are
    // given as "NAME=value".
    ChildProcess(const std::string& sProgram, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv = {});
    ~ChildProcess(); // kills the child if it is still running
    pid_t pid() const { return m_pid; }
    // Reads one line of the child's output (without the newline); false on time-out or end.
    bool readLine(std::string& sLine, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the child to end; returns its exit code, 128 + signal when killed by one, or
    // -1 on time-out.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    void kill(int nSignal);
    // Everything the child printed that readLine has not returned yet, after it has ended.
    std::string remainingOutput();

private:
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t m_pid;
    int m_nOutFd;
    std::string m_sPending;
    bool m_bReaped;
    int m_nStatus;
};

// The directory of the running test binary, where the helper programs are built too.
std::string binaryDir();

} // namespace kvtest
