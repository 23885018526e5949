// kvnet sink: a callback sink with one callback that reports every message it takes or drops.
#include "format.hpp"
#include "hints.hpp"
#include "kvnet.hpp"
#include "options.hpp"

#include "KovaCallbackContainer.hpp"
#include "KovaCriticalSection.hpp"
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeServer.hpp"
#include "KovaSinkObserver.hpp"
#include "KovaSinkOptions.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using KovaNet::KovaConnection;
using KovaNet::KovaLibraryCallbackSink;
using KovaNet::KovaNotificationCallback;
using KovaNet::KovaSinkDropReason;
using KovaNet::KovaSinkMessage;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;

namespace kvtool {

std::string pipeDirectory() {
    return KovaNet::KovaPipeServer::getFullPipeName("");
}

bool isDirectory(const std::string& sPath) {
    struct stat st;
    return ::stat(sPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Where a TCP or UDP sink without a fixed port starts looking.
constexpr int kFirstSinkPort = 5023;

struct SinkOptions {
    std::string sTransport;
    std::string sName;
    long nPort = -1;
    std::string sBind;
    long nCount = 0;
    long nTimeout = 0;
    long nStatsEvery = 0;
    bool bJson = false;
    bool bHex = false;
};

// The id of the base content: exactly one typed long, whose last four bytes are zero; read
// as receiveLong reads it, unsigned.
bool baseContentId(const std::string& sBytes, uint32_t& nId) {
    if (sBytes.size() != 8 || sBytes.compare(4, 4, std::string(4, '\0')) != 0) {
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sBytes.data());
    nId = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    return true;
}

// Prints what the sink's observer reports: each message taken, as it is about to reach the
// callback, and each message dropped. Runs on the sink thread.
class SinkReporter : public KovaNet::KovaSinkObserver {
public:
    SinkReporter(const SinkOptions& options, long nCount, int nDoneFd)
        : m_options(options), m_nCount(nCount), m_nDoneFd(nDoneFd) {}

    void setAddress(const std::string& sAddress) { m_sAddress = sAddress; }

    void messageTaken(const KovaSinkMessage& message) override {
        m_bTaken = true;
        writeLine(stdout, describe(message, nullptr));
    }

    void messageDropped(const KovaSinkMessage& message, KovaSinkDropReason eReason) override {
        writeLine(stdout, describe(message, &eReason));
    }

    // True once for each message that the observer has shown (messageTaken), false for one
    // that a sink without an observer handed straight to the callback.
    bool takeShown() { return m_bTaken.exchange(false); }

    // A message that no observer showed: what the callback read of it, handle and id.
    void showUnobserved(uint32_t nHandle, bool bHasId, uint32_t nId) {
        writeLine(stdout, describeUnobserved(nHandle, bHasId, nId));
    }

    // The callback ran for a message; ends the sink after --count of them.
    void delivered() {
        if (m_nCount > 0 && ++m_nSeen == m_nCount) {
            uint64_t one = 1;
            if (::write(m_nDoneFd, &one, sizeof one) < 0) {
                // The main thread also ends at its time-out; nothing more to do here.
            }
        }
    }

private:
    std::string transportOf(const std::string& sAddress) const {
        return sAddress.substr(0, sAddress.find(':'));
    }

    std::string describe(const KovaSinkMessage& message, const KovaSinkDropReason* pReason) {
        std::string sAddress = message.sAddress.empty() ? m_sAddress : message.sAddress;
        std::string sTransport =
            message.sTransport.empty() ? transportOf(sAddress) : message.sTransport;
        uint32_t nId = 0;
        bool bHasId = baseContentId(message.sBytes, nId);
        std::string s;
        if (m_options.bJson) {
            s = "{\"time\":" + jsonString(timestamp(true)) +
                ",\"transport\":" + jsonString(sTransport) +
                ",\"address\":" + jsonString(sAddress) + ",\"peer\":" + jsonPeer(message);
            if (pReason) {
                s += ",\"dropped\":" + jsonString(KovaNet::toString(*pReason));
            }
            if (message.bHasHandle) {
                s += ",\"handle\":" + std::to_string(message.nHandle);
            }
            if (message.bFramed) {
                s += ",\"framed\":true";
            }
            s += ",\"bytes\":" + jsonString(toHex(message.sBytes, false));
            if (bHasId) {
                s += ",\"id\":" + std::to_string(nId);
            }
            return s + "}";
        }
        s = timestamp(false) + " " + sAddress + " from " +
            (message.sPeer.empty() ? std::string("unknown peer") : message.sPeer);
        if (pReason) {
            s += std::string(" DROPPED (") + KovaNet::toString(*pReason) + ")";
        }
        if (message.bHasHandle) {
            s += " handle=" + std::to_string(message.nHandle);
        }
        if (bHasId) {
            s += " id=" + std::to_string(nId);
        }
        if (m_options.bHex) {
            s += " bytes=" + toHex(message.sBytes, true);
        } else if (!bHasId) {
            s += " content=" + std::to_string(message.sBytes.size()) + " bytes";
        }
        return s;
    }

    static std::string jsonPeer(const KovaSinkMessage& message) {
        if (message.nPeerUid >= 0 || message.nPeerPid >= 0) {
            return "{\"uid\":" + std::to_string(message.nPeerUid) +
                   ",\"pid\":" + std::to_string(message.nPeerPid) + "}";
        }
        if (!message.sPeerAddress.empty()) {
            return "{\"address\":" + jsonString(message.sPeerAddress) +
                   ",\"port\":" + std::to_string(message.nPeerPort) + "}";
        }
        return "null";
    }

    std::string describeUnobserved(uint32_t nHandle, bool bHasId, uint32_t nId) {
        std::string s;
        if (m_options.bJson) {
            s = "{\"time\":" + jsonString(timestamp(true)) +
                ",\"transport\":" + jsonString(transportOf(m_sAddress)) +
                ",\"address\":" + jsonString(m_sAddress) + ",\"handle\":" + std::to_string(nHandle);
            if (bHasId) {
                s += ",\"id\":" + std::to_string(nId);
            }
            return s + "}";
        }
        s = timestamp(false) + " " + m_sAddress + " handle=" + std::to_string(nHandle);
        return s + (bHasId ? " id=" + std::to_string(nId) : std::string(" id unreadable"));
    }

    const SinkOptions& m_options;
    std::string m_sAddress;
    long m_nCount;
    int m_nDoneFd;
    long m_nSeen = 0;
    std::atomic<bool> m_bTaken{false};
};

// The sink's one callback: hands each notification to the reporter.
class ReportingCallback : public KovaNotificationCallback {
public:
    ReportingCallback(int nId, SinkReporter& reporter)
        : KovaNotificationCallback(nId), m_reporter(reporter) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        if (!m_reporter.takeShown()) {
            bool bHasId = false;
            uint32_t nId = 0;
            try {
                nId = static_cast<uint32_t>(spConnection->receiveLong());
                bHasId = true;
            } catch (const KovaException&) {
                // Content that ends within eight bytes: shown without an id.
            }
            m_reporter.showUnobserved(static_cast<uint32_t>(getId()), bHasId, nId);
        }
        m_reporter.delivered();
    }

private:
    SinkReporter& m_reporter;
};

} // namespace

int runSink(const std::vector<std::string>& args) {
    SinkOptions opts;
    auto positive = [](long& nTarget, long nMax, const char* pszError) {
        return [&nTarget, nMax, pszError](const std::string& s) {
            return parseInt(s, 1, nMax, nTarget) ? std::string() : std::string(pszError);
        };
    };
    const std::vector<Option> options = {
        {"--transport", "pipe|socket|udp",
         [&](const std::string& s) {
             opts.sTransport = s;
             return s == "pipe" || s == "socket" || s == "udp" ? std::string()
                                                               : "unknown transport '" + s + "'";
         }},
        {"--name", "NAME",
         [&](const std::string& s) {
             opts.sName = s;
             return s.empty() ? std::string("--name needs a pipe name") : std::string();
         }},
        {"--port", "PORT",
         [&](const std::string& s) {
             return parseInt(s, 0, 65535, opts.nPort) ? std::string()
                                                      : "--port needs a port from 0 to 65535";
         }},
        {"--bind", "ADDRESS",
         [&](const std::string& s) {
             opts.sBind = s;
             return std::string();
         }},
        {"--count", "N", positive(opts.nCount, 1000000000L, "--count needs a positive number")},
        {"--timeout", "SECONDS",
         positive(opts.nTimeout, 86400L * 365, "--timeout needs a positive number of seconds")},
        {"--stats", "SECONDS",
         positive(opts.nStatsEvery, 86400L * 365, "--stats needs a positive number of seconds")},
        {"--json", nullptr,
         [&](const std::string&) {
             opts.bJson = true;
             return std::string();
         }},
        {"--hex", nullptr,
         [&](const std::string&) {
             opts.bHex = true;
             return std::string();
         }},
    };
    std::vector<std::string> positional;
    if (int nStatus = parseCommand("sink", kSinkUsage, args, options, positional); nStatus >= 0) {
        return nStatus;
    }
    if (!positional.empty()) {
        return usageError("sink: unexpected argument '%s'", positional[0].c_str());
    }
    bool bNetworkOption = opts.nPort >= 0 || !opts.sBind.empty();
    if (!opts.sName.empty() &&
        (bNetworkOption || opts.sTransport == "socket" || opts.sTransport == "udp")) {
        return usageError("sink: --name is for a pipe sink, --port and --bind for socket and udp");
    }
    if (bNetworkOption && opts.sTransport.empty()) {
        opts.sTransport = "socket";
    }
    if (bNetworkOption && opts.sTransport == "pipe") {
        return usageError("sink: --port and --bind are for socket and udp sinks");
    }
    if (!opts.sName.empty()) {
        opts.sTransport = "pipe";
    }
    applyVerbosity();
    if (!opts.sTransport.empty()) {
        setenv("PXINTF_CALLB_CONN_TYPE", opts.sTransport.c_str(), 1);
    }
    const char* pszType = std::getenv("PXINTF_CALLB_CONN_TYPE");
    std::string sType = pszType ? pszType : "";
    if (sType != "socket" && sType != "udp") {
        std::string sDir = pipeDirectory();
        std::string sProblem = pipeDirectoryProblem(sDir);
        if (!sProblem.empty()) {
            std::fprintf(stderr,
                         "kvnet sink: %s; %s (create it, not writable by others, or set "
                         "KVNET_PIPE_DIR to another directory)\n",
                         sProblem.c_str(), pipeDirectorySource().c_str());
            return 1;
        }
        std::string sRelative = relativePipeDirectoryNotice();
        if (!sRelative.empty() && !isQuiet()) {
            std::fprintf(stderr, "kvnet sink: %s\n", sRelative.c_str());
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
        if (nSignalFd >= 0) {
            ::close(nSignalFd);
        }
        if (nDoneFd >= 0) {
            ::close(nDoneFd);
        }
        return 1;
    }

    int nExit = 0;
    // The plain statistics are informational (standard error); JSON consumers always get them.
    bool bFinalStats = opts.bJson || opts.nStatsEvery > 0 || !isQuiet();
    // Declared before the sink, so that it outlives the sink that reports to it: messages the
    // sink drops while it closes are still shown.
    SinkReporter reporter(opts, opts.nCount, nDoneFd);
    try {
        KovaNet::KovaSinkOptions sinkOptions;
        sinkOptions.setTransport(sType == "socket" || sType == "udp" ? sType : "pipe");
        if (!opts.sName.empty()) {
            sinkOptions.setPipeName(opts.sName);
        }
        if (opts.nPort >= 0) {
            sinkOptions.setPort(static_cast<int>(opts.nPort));
        }
        if (!opts.sBind.empty()) {
            sinkOptions.setBindAddress(opts.sBind);
        }
        bool bOptions = !opts.sName.empty() || opts.nPort >= 0 || !opts.sBind.empty();
        std::unique_ptr<KovaLibraryCallbackSink> pSink(
            bOptions ? new KovaLibraryCallbackSink("kvnet", sinkOptions)
                     : new KovaLibraryCallbackSink("kvnet"));
        KovaLibraryCallbackSink& sink = *pSink;
        bool bNetwork = sType == "socket" || sType == "udp";
        // Said whether or not stderr is a terminal (only -q keeps it back): the address printed
        // next is not the one an operator may expect.
        if (bNetwork && opts.nPort < 0 && sink.getCallbackPort() != kFirstSinkPort && !isQuiet()) {
            std::fprintf(stderr, "kvnet sink: port %d was taken; the sink listens on port %d\n",
                         kFirstSinkPort, sink.getCallbackPort());
        }
        reporter.setAddress(sink.getCallbackAddress());
        sink.setObserver(&reporter);
        auto& registry = sink.getCallbackContainer();
        int nHandle = registry.getNewId();
        registry.add(new ReportingCallback(nHandle, reporter));
        std::string sAddress = sink.getCallbackAddress();
        if (opts.bJson) {
            // Every line of --json is one object, this one included.
            writeLine(stdout,
                      "{\"time\":" + jsonString(timestamp(true)) +
                          ",\"sink\":{\"address\":" + jsonString(sAddress) +
                          ",\"transport\":" + jsonString(sAddress.substr(0, sAddress.find(':'))) +
                          ",\"handle\":" + std::to_string(nHandle) + "}}");
        } else {
            say("address %s\n", sAddress.c_str());
            say("handle %d\n", nHandle);
        }

        struct pollfd fds[2] = {{nSignalFd, POLLIN, 0}, {nDoneFd, POLLIN, 0}};
        auto now = std::chrono::steady_clock::now();
        auto deadline = now + std::chrono::seconds(opts.nTimeout);
        auto nextStats = now + std::chrono::seconds(opts.nStatsEvery);
        for (;;) {
            // The nearest of the time-out and the next statistics; -1 when neither is set.
            long long nWait = -1;
            now = std::chrono::steady_clock::now();
            auto msUntil = [&](std::chrono::steady_clock::time_point t) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
                return ms > 0 ? static_cast<long long>(ms) : 0LL;
            };
            if (opts.nTimeout > 0) {
                nWait = msUntil(deadline);
            }
            if (opts.nStatsEvery > 0 && (nWait < 0 || msUntil(nextStats) < nWait)) {
                nWait = msUntil(nextStats);
            }
            int rc = poll(fds, 2, static_cast<int>(nWait));
            if (rc < 0 && errno == EINTR) {
                continue;
            }
            if (rc < 0 || (fds[0].revents & POLLIN) || (fds[1].revents & POLLIN)) {
                break;
            }
            now = std::chrono::steady_clock::now();
            if (opts.nTimeout > 0 && now >= deadline) {
                std::fprintf(stderr, "kvnet sink: time-out after %ld s\n", opts.nTimeout);
                nExit = 1;
                break;
            }
            if (opts.nStatsEvery > 0 && now >= nextStats) {
                printStatistics(sink.getStatistics(), opts.bJson);
                nextStats += std::chrono::seconds(opts.nStatsEvery);
            }
        }
        if (bFinalStats) {
            // A delivery is counted before the sink lets go of the registry lock, so once the
            // lock is ours the last callback that ended the run is in the figures.
            KovaSupport::KovaCriticalSection lock(registry.mutex(), true);
            printStatistics(sink.getStatistics(), opts.bJson);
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

} // namespace kvtool
