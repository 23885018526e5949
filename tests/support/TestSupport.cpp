/*
 * Gives tests their surroundings: temporary directories, environment changes, captured log
 * records, child processes and descriptor checks. The scoped types change something in the
 * constructor and undo it in the destructor, so their lifetime bounds the effect. Environment and
 * logging are shared by the whole process, so scopes over the same setting have to end in reverse
 * order. A child's standard output flows through a pipe into a pending buffer, from which lines or
 * the whole rest are taken. Waiting is done by polling against a steady clock deadline.
 */
#include "TestSupport.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kvtest {

Fd::~Fd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// A peer that has closed counts as readable too, since poll then reports a hangup or end of file.
// A timeout or an error gives false.
bool readable(int fd, int nTimeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    return ::poll(&p, 1, nTimeoutMs) == 1;
}

// Leaves a socket file nobody listens on: the descriptor closes on return, but the bound path
// stays in the file system. The ASSERT macros need a void function and leave only this one, so the
// caller carries on after a failure.
void makeStaleSocket(const std::string& sPath) {
    Fd socketFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(socketFd.get(), 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(socketFd.get(), 1), 0);
}

std::string hex(const void* pData, std::size_t nSize) {
    static const char digits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(pData);
    std::string s;
    for (std::size_t i = 0; i < nSize; ++i) {
        if (i) {
            s += ' ';
        }
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::string hex(const std::string& sBytes) {
    return hex(sBytes.data(), sBytes.size());
}

// Reverses hex and takes both letter cases: "4B" becomes 4 << 4 | 11 = 75, the letter K. Blanks
// may stand between pairs but not inside one, where the blank is refused as a digit.
std::string unhex(const std::string& sHex) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        throw std::invalid_argument("unhex: not a hex digit in \"" + sHex + "\"");
    };
    std::string s;
    for (std::size_t i = 0; i < sHex.size();) {
        if (sHex[i] == ' ') {
            ++i;
            continue;
        }
        // Must come before the pair is read: in "0a f" the last digit has no partner.
        if (i + 1 >= sHex.size()) {
            throw std::invalid_argument("unhex: odd number of digits in \"" + sHex + "\"");
        }
        s += static_cast<char>(digit(sHex[i]) << 4 | digit(sHex[i + 1]));
        i += 2;
    }
    return s;
}

TempDir::TempDir(const std::string& sPrefix) {
    const char* pszBase = std::getenv("TMPDIR");
    std::string sTemplate =
        std::string(pszBase && *pszBase ? pszBase : "/tmp") + "/" + sPrefix + "-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
    std::vector<char> buf(sTemplate.begin(), sTemplate.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    }
    m_sPath = buf.data();
}

// Contents come before their directory (FTW_DEPTH), as remove fails on one that isn't empty.
// FTW_PHYS keeps the walk from following symbolic links, so a link is removed and its target
// stays.
TempDir::~TempDir() {
    nftw(
        m_sPath.c_str(),
        [](const char* pszPath, const struct stat*, int, struct FTW*) { return ::remove(pszPath); },
        16, FTW_DEPTH | FTW_PHYS);
}

ScopedEnv::ScopedEnv(const std::string& sName, const char* pszValue)
    : m_sName(sName), m_bHadValue(false) {
    const char* pszOld = std::getenv(sName.c_str());
    if (pszOld) {
        // The flag tells a variable that was set but empty from one that was unset. The value is
        // copied because setenv may invalidate what getenv returned.
        m_bHadValue = true;
        m_sOldValue = pszOld;
    }
    if (pszValue) {
        setenv(sName.c_str(), pszValue, 1);
    } else {
        unsetenv(sName.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (m_bHadValue) {
        setenv(m_sName.c_str(), m_sOldValue.c_str(), 1);
    } else {
        unsetenv(m_sName.c_str());
    }
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // One last look, so a condition that came true just before the deadline isn't reported
            // as a timeout. The condition therefore runs at least once, even with a zero timeout.
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The handler holds this object's address and may run on other threads, hence the mutex around
// m_records. The old level and access flag are saved, but not an earlier handler: the destructor
// sets none, so captures must not overlap.
LogCapture::LogCapture(int nLevel) {
    auto& log = KovaSupport::KovaLogging::getInstance();
    m_bOldAccess = log.isAccessAllowed();
    m_nOldLevel = log.getLogLevel();
    log.setRecordHandler([this](int n, const KovaSupport::KovaString& s) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.emplace_back(n, s);
    });
    log.setLogLevel(nLevel);
    log.setAccessAllowed(true);
}

LogCapture::~LogCapture() {
    auto& log = KovaSupport::KovaLogging::getInstance();
    log.setAccessAllowed(m_bOldAccess);
    log.setLogLevel(m_nOldLevel);
    log.setRecordHandler(nullptr);
}

// Returns a copy, so the caller can walk it while new records arrive.
std::vector<std::pair<int, std::string>> LogCapture::records() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_records;
}

bool LogCapture::has(const std::string& sText) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& r : m_records) {
        if (r.second == sText) {
            return true;
        }
    }
    return false;
}

bool LogCapture::contains(const std::string& sPart) const {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& r : m_records) {
        if (r.second.find(sPart) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Records already captured count as well; call clear first to wait for a new one.
bool LogCapture::waitFor(const std::string& sPart, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return contains(sPart); }, timeout);
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_records.clear();
}

int openDescriptorCount() {
    int n = 0;
    DIR* pDir = opendir("/proc/self/fd");
    if (!pDir) {
        return -1;
    }
    while (readdir(pDir)) {
        ++n;
    }
    closedir(pDir);
    return n - 3; // ".", ".." and the directory's own descriptor
}

ChildProcess::ChildProcess(const std::string& sProgram, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv)
    : m_pid(-1), m_nOutFd(-1), m_bReaped(false), m_nStatus(0) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of executed programs, while the dup2 copy on standard output
    // survives. Otherwise another child could hold the write end open and end of file would never
    // come.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    // Everything the child needs is prepared before fork: only async-signal-safe calls after.
    std::vector<std::string> argStrings;
    argStrings.push_back(sProgram);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // The pointers are taken only once argStrings is complete, since growing the vector could move
    // the strings.
    std::vector<char*> argv;
    for (auto& s : argStrings) {
        argv.push_back(const_cast<char*>(s.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** p = environ; *p; ++p) {
        envStrings.emplace_back(*p);
    }
    for (const auto& e : extraEnv) {
        std::string sName = e.substr(0, e.find('='));
        for (auto it = envStrings.begin(); it != envStrings.end();) {
            // Comparing with the '=' included means that setting FOO replaces FOO=1 but keeps
            // FOOBAR=1.
            if (it->compare(0, sName.size() + 1, sName + "=") == 0) {
                it = envStrings.erase(it);
            } else {
                ++it;
            }
        }
        envStrings.push_back(e);
    }
    std::vector<char*> envp;
    for (auto& s : envStrings) {
        envp.push_back(const_cast<char*>(s.c_str()));
    }
    envp.push_back(nullptr);

    m_pid = fork();
    if (m_pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("fork failed");
    }
    if (m_pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        // execve doesn't search PATH, so sProgram must be a path. If it fails, _exit gives 127
        // without running the parent's exit handlers or flushing its copied stdio buffers.
        execve(sProgram.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    m_nOutFd = fds[0];
}

// A child not yet waited for is killed and reaped, so that it leaves no zombie behind.
ChildProcess::~ChildProcess() {
    if (!m_bReaped && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (m_nOutFd >= 0) {
        ::close(m_nOutFd);
    }
}

// Buffered lines are served before the deadline is looked at. Reading "a\nb" yields "a" and keeps
// "b"; an unfinished line is never returned here and stays for remainingOutput, also after end of
// file.
bool ChildProcess::readLine(std::string& sLine, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t nPos = m_sPending.find('\n');
        if (nPos != std::string::npos) {
            sLine = m_sPending.substr(0, nPos);
            m_sPending.erase(0, nPos + 1);
            return true;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Also keeps a negative time from poll, which would take it as waiting without limit.
        if (left.count() <= 0 || m_nOutFd < 0) {
            return false;
        }
        struct pollfd pfd = {m_nOutFd, POLLIN, 0};
        int rc = poll(&pfd, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        if (rc <= 0) {
            return false;
        }
        char buf[4096];
        ssize_t n = ::read(m_nOutFd, buf, sizeof buf);
        if (n <= 0) {
            return false;
        }
        m_sPending.append(buf, static_cast<std::size_t>(n));
    }
}

// Gives the exit code, or 128 plus the signal number: 137 after SIGKILL (9). A timeout gives -1
// and the call can be repeated. The pipe isn't drained meanwhile, so a child that fills it blocks
// and can't exit until its output is read.
int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (!m_bReaped) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pid_t r = waitpid(m_pid, &m_nStatus, WNOHANG);
            if (r == m_pid) {
                // The status can be collected only once; later calls answer from m_nStatus.
                m_bReaped = true;
                break;
            }
            if (r < 0 && errno != EINTR) {
                return -1;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (WIFEXITED(m_nStatus)) {
        return WEXITSTATUS(m_nStatus);
    }
    if (WIFSIGNALED(m_nStatus)) {
        return 128 + WTERMSIG(m_nStatus);
    }
    return -1;
}

void ChildProcess::kill(int nSignal) {
    // Until it is reaped, even an ended child keeps its pid; afterwards the number may belong to
    // another process.
    if (!m_bReaped && m_pid > 0) {
        ::kill(m_pid, nSignal);
    }
}

// Collects until end of file, an error or one second of silence, so a child that keeps writing
// prolongs the call. Text left by readLine comes first, and the swap empties the buffer.
std::string ChildProcess::remainingOutput() {
    if (m_nOutFd >= 0) {
        char buf[4096];
        for (;;) {
            struct pollfd pfd = {m_nOutFd, POLLIN, 0};
            if (poll(&pfd, 1, 1000) <= 0) {
                break;
            }
            ssize_t n = ::read(m_nOutFd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            m_sPending.append(buf, static_cast<std::size_t>(n));
        }
    }
    std::string s;
    s.swap(m_sPending);
    return s;
}

std::string binaryDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        return ".";
    }
    // readlink adds no terminator, so the length comes from n.
    std::string s(buf, static_cast<std::size_t>(n));
    return s.substr(0, s.rfind('/'));
}

} // namespace kvtest
