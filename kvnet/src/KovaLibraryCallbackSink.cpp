#include "KovaLibraryCallbackSink.hpp"

#include "KovaCriticalSection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "platform/Resolver.hpp"
#include "sink/Dispatch.hpp"
#include "sink/Loop.hpp"
#include "sink/ServerAccess.hpp"
#include "sink/Servers.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

constexpr short kFirstCallbackPort = 5023;
constexpr short kLastCallbackPort = 32767;

} // namespace

namespace {

// What the sink thread needs until its loop has ended, shared by the sink and its thread: a
// callback may destroy its sink, and the loop, up the stack, still runs on this.
struct SinkCore {
    std::mutex mutex;
    std::condition_variable cond;
    bool bReady = false;
    bool bFailed = false;
    KovaException failure{KovaString(), 0};
    std::atomic<bool> bClosing{false};
    // Set by the destructor, which tells no observer of the end (requestStop() does).
    std::atomic<bool> bDestroying{false};
    std::thread::id sinkThread;
    // The callback address once the server is set up; it does not change after that.
    KovaString sAddress;
    // Ends the loop's wait when the sink closes.
    detail::Waker waker;
    detail::SinkLimits limits;
    detail::SinkShared shared;
    // The registry lock a running callback is under (sink thread only).
    detail::DispatchState dispatch;
    // The thread's own reference to the server, which lives until the loop has ended.
    KovaSmartPointer<KovaIPCServer> spServer;
    bool bServerClosed = false;
    bool bHasPipeSequence = false;
    unsigned int nPipeSequence = 0;

    // Closes the server and gives its pipe name back, once; from whichever side ends last.
    void closeServer() {
        KovaSmartPointer<KovaIPCServer> spClosing;
        bool bRelease = false;
        unsigned int nSequence = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (bServerClosed) {
                return;
            }
            bServerClosed = true;
            spClosing = spServer;
            bRelease = bHasPipeSequence;
            nSequence = nPipeSequence;
            bHasPipeSequence = false;
        }
        if (spClosing) {
            spClosing->close();
        }
        if (bRelease) {
            detail::releasePipeSequence(nSequence);
        }
    }
};

} // namespace

struct KovaLibraryCallbackSink::State {
    std::shared_ptr<SinkCore> pCore = std::make_shared<SinkCore>();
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
    SinkCore& core = *m_pState->pCore;
    bool bOnSinkThread = false;
    {
        std::lock_guard<std::mutex> guard(core.mutex);
        core.bDestroying.store(true);
        core.bClosing.store(true);
        bOnSinkThread = core.sinkThread == std::this_thread::get_id();
    }
    core.cond.notify_all();
    if (m_spCallbackServer) {
        KOVA_LOG(9) << "KovaLibraryCallbackSink::~KovaLibraryCallbackSink: closing socket"
                    << endrecord;
    }
    // The loop lets a running callback finish, drops what it has not dispatched and ends.
    core.waker.wake();
    if (bOnSinkThread) {
        // Destroyed by one of its callbacks: the loop is up the stack and ends when the callback
        // returns, on the core it shares; the thread closes the server then. The registry, a
        // member, goes now, so the hold on its lock is given up here, not after the callback.
        core.shared.setObserver(nullptr);
        if (core.dispatch.pLock) {
            core.dispatch.pLock->unlock();
        }
        return;
    }
    join();
    core.closeServer();
}

void KovaLibraryCallbackSink::requestStop() {
    KovaThread::stop();
    SinkCore& core = *m_pState->pCore;
    core.bClosing.store(true);
    core.waker.wake();
}

KovaSinkState KovaLibraryCallbackSink::getState() const {
    return m_pState->pCore->shared.state();
}

KovaCallbackContainer& KovaLibraryCallbackSink::getCallbackContainer() {
    return m_callbackContainer;
}

KovaString KovaLibraryCallbackSink::getCallbackAddress() {
    std::lock_guard<std::mutex> guard(m_pState->pCore->mutex);
    return m_sCallbackName;
}

short KovaLibraryCallbackSink::getCallbackSocket() const {
    return m_nCallbackServerPort;
}

void KovaLibraryCallbackSink::setObserver(KovaSinkObserver* pObserver) {
    m_pState->pCore->shared.setObserver(pObserver);
}

KovaSinkStatistics KovaLibraryCallbackSink::getStatistics() const {
    return m_pState->pCore->shared.statistics();
}

uint64_t KovaLibraryCallbackSink::getEmptyConnections() const {
    return m_pState->pCore->shared.emptyConnections();
}

void KovaLibraryCallbackSink::setReceiveTimeout(int nMilliseconds) {
    m_pState->pCore->limits.nDeadlineMs.store(nMilliseconds);
}

void KovaLibraryCallbackSink::setSettleTime(int nMilliseconds) {
    if (nMilliseconds < 0) {
        throw KovaException("KovaLibraryCallbackSink::setSettleTime: the settle time is negative.",
                            EINVAL);
    }
    m_pState->pCore->limits.nSettleMs.store(nMilliseconds);
}

void KovaLibraryCallbackSink::setMaxMessageSize(std::size_t nBytes) {
    m_pState->pCore->limits.nMaxMessage.store(nBytes);
}

void KovaLibraryCallbackSink::setMaxIncompleteConnections(std::size_t nTotal,
                                                          std::size_t nPerPeer) {
    m_pState->pCore->limits.nMaxIncomplete.store(nTotal);
    m_pState->pCore->limits.nMaxIncompletePerPeer.store(nPerPeer);
}

void KovaLibraryCallbackSink::setMaxHeldBytes(std::size_t nBytes) {
    m_pState->pCore->limits.nMaxHeldBytes.store(nBytes);
}

void KovaLibraryCallbackSink::setIdleLimit(int nMilliseconds) {
    m_pState->pCore->limits.nIdleMs.store(nMilliseconds);
}

void KovaLibraryCallbackSink::setMaxUnsentAnswers(std::size_t nAnswers) {
    m_pState->pCore->limits.nMaxUnsentAnswers.store(nAnswers);
}

void KovaLibraryCallbackSink::setMaxSenders(std::size_t nSenders) {
    m_pState->pCore->limits.nMaxSenders.store(nSenders);
}

void KovaLibraryCallbackSink::setPermittedPeers(const std::vector<uid_t>& users,
                                                const std::vector<gid_t>& groups) {
    detail::SinkPermissions permissions;
    permissions.users = users;
    permissions.groups = groups;
    m_pState->pCore->shared.setPermissions(permissions);
}

void KovaLibraryCallbackSink::waitForServerPort() {
    SinkCore& core = *m_pState->pCore;
    std::unique_lock<std::mutex> lock(core.mutex);
    core.cond.wait(lock, [&core] { return core.bReady || core.bFailed; });
    if (core.bFailed) {
        KovaException failure = core.failure;
        lock.unlock();
        join();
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

void KovaLibraryCallbackSink::createPipeServer(const char* pszRecord) {
    // The series pxintf<pid>, pxintf<pid>_1, ...: a name taken by something that is not a
    // socket of ours is passed over, so squatting on names cannot stop a sink starting.
    unsigned int nSequence = detail::claimPipeSequence();
    for (unsigned int nAttempt = 1;; ++nAttempt) {
        KovaString sPipeName = detail::formatPipeName(nSequence);
        KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: " << pszRecord << " '"
                    << sPipeName << "'" << endrecord;
        try {
            m_spCallbackServer = detail::createSinkPipeServer(sPipeName);
        } catch (const KovaException& e) {
            if (e.getCode() != EADDRINUSE || nAttempt >= detail::kPipeNameAttempts) {
                detail::releasePipeSequence(nSequence);
                throw;
            }
            unsigned int nNext = detail::claimPipeSequence(nSequence + 1);
            detail::releasePipeSequence(nSequence);
            nSequence = nNext;
            continue;
        }
        std::lock_guard<std::mutex> guard(m_pState->pCore->mutex);
        m_pState->pCore->nPipeSequence = nSequence;
        m_pState->pCore->bHasPipeSequence = true;
        m_sCallbackName = m_sCallbackType + ":" + sPipeName;
        return;
    }
}

void KovaLibraryCallbackSink::createNetworkServer() {
    bool bUdp = m_sCallbackType == "udp";
    KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: creating "
                << (bUdp ? "udp" : "tcp") << " server on socket " << m_nCallbackServerPort
                << endrecord;
    getMyIpAddr();
    m_spCallbackServer = detail::createSinkNetworkServer(bUdp, m_nCallbackServerPort, m_sIpAddr);
    std::lock_guard<std::mutex> guard(m_pState->pCore->mutex);
    m_sCallbackName =
        detail::formatNetworkAddress(m_sCallbackType, m_sIpAddr, m_nCallbackServerPort);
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
        std::lock_guard<std::mutex> guard(m_pState->pCore->mutex);
        m_sCallbackName =
            detail::formatNetworkAddress(m_sCallbackType, m_sIpAddr, m_nCallbackServerPort);
    }
    KOVA_LOG(9) << "KovaLibraryCallbackSink::tryNextPort: retrying " << m_sCallbackType
                << " server on socket " << m_nCallbackServerPort << endrecord;
    return true;
}

void KovaLibraryCallbackSink::openServer() {
    for (;;) {
        try {
            detail::openSinkServer(*m_spCallbackServer);
            return;
        } catch (const KovaException& e) {
            if (e.getCode() != EADDRINUSE || !tryNextPort()) {
                throw;
            }
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                        << " trying next port=" << m_nCallbackServerPort << endrecord;
        }
    }
}

int KovaLibraryCallbackSink::run() {
    KOVA_LOG(9) << "KovaLibraryCallbackSink::run: enter" << endrecord;
    // Kept by the thread: a callback may destroy the sink while the loop runs.
    std::shared_ptr<SinkCore> pCore = m_pState->pCore;
    SinkCore& core = *pCore;
    {
        std::lock_guard<std::mutex> guard(core.mutex);
        core.sinkThread = std::this_thread::get_id();
    }
    // The process's signals belong to the application's threads, not to this one.
    sigset_t signals;
    sigfillset(&signals);
    for (int nSignal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) {
        sigdelset(&signals, nSignal);
    }
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    auto fail = [&core](const KovaException& e) {
        core.closeServer();
        std::lock_guard<std::mutex> guard(core.mutex);
        core.failure = e;
        core.bFailed = true;
        core.cond.notify_all();
    };

    // Set the server up completely before the constructor returns.
    detail::SinkEndpoint endpoint;
    try {
        establishCallbackServer();
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            core.spServer = m_spCallbackServer;
        }
        openServer();
        endpoint.nListener = detail::sinkListener(*m_spCallbackServer);
        if (endpoint.nListener < 0) {
            throw KovaException("KovaLibraryCallbackSink::run: the server does not listen.",
                                ENOTCONN);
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
    if (m_sCallbackType == "udp") {
        endpoint.eTransport = detail::SinkTransport::Udp;
    } else if (m_sCallbackType == "socket") {
        endpoint.eTransport = detail::SinkTransport::Tcp;
        endpoint.pTcpServer = dynamic_cast<KovaServerSocket*>(m_spCallbackServer.get());
    } else {
        endpoint.eTransport = detail::SinkTransport::Pipe;
        if (auto* pPipe = dynamic_cast<KovaPipeServer*>(m_spCallbackServer.get())) {
            endpoint.iAccessRights = detail::ServerAccess::accessRights(*pPipe);
        }
    }
    endpoint.sAddress = m_sCallbackName;
    // A loop that fails closes the listener at once, so notifiers fail instead of connecting
    // into nothing.
    endpoint.closeListener = [&core]() { core.closeServer(); };
    std::unique_ptr<detail::SinkLoop> pLoop;
    try {
        pLoop = std::make_unique<detail::SinkLoop>(endpoint, m_callbackContainer, core.limits,
                                                   core.shared, core.waker, core.bClosing,
                                                   core.dispatch);
    } catch (const KovaException& e) {
        fail(e);
        return e.getCode();
    }
    {
        std::lock_guard<std::mutex> guard(core.mutex);
        core.sAddress = m_sCallbackName;
        core.bReady = true;
        core.cond.notify_all();
    }
    // From here on nothing of *this is touched: a callback may have destroyed it.
    // The thread owns no more of the loop than its turns.
    while (pLoop->turn(-1)) {
    }
    int rc = pLoop->result();
    pLoop.reset();
    core.closeServer();
    if (core.shared.state() == KovaSinkState::Serving) {
        core.shared.down(KovaSinkState::Stopped, "stopped", !core.bDestroying.load());
    }
    KOVA_LOG(9) << "KovaLibraryCallbackSink::run: exiting rc=" << rc << endrecord;
    return rc;
}

} // namespace KovaNet
