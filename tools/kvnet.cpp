// kvnet: run a callback sink, send notifications to one, or show a notification travel over
// every transport. For the operators and developers of the suite.
#include "KovaBufferConnection.hpp"
#include "KovaCallbackContainer.hpp"
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaLogging.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeServer.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaUDPSocketConnection.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using KovaNet::KovaConnection;
using KovaNet::KovaLibraryCallbackSink;
using KovaNet::KovaNotificationCallback;
using KovaNet::KovaProxyDependent;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;
using KovaSupport::KovaString;

namespace {

const char* const kUsage =
    "usage: kvnet [-v]... COMMAND [ARGS]\n"
    "\n"
    "commands:\n"
    "  sink [--transport pipe|socket|udp] [--count N] [--timeout SECONDS]\n"
    "      run a callback sink with one callback; print its address and handle, then one\n"
    "      line per notification received\n"
    "  notify ADDRESS HANDLE [ID...]\n"
    "      send one notification per ID (default 0) to a callback address such as\n"
    "      pipe:pxintf1a2b or socket:127.0.0.1:5023\n"
    "  demo\n"
    "      send one notification over each transport to a sink in a child process and show\n"
    "      what travelled\n"
    "\n"
    "options:\n"
    "  -v          raise the log level by one (repeatable; KVSUPT_LOG_LEVEL sets it too)\n"
    "  -h, --help  show this help\n"
    "\n"
    "environment:\n"
    "  KVNET_PIPE_DIR          directory of the local pipes' socket files\n"
    "  KVSUPT_LOG_LEVEL        log level (records go to standard error)\n"
    "  PXINTF_CALLB_CONN_TYPE  sink transport when --transport is not given\n";

// Every line goes out at once: other programs read this output through pipes.
void say(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
void say(const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stdout, pszFormat, args);
    va_end(args);
    std::fflush(stdout);
}

int usageError(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
int usageError(const char* pszFormat, ...) {
    std::fprintf(stderr, "kvnet: ");
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stderr, pszFormat, args);
    va_end(args);
    std::fprintf(stderr, " (try 'kvnet --help')\n");
    return 2;
}

bool isHelp(const std::string& s) {
    return s == "-h" || s == "--help";
}

bool parseInt(const char* psz, long nMin, long nMax, long& nValue) {
    if (!psz || !*psz) {
        return false;
    }
    errno = 0;
    char* pEnd = nullptr;
    long n = std::strtol(psz, &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || n < nMin || n > nMax) {
        return false;
    }
    nValue = n;
    return true;
}

std::string errnoName(int nCode) {
    const char* psz = nCode > 0 ? strerrorname_np(nCode) : nullptr;
    return psz ? psz : "no errno";
}

std::string localTime() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmNow;
    localtime_r(&ts.tv_sec, &tmNow);
    char sz[64];
    std::snprintf(sz, sizeof sz, "%02d:%02d:%02d.%06ld", tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec,
                  ts.tv_nsec / 1000);
    return sz;
}

// The directory the local pipes use, as the library computes it.
std::string pipeDirectory() {
    return KovaNet::KovaPipeServer::getFullPipeName("");
}

bool isDirectory(const std::string& sPath) {
    struct stat st;
    return ::stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- sink ----------------------------------------------------------------------------------

// Prints one line per notification and tells the main thread when the count is reached.
class PrintingCallback : public KovaNotificationCallback {
public:
    PrintingCallback(int nId, long nCount, int nDoneFd)
        : KovaNotificationCallback(nId), m_nCount(nCount), m_nDoneFd(nDoneFd), m_nSeen(0) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nNotificationId = spConnection->receiveLong();
        say("%s handle=%d id=%d\n", localTime().c_str(), getId(),
            static_cast<int>(nNotificationId));
        if (m_nCount > 0 && ++m_nSeen == m_nCount) {
            uint64_t one = 1;
            if (::write(m_nDoneFd, &one, sizeof one) < 0) {
                // The main thread also ends at its time-out; nothing more to do here.
            }
        }
    }

private:
    long m_nCount;
    int m_nDoneFd;
    long m_nSeen;
};

int runSink(const std::vector<std::string>& args) {
    std::string sTransport;
    long nCount = 0;
    long nTimeout = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (isHelp(a)) {
            say("usage: kvnet sink [--transport pipe|socket|udp] [--count N] [--timeout SECONDS]\n"
                "Runs a callback sink with one callback and prints one line per notification.\n"
                "Ends after N notifications, at the time-out (exit code 1), or on Ctrl-C.\n");
            return 0;
        }
        bool bHasValue = i + 1 < args.size();
        if (a == "--transport" && bHasValue) {
            sTransport = args[++i];
            if (sTransport != "pipe" && sTransport != "socket" && sTransport != "udp") {
                return usageError("sink: unknown transport '%s'", sTransport.c_str());
            }
        } else if (a == "--count" && bHasValue) {
            if (!parseInt(args[++i].c_str(), 1, 1000000000L, nCount)) {
                return usageError("sink: --count needs a positive number");
            }
        } else if (a == "--timeout" && bHasValue) {
            if (!parseInt(args[++i].c_str(), 1, 86400L * 365, nTimeout)) {
                return usageError("sink: --timeout needs a positive number of seconds");
            }
        } else {
            return usageError("sink: unexpected argument '%s'", a.c_str());
        }
    }
    if (!sTransport.empty()) {
        setenv("PXINTF_CALLB_CONN_TYPE", sTransport.c_str(), 1);
    }
    const char* pszType = std::getenv("PXINTF_CALLB_CONN_TYPE");
    std::string sType = pszType ? pszType : "";
    if (sType != "socket" && sType != "udp") {
        std::string sDir = pipeDirectory();
        if (!isDirectory(sDir)) {
            std::fprintf(stderr,
                         "kvnet sink: the pipe directory %s does not exist (create it, or set "
                         "KVNET_PIPE_DIR to another directory)\n",
                         sDir.c_str());
            return 1;
        }
    }

    // Ctrl-C and SIGTERM are taken by the main thread only: blocked before the sink thread
    // starts, which inherits the mask, and read from a signalfd below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int nSignalFd = signalfd(-1, &signals, SFD_CLOEXEC);
    int nDoneFd = eventfd(0, EFD_CLOEXEC);
    if (nSignalFd < 0 || nDoneFd < 0) {
        std::fprintf(stderr, "kvnet sink: cannot set up signal handling: %s\n",
                     std::strerror(errno));
        return 1;
    }

    int nExit = 0;
    try {
        KovaLibraryCallbackSink sink("kvnet");
        auto& registry = sink.getCallbackContainer();
        int nHandle = registry.getNewId();
        registry.add(new PrintingCallback(nHandle, nCount, nDoneFd));
        say("address %s\n", sink.getCallbackAddress().c_str());
        say("handle %d\n", nHandle);

        struct pollfd fds[2] = {{nSignalFd, POLLIN, 0}, {nDoneFd, POLLIN, 0}};
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(nTimeout);
        for (;;) {
            int nWait = -1;
            if (nTimeout > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                nWait = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            }
            int rc = poll(fds, 2, nWait);
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc == 0) {
                std::fprintf(stderr, "kvnet sink: time-out after %ld s\n", nTimeout);
                nExit = 1;
                break;
            }
            if (rc < 0 || (fds[0].revents & POLLIN) || (fds[1].revents & POLLIN)) {
                break;
            }
        }
    } catch (const KovaException& e) {
        std::fprintf(stderr, "kvnet sink: %s (%s %d)\n", e.getText().c_str(),
                     errnoName(e.getCode()).c_str(), e.getCode());
        nExit = 1;
    }
    ::close(nDoneFd);
    ::close(nSignalFd);
    return nExit;
}

// ---- notify --------------------------------------------------------------------------------

bool hasKnownType(const std::string& sAddress) {
    for (const char* pszType : {"pipe:", "socket:", "udp:", "ssl:"}) {
        if (sAddress.compare(0, std::strlen(pszType), pszType) == 0) {
            return true;
        }
    }
    return false;
}

// The notification message with the base content, as remoteNotify sends it over UDP.
bool sendDatagram(const std::string& sAddress, long nHandle, int nId) {
    KovaNet::KovaCallbackAddress address = KovaProxyDependent::parseCallbackAddress(sAddress);
    if (address.m_bTooShort) {
        throw std::out_of_range("no endpoint after the type");
    }
    if (!address.m_bPortValid) {
        throw KovaException("the port of " + sAddress + " is not a number from 1 to 65535.",
                            EINVAL);
    }
    KovaNet::KovaUDPSocketConnection datagram(address.m_sHost, address.m_nPort, false);
    // A notification never goes to a broadcast or multicast address.
    datagram.setBroadcast(false);
    datagram.transfer(nHandle);
    datagram.transfer(static_cast<long>(nId));
    return datagram.transmit();
}

int runNotify(const std::vector<std::string>& args) {
    if (!args.empty() && isHelp(args[0])) {
        say("usage: kvnet notify ADDRESS HANDLE [ID...]\n"
            "Sends one notification per ID (default 0) to the callback HANDLE at ADDRESS,\n"
            "for example pipe:pxintf1a2b, socket:127.0.0.1:5023 or udp:127.0.0.1:5023.\n");
        return 0;
    }
    if (args.size() < 2) {
        return usageError("notify: needs an ADDRESS and a HANDLE");
    }
    const std::string& sAddress = args[0];
    if (!hasKnownType(sAddress)) {
        std::fprintf(stderr,
                     "kvnet notify: '%s' is not a callback address (pipe:, socket:, udp: or "
                     "ssl: followed by the endpoint)\n",
                     sAddress.c_str());
        return 1;
    }
    long nHandle = 0;
    if (!parseInt(args[1].c_str(), -2147483648L, 4294967295L, nHandle)) {
        return usageError("notify: HANDLE must be a number");
    }
    std::vector<long> ids;
    for (std::size_t i = 2; i < args.size(); ++i) {
        long nId = 0;
        if (!parseInt(args[i].c_str(), -2147483648L, 2147483647L, nId)) {
            return usageError("notify: ID '%s' is not a number", args[i].c_str());
        }
        ids.push_back(nId);
    }
    if (ids.empty()) {
        ids.push_back(0);
    }
    bool bUdp = sAddress.compare(0, 4, "udp:") == 0;
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, nHandle));
    for (long nId : ids) {
        try {
            if (bUdp) {
                // remoteNotify does not report whether a datagram went out; send the same
                // message here so that a failed send is not reported as sent.
                if (!sendDatagram(sAddress, nHandle, static_cast<int>(nId))) {
                    std::fprintf(stderr,
                                 "kvnet notify: the datagram to %s could not be sent (-v shows "
                                 "why)\n",
                                 sAddress.c_str());
                    return 1;
                }
            } else {
                spProxy->remoteNotify(KovaSupport::KovaNotification(static_cast<int>(nId)));
            }
        } catch (const KovaException& e) {
            std::fprintf(stderr, "kvnet notify: %s (%s %d)\n", e.getText().c_str(),
                         errnoName(e.getCode()).c_str(), e.getCode());
            return 1;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvnet notify: '%s' is not a complete callback address (%s)\n",
                         sAddress.c_str(), e.what());
            return 1;
        }
        if (bUdp) {
            say("sent id %ld to %s handle %ld (UDP: the datagram was sent; delivery is not "
                "confirmed)\n",
                nId, sAddress.c_str(), nHandle);
        } else {
            say("delivered id %ld to %s handle %ld\n", nId, sAddress.c_str(), nHandle);
        }
    }
    return 0;
}

// ---- demo ----------------------------------------------------------------------------------

// A child process running "kvnet sink", with its output read line by line.
class SinkChild {
public:
    SinkChild(const std::string& sSelf, const std::string& sTransport) : m_pid(-1), m_nFd(-1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            execl(sSelf.c_str(), sSelf.c_str(), "sink", "--transport", sTransport.c_str(),
                  "--count", "1", "--timeout", "10", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(fds[1]);
        m_nFd = fds[0];
    }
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
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
        for (;;) {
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
        m_pid = -1;
        if (pid <= 0 || waitpid(pid, &nStatus, 0) != pid) {
            return -1;
        }
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

private:
    pid_t m_pid;
    int m_nFd;
    std::string m_sPending;
};

std::string wireBytes(long nHandle, int nId) {
    KovaNet::KovaBufferConnection message;
    message.transfer(nHandle);
    message.transfer(static_cast<long>(nId));
    std::string s;
    const unsigned char* p = static_cast<const unsigned char*>(message.buf());
    for (int i = 0; i < message.size(); ++i) {
        char sz[4];
        std::snprintf(sz, sizeof sz, i ? " %02x" : "%02x", p[i]);
        s += sz;
    }
    return s;
}

// The sinks have ended by now; their socket files are all that is left in the directory.
void removeDirectory(const std::string& sDir) {
    if (DIR* pDir = opendir(sDir.c_str())) {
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

bool demoTransport(const std::string& sSelf, const std::string& sTransport, int nId) {
    say("-- %s\n", sTransport.c_str());
    SinkChild child(sSelf, sTransport);
    std::string sLine;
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
    int nExit = child.finish();
    bool bOk = sLine.find(szExpect) != std::string::npos && nExit == 0;
    if (!bOk) {
        say("   FAILED: expected \"%s\" and exit code 0 (got %d)\n", szExpect, nExit);
    }
    return bOk;
}

int runDemo(const std::vector<std::string>& args) {
    if (!args.empty()) {
        if (isHelp(args[0])) {
            say("usage: kvnet demo\nSends one notification over each transport (pipe, socket, "
                "udp) to a sink in a child process and shows what travelled.\n");
            return 0;
        }
        return usageError("demo: takes no arguments");
    }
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

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int nVerbose = 0;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        if (args[i] == "-v") {
            ++nVerbose;
        } else if (args[i].size() > 2 && args[i][0] == '-' && args[i][1] == 'v' &&
                   args[i].find_first_not_of('v', 1) == std::string::npos) {
            nVerbose += static_cast<int>(args[i].size() - 1);
        } else {
            break;
        }
    }
    if (nVerbose > 0) {
        auto& log = KovaSupport::KovaLogging::getInstance();
        int nBase = log.isAccessAllowed() ? log.getLogLevel() : 0;
        log.setLogLevel(nBase + nVerbose);
        log.setAccessAllowed(true);
    }
    if (i >= args.size()) {
        return usageError("no command given");
    }
    std::string sCommand = args[i];
    std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (isHelp(sCommand)) {
        say("%s", kUsage);
        return 0;
    }
    if (sCommand == "sink") {
        return runSink(rest);
    }
    if (sCommand == "notify") {
        return runNotify(rest);
    }
    if (sCommand == "demo") {
        return runDemo(rest);
    }
    return usageError("unknown command '%s'", sCommand.c_str());
}
