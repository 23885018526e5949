#include "KovaLibraryCallbackSink.hpp"

#include "KovaCriticalSection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "KovaResolver.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSocketConnection.hpp"
#include "KovaUDPServerSocket.hpp"
#include "SinkDispatch.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

constexpr short kFirstCallbackPort = 5023;
constexpr short kLastCallbackPort = 32767;
constexpr unsigned int kUdpBufferSize = 16777215;
constexpr int kDefaultReceiveTimeoutMs = 10000;
// Pause before the next wait after a failed one, so a persistent failure cannot spin a core.
constexpr auto kRetryPause = std::chrono::milliseconds(100);

// Pipe sinks alive in this process, by sequence number: the first keeps the plain name, later
// ones get a suffix so that they never take over a live sink's socket file.
std::mutex g_pipeNamesMutex;
std::set<unsigned int> g_pipeNamesInUse;

unsigned int claimPipeSequence() {
    std::lock_guard<std::mutex> guard(g_pipeNamesMutex);
    unsigned int n = 0;
    while (g_pipeNamesInUse.count(n)) {
        ++n;
    }
    g_pipeNamesInUse.insert(n);
    return n;
}

void releasePipeSequence(unsigned int n) {
    std::lock_guard<std::mutex> guard(g_pipeNamesMutex);
    g_pipeNamesInUse.erase(n);
}

} // namespace

namespace {

// The sink's servers: set up explicitly on the sink thread before it serves, and never set up
// again once the sink is closing, so that the destructor's close is final.
class SinkServerGuard {
public:
    explicit SinkServerGuard(const std::atomic<bool>& bClosing) : m_bClosing(bClosing) {}
    bool closing() const { return m_bClosing.load(); }

private:
    const std::atomic<bool>& m_bClosing;
};

class SinkPipeServer : public KovaPipeServer, private SinkServerGuard {
public:
    SinkPipeServer(const KovaString& sName, const std::atomic<bool>& bClosing)
        : KovaPipeServer(sName), SinkServerGuard(bClosing) {}

protected:
    void init() override {
        if (!closing()) {
            KovaPipeServer::init();
        }
    }
};

class SinkServerSocket : public KovaServerSocket, private SinkServerGuard {
public:
    SinkServerSocket(int nPort, const KovaString& sBindAddress, const std::atomic<bool>& bClosing)
        : KovaServerSocket(nPort, SOMAXCONN, sBindAddress), SinkServerGuard(bClosing) {}
    void open() { KovaServerSocket::init(); }

protected:
    void init() override {
        if (!closing()) {
            KovaServerSocket::init();
        }
    }
};

class SinkUDPServerSocket : public KovaUDPServerSocket, private SinkServerGuard {
public:
    SinkUDPServerSocket(int nPort, const KovaString& sBindAddress,
                        const std::atomic<bool>& bClosing)
        : KovaUDPServerSocket(nPort, sBindAddress, kUdpBufferSize), SinkServerGuard(bClosing) {}
    void open() { KovaUDPServerSocket::init(); }

protected:
    void init() override {
        if (!closing()) {
            KovaUDPServerSocket::init();
        }
    }
};

// The descriptor of a stream connection, or -1 (a datagram's buffer connection has none).
int streamDescriptor(KovaConnection* pConnection) {
    void* pCell = nullptr;
    if (auto* pSocket = dynamic_cast<KovaSocketConnection*>(pConnection)) {
        pCell = pSocket->getSocket();
    } else if (auto* pPipe = dynamic_cast<KovaPipeConnection*>(pConnection)) {
        pCell = pPipe->getPipeHandle();
    }
    return pCell ? *static_cast<int*>(pCell) : -1;
}

} // namespace

struct KovaLibraryCallbackSink::State {
    std::mutex mutex;
    std::condition_variable cond;
    bool bReady = false;
    bool bFailed = false;
    KovaException failure{KovaString(), 0};
    std::atomic<bool> bClosing{false};
    // The descriptor of the notification being read (-1: none, or a datagram), so that the
    // destructor can end a stalled one. Callbacks do not close their connection; the sink
    // releases it after the callback has returned.
    int nCurrentDescriptor = -1;
    std::thread::id sinkThread;
    // The callback address once the server is set up; it does not change after that.
    KovaString sAddress;
    std::atomic<int> nReceiveTimeoutMs{kDefaultReceiveTimeoutMs};
    bool bHasPipeSequence = false;
    unsigned int nPipeSequence = 0;
};

KovaLibraryCallbackSink::KovaLibraryCallbackSink(const KovaString& sModuleName)
    : KovaThread(sModuleName), m_bThreadStarted(false), m_nCallbackServerPort(kFirstCallbackPort),
      m_pState(new State) {
    KOVA_LOG(9) << "KovaLibraryCallbackSink::KovaLibraryCallbackSink: moduleName="
                << "|" << sModuleName << "|" << endrecord;
    start();
    waitForServerPort();
}

KovaLibraryCallbackSink::~KovaLibraryCallbackSink() {
    bool bOnSinkThread = false;
    {
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        m_pState->bClosing.store(true);
        bOnSinkThread = m_pState->sinkThread == std::this_thread::get_id();
        // A notifier that stalls in the middle of its message must not hold the destructor.
        if (m_pState->nCurrentDescriptor >= 0) {
            ::shutdown(m_pState->nCurrentDescriptor, SHUT_RDWR);
        }
    }
    m_pState->cond.notify_all();
    if (m_spCallbackServer) {
        KOVA_LOG(9) << "KovaLibraryCallbackSink::~KovaLibraryCallbackSink: closing socket"
                    << endrecord;
        m_spCallbackServer->close();
        // The servers never set themselves up again once closing is set, but a wait may have
        // begun just before; each further close releases it. A sink destroyed by its own
        // callback cannot wait for its own thread.
        if (!bOnSinkThread) {
            while (!wait(100)) {
                m_spCallbackServer->close();
            }
        }
    }
    join();
    if (m_pState->bHasPipeSequence) {
        releasePipeSequence(m_pState->nPipeSequence);
    }
}

KovaCallbackContainer& KovaLibraryCallbackSink::getCallbackContainer() {
    return m_callbackContainer;
}

KovaString KovaLibraryCallbackSink::getCallbackAddress() {
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    return m_sCallbackName;
}

short KovaLibraryCallbackSink::getCallbackSocket() const {
    return m_nCallbackServerPort;
}

void KovaLibraryCallbackSink::setObserver(KovaSinkObserver*) {
    // Not yet reported: the event loop takes the observer.
}

KovaSinkStatistics KovaLibraryCallbackSink::getStatistics() const {
    return KovaSinkStatistics();
}

void KovaLibraryCallbackSink::setReceiveTimeout(int nMilliseconds) {
    m_pState->nReceiveTimeoutMs.store(nMilliseconds);
}

void KovaLibraryCallbackSink::waitForServerPort() {
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    m_pState->cond.wait(lock, [this] { return m_pState->bReady || m_pState->bFailed; });
    if (m_pState->bFailed) {
        KovaException failure = m_pState->failure;
        lock.unlock();
        join();
        if (m_pState->bHasPipeSequence) {
            releasePipeSequence(m_pState->nPipeSequence);
            m_pState->bHasPipeSequence = false;
        }
        throw failure;
    }
}

void KovaLibraryCallbackSink::getMyIpAddr() {
    // "localhost", then its official name; the first address of that is this host's.
    detail::ResolvedHost localHost;
    detail::ResolvedHost host;
    int nError = 0;
    if (!detail::resolveHostName("localhost", localHost, nError) ||
        !detail::resolveHostName(localHost.sOfficialName.c_str(), host, nError) ||
        host.addresses.empty()) {
        return;
    }
    m_sIpAddr = detail::dottedAddress(host.addresses.front());
    KOVA_LOG(9) << "KovaLibraryCallbackSink::getMyIpAddr: address is "
                << "'" << m_sIpAddr << "'" << endrecord;
}

namespace {

KovaString formatPipeName(unsigned int nSequence) {
    char szName[64];
    if (nSequence == 0) {
        std::snprintf(szName, sizeof szName, "pxintf%x", static_cast<unsigned int>(getpid()));
    } else {
        std::snprintf(szName, sizeof szName, "pxintf%x_%u", static_cast<unsigned int>(getpid()),
                      nSequence);
    }
    return szName;
}

KovaString formatNetworkAddress(const KovaString& sType, const KovaString& sIpAddr, short nPort) {
    char szPort[16];
    std::snprintf(szPort, sizeof szPort, "%d", static_cast<int>(nPort));
    return sType + ":" + sIpAddr + ":" + szPort;
}

} // namespace

void KovaLibraryCallbackSink::createPipeServer(const char* pszRecord) {
    m_pState->nPipeSequence = claimPipeSequence();
    m_pState->bHasPipeSequence = true;
    KovaString sPipeName = formatPipeName(m_pState->nPipeSequence);
    KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: " << pszRecord << " '"
                << sPipeName << "'" << endrecord;
    m_spCallbackServer = new SinkPipeServer(sPipeName, m_pState->bClosing);
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_sCallbackName = m_sCallbackType + ":" + sPipeName;
}

void KovaLibraryCallbackSink::createNetworkServer() {
    bool bUdp = m_sCallbackType == "udp";
    KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: creating "
                << (bUdp ? "udp" : "tcp") << " server on socket " << m_nCallbackServerPort
                << endrecord;
    getMyIpAddr();
    if (bUdp) {
        m_spCallbackServer =
            new SinkUDPServerSocket(m_nCallbackServerPort, m_sIpAddr, m_pState->bClosing);
    } else {
        m_spCallbackServer =
            new SinkServerSocket(m_nCallbackServerPort, m_sIpAddr, m_pState->bClosing);
    }
    std::lock_guard<std::mutex> guard(m_pState->mutex);
    m_sCallbackName = formatNetworkAddress(m_sCallbackType, m_sIpAddr, m_nCallbackServerPort);
}

void KovaLibraryCallbackSink::establishDefaultCallbackServer() {
    m_sCallbackType = "pipe";
    createPipeServer("creating default (pipe) server");
}

void KovaLibraryCallbackSink::establishCallbackServer() {
    const char* pszType = std::getenv("PXINTF_CALLB_CONN_TYPE");
    if (!pszType) {
        establishDefaultCallbackServer();
    } else {
        m_sCallbackType = pszType;
        if (m_sCallbackType == "udp" || m_sCallbackType == "socket") {
            createNetworkServer();
        } else if (m_sCallbackType == "pipe") {
            createPipeServer("creating pipe server");
        } else {
            KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: unknown callback "
                           "server type, creating default"
                        << endrecord;
            establishDefaultCallbackServer();
        }
    }
    // Set last, once the server object and the callback address exist.
    m_bThreadStarted.store(true, std::memory_order_release);
}

bool KovaLibraryCallbackSink::tryNextPort() {
    if (m_sCallbackType != "udp" && m_sCallbackType != "socket") {
        return false;
    }
    if (m_nCallbackServerPort >= kLastCallbackPort) {
        return false;
    }
    ++m_nCallbackServerPort;
    if (auto* pServer = dynamic_cast<KovaServerSocket*>(m_spCallbackServer.get())) {
        pServer->setPort(m_nCallbackServerPort);
    }
    {
        std::lock_guard<std::mutex> guard(m_pState->mutex);
        m_sCallbackName = formatNetworkAddress(m_sCallbackType, m_sIpAddr, m_nCallbackServerPort);
    }
    KOVA_LOG(9) << "KovaLibraryCallbackSink::tryNextPort: retrying " << m_sCallbackType
                << " server on socket " << m_nCallbackServerPort << endrecord;
    return true;
}

int KovaLibraryCallbackSink::run() {
    KOVA_LOG(9) << "KovaLibraryCallbackSink::run: enter" << endrecord;
    State& state = *m_pState;
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.sinkThread = std::this_thread::get_id();
    }
    // The process's signals belong to the application's threads, not to this one.
    sigset_t signals;
    sigfillset(&signals);
    for (int nSignal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
        sigdelset(&signals, nSignal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto fail = [&state](const KovaException& e) {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.failure = e;
        state.bFailed = true;
        state.cond.notify_all();
    };

    // Set the server up completely before the constructor returns: create it, then bind a
    // TCP or UDP server, one port up for each address already in use.
    try {
        establishCallbackServer();
        for (;;) {
            try {
                if (auto* pTcp = dynamic_cast<SinkServerSocket*>(m_spCallbackServer.get())) {
                    pTcp->open();
                } else if (auto* pUdp =
                               dynamic_cast<SinkUDPServerSocket*>(m_spCallbackServer.get())) {
                    pUdp->open();
                }
                break;
            } catch (const KovaException& e) {
                if (e.getCode() != EADDRINUSE || !tryNextPort()) {
                    throw;
                }
                KOVA_LOG(9) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                            << " trying next port=" << m_nCallbackServerPort << endrecord;
            }
        }
    } catch (const KovaException& e) {
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                    << " cannot establish connection, exiting" << endrecord;
        fail(e);
        return e.getCode();
    } catch (const std::exception& e) {
        fail(KovaException(KovaString("KovaLibraryCallbackSink::run: ") + e.what(), 0));
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.sAddress = m_sCallbackName;
        state.bReady = true;
        state.cond.notify_all();
    }

    int rc = 0;
    int nQuietEnds = 0;
    while (!state.bClosing.load()) {
        const KovaString& sAddress = state.sAddress;
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: waiting for data : " << sAddress << endrecord;
        KovaSmartPointer<KovaConnection> spConnection;
        try {
            spConnection = m_spCallbackServer->waitForClient(false);
        } catch (const KovaException& e) {
            if (state.bClosing.load()) {
                break;
            }
            KOVA_LOG(1) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                        << " while waiting: " << e.getText() << endrecord;
            rc = e.getCode();
            pause();
            continue;
        }
        if (!spConnection) {
            if (state.bClosing.load()) {
                KOVA_LOG(9) << "KovaLibraryCallbackSink::run: NULL returned from waitForClient : "
                            << sAddress << ", exiting" << endrecord;
                break;
            }
            // An empty datagram or an interrupted wait: nothing to dispatch. Several in a row
            // without a client in between get a pause, so a persistent cause cannot spin.
            if (++nQuietEnds >= 3) {
                pause();
            }
            continue;
        }
        nQuietEnds = 0;
        dispatch(spConnection, rc);
    }
    KOVA_LOG(9) << "KovaLibraryCallbackSink::run: exiting rc=" << rc << endrecord;
    return rc;
}

void KovaLibraryCallbackSink::pause() {
    std::unique_lock<std::mutex> lock(m_pState->mutex);
    m_pState->cond.wait_for(lock, kRetryPause, [this] { return m_pState->bClosing.load(); });
}

int detail::dispatchNotification(KovaCallbackContainer& container,
                                 KovaSmartPointer<KovaConnection>& spConnection,
                                 const KovaString& sAddress) {
    int nCode = 0;
    try {
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: received data : " << sAddress << endrecord;
        long hCallback = spConnection->receiveLong();
        KOVA_LOG(9) << "KovaLibraryCallbackSink::run: hCallback=" << hCallback << endrecord;
        KovaSmartPointer<KovaNotificationCallback> spCallback;
        KovaSupport::KovaCriticalSection lock(container.mutex(), true);
        spCallback = container.lookup(static_cast<int>(hCallback));
        if (!spCallback) {
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: unable to find callback... ignoring "
                           "notification"
                        << endrecord;
        } else {
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: found callback... invoking" << endrecord;
            spCallback->callback(spConnection);
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: callback returned" << endrecord;
        }
    } catch (const KovaException& e) {
        // One notifier's fault ends only its own notification.
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                    << " notification dropped: " << e.getText() << endrecord;
        nCode = e.getCode();
    } catch (const std::exception& e) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: callback failed, notification dropped: "
                    << e.what() << endrecord;
    } catch (...) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::run: callback failed, notification dropped"
                    << endrecord;
    }
    return nCode;
}

void KovaLibraryCallbackSink::dispatch(KovaSmartPointer<KovaConnection>& spConnection, int& rc) {
    State& state = *m_pState;
    int fd = streamDescriptor(spConnection);
    if (fd >= 0) {
        // An idle deadline for every read of this notification.
        int nTimeout = state.nReceiveTimeoutMs.load();
        struct timeval tv;
        tv.tv_sec = nTimeout / 1000;
        tv.tv_usec = (nTimeout % 1000) * 1000;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    {
        std::lock_guard<std::mutex> guard(state.mutex);
        state.nCurrentDescriptor = fd;
        if (state.bClosing.load() && fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    int nCode = detail::dispatchNotification(m_callbackContainer, spConnection, state.sAddress);
    if (nCode != 0) {
        rc = nCode;
    }
    std::lock_guard<std::mutex> guard(state.mutex);
    state.nCurrentDescriptor = -1;
}

} // namespace KovaNet
