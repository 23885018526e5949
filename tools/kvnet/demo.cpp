// kvnet demo: one notification over each transport to a "kvnet sink" in a child process.
#include "kvnet.hpp"
#include "options.hpp"

#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using KovaNet::KovaProxyDependent;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;

namespace kvtool {

namespace {

// A child process running "kvnet sink", with its output read line by line.
class SinkChild {
public:
    // Starts the sink with its standard output on a pipe. A failed pipe2 leaves both members at -1
    // and a failed fork leaves m_pid at -1; the constructor reports neither, so callers must ask
    // started() before they use the child.
    SinkChild(const std::string& sSelf, const std::string& sTransport) : m_pid(-1), m_nFd(-1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Both pipe ends are close-on-exec, but the copy dup2 makes is not, so across execl
            // the sink keeps its standard output and loses the spare descriptors.
            dup2(fds[1], STDOUT_FILENO);
            // Quiet: its statistics would go to the demo's standard error.
            execl(sSelf.c_str(), sSelf.c_str(), "-q", "sink", "--transport", sTransport.c_str(),
                  "--count", "1", "--timeout", "10", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the stdio flush, which would otherwise
            // write out the parent's buffered output a second time from the child.
            _exit(127);
        }
        ::close(fds[1]);
        // The write end had to be closed in the parent first: while any copy of it stays open,
        // read() cannot report end of file, and a sink that died early would be noticed only when
        // the deadline passes.
        m_nFd = fds[0];
    }
    // Covers the early returns in demoTransport: a child that finish() has not collected yet is
    // terminated and then reaped, so it is not left behind as a zombie. After a normal finish()
    // m_pid is -1 and only the descriptor is closed.
    ~SinkChild() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            finish();
        }
        if (m_nFd >= 0) {
            ::close(m_nFd);
        }
    }
    bool started() const { return m_pid > 0 && m_nFd >= 0; }
    // One line of output, waiting at most nTimeoutMs.
    bool readLine(std::string& sLine, int nTimeoutMs) {
        // The deadline is fixed once for the whole call, so output that arrives in small pieces
        // does not extend the wait. The steady clock keeps changes of the system time out of it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
            // Buffered text is searched before anything is read, because one read can bring
            // several lines. If "address A\nhandle 5\n" arrives at once, the first call returns
            // "address A" and the next takes "handle 5" from m_sPending without touching the pipe.
            std::size_t nPos = m_sPending.find('\n');
            if (nPos != std::string::npos) {
                sLine = m_sPending.substr(0, nPos);
                m_sPending.erase(0, nPos + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            struct pollfd pfd = {m_nFd, POLLIN, 0};
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[512];
            ssize_t n = ::read(m_nFd, buf, sizeof buf);
            // End of file and a read error both end the wait. Text without a final newline stays
            // in m_sPending and is not returned as a line.
            if (n <= 0) {
                return false;
            }
            m_sPending.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Waits for the child to end; its exit code, or -1.
    int finish() {
        int nStatus = 0;
        pid_t pid = m_pid;
        // Cleared before the wait so that the process is collected at most once: a second finish()
        // returns -1, and the destructor cannot signal a process number the system may have given
        // to another process.
        m_pid = -1;
        if (pid <= 0 || waitpid(pid, &nStatus, 0) != pid) {
            return -1;
        }
        // A child ended by a signal has no exit code and also yields -1, so it cannot pass for the
        // 0 that demoTransport expects.
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

private:
    pid_t m_pid;
    int m_nFd;
    std::string m_sPending;
};

// Builds the same content a base notification carries, the handle and then the id as a long, in a
// memory buffer, and returns it as hex for display. Nothing is sent from here.
std::string wireBytes(long nHandle, int nId) {
    KovaNet::KovaBufferConnection message;
    message.transfer(nHandle);
    message.transfer(static_cast<long>(nId));
    std::string s;
    // Unsigned bytes matter for %02x: a negative char would be widened to int and print as
    // ffffffff instead of ff.
    const unsigned char* p = static_cast<const unsigned char*>(message.buf());
    for (int i = 0; i < message.size(); ++i) {
        // Room for a space, two digits and the terminator, the longest piece written below.
        char sz[4];
        std::snprintf(sz, sizeof sz, i ? " %02x" : "%02x", p[i]);
        s += sz;
    }
    return s;
}

// The sinks have ended by now; their socket files are all that is left in the directory.
void removeDirectory(const std::string& sDir) {
    if (DIR* pDir = opendir(sDir.c_str())) {
        // Entries are unlinked but not descended into, and a directory has to be empty for rmdir
        // to succeed; a subdirectory in here would therefore keep the whole directory in place.
        while (struct dirent* pEntry = readdir(pDir)) {
            std::string sName = pEntry->d_name;
            if (sName != "." && sName != "..") {
                ::unlink((sDir + "/" + sName).c_str());
            }
        }
        closedir(pDir);
    }
    ::rmdir(sDir.c_str());
}

// Runs one sink and one notification. The sink must print its "address" line, then its "handle"
// line, then one line for the notification; each is awaited for up to 10 seconds. Any return
// before finish() leaves ending the sink to the child's destructor.
bool demoTransport(const std::string& sSelf, const std::string& sTransport, int nId) {
    say("-- %s\n", sTransport.c_str());
    SinkChild child(sSelf, sTransport);
    std::string sLine;
    // compare returns 0 on a match, so a nonzero result means the line does not start with the
    // expected word.
    if (!child.started() || !child.readLine(sLine, 10000) || sLine.compare(0, 8, "address ")) {
        say("   FAILED: the sink did not start\n");
        return false;
    }
    std::string sAddress = sLine.substr(8);
    if (!child.readLine(sLine, 10000) || sLine.compare(0, 7, "handle ")) {
        say("   FAILED: the sink printed no handle\n");
        return false;
    }
    long nHandle = std::strtol(sLine.c_str() + 7, nullptr, 10);
    say("   sink address   %s, callback handle %ld\n", sAddress.c_str(), nHandle);
    say("   bytes sent     %s\n", wireBytes(nHandle, nId).c_str());

    // The clock starts before the proxy is constructed, so the time shown includes setting the
    // proxy up as well as sending.
    auto tStart = std::chrono::steady_clock::now();
    try {
        KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, nHandle));
        spProxy->remoteNotify(KovaSupport::KovaNotification(nId));
    } catch (const KovaException& e) {
        say("   FAILED: %s (%s %d)\n", e.getText().c_str(), errnoName(e.getCode()).c_str(),
            e.getCode());
        return false;
    }
    bool bSeen = child.readLine(sLine, 10000);
    auto tEnd = std::chrono::steady_clock::now();
    if (!bSeen) {
        say("   FAILED: the sink reported no notification\n");
        return false;
    }
    double dMicros = std::chrono::duration<double, std::micro>(tEnd - tStart).count();
    say("   callback saw   %s\n", sLine.c_str());
    say("   round trip     %.0f us (notify until the sink printed it)\n", dMicros);
    char szExpect[64];
    std::snprintf(szExpect, sizeof szExpect, "handle=%ld id=%d", nHandle, nId);
    // The sink was started with --count 1, so it should end by itself after this notification.
    // Success needs both the expected handle and id in its line and a clean exit.
    int nExit = child.finish();
    bool bOk = sLine.find(szExpect) != std::string::npos && nExit == 0;
    if (!bOk) {
        say("   FAILED: expected \"%s\" and exit code 0 (got %d)\n", szExpect, nExit);
    }
    return bOk;
}

} // namespace

int runDemo(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    if (int nStatus = parseCommand("demo", kDemoUsage, args, {}, positional); nStatus >= 0) {
        return nStatus;
    }
    if (!positional.empty()) {
        return usageError("demo: takes no arguments");
    }
    applyVerbosity();
    char szSelf[4096];
    ssize_t n = readlink("/proc/self/exe", szSelf, sizeof szSelf - 1);
    if (n <= 0) {
        std::fprintf(stderr, "kvnet demo: cannot find its own program file\n");
        return 1;
    }
    szSelf[n] = '\0';

    std::string sTempDir;
    const char* pszDir = std::getenv("KVNET_PIPE_DIR");
    std::string sDefaultDir = pipeDirectory();
    if ((!pszDir || !*pszDir) && !isDirectory(sDefaultDir)) {
        char szTemplate[] = "/tmp/kvnet-demo-XXXXXX";
        if (!mkdtemp(szTemplate)) {
            std::fprintf(stderr, "kvnet demo: cannot create a temporary pipe directory: %s\n",
                         std::strerror(errno));
            return 1;
        }
        sTempDir = szTemplate;
        setenv("KVNET_PIPE_DIR", sTempDir.c_str(), 1);
        say("the pipe directory %s does not exist; using %s for this demo\n", sDefaultDir.c_str(),
            sTempDir.c_str());
    }
    bool bAll = true;
    int nId = 7;
    for (const char* pszTransport : {"pipe", "socket", "udp"}) {
        bAll = demoTransport(szSelf, pszTransport, nId++) && bAll;
    }
    if (!sTempDir.empty()) {
        removeDirectory(sTempDir);
    }
    say(bAll ? "every transport worked\n" : "some transport FAILED\n");
    return bAll ? 0 : 1;
}

} // namespace kvtool
