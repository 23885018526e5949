#include "KovaLibraryCallbackSink.hpp"

#include "KovaCriticalSection.hpp"
#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "platform/PipeDirectory.hpp"
#include "platform/Resolver.hpp"
#include "platform/Socket.hpp"
#include "sink/Dispatch.hpp"
#include "sink/Loop.hpp"
#include "sink/Options.hpp"
#include "sink/ServerAccess.hpp"
#include "sink/Servers.hpp"
#include "sink/SinkOptionsState.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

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
    detail::SinkSetup setup;
    // The port a TCP or UDP sink listens on, whatever its size.
    std::atomic<int> nPort{kFirstCallbackPort};
    // The sink's record of itself beside its socket, for listings.
    detail::SinkRecordFile record;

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
            // Gone before the socket, so no listing finds the record of a closed sink.
            record.remove();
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

KovaLibraryCallbackSink::KovaLibraryCallbackSink(const KovaString& sModuleName,
                                                 const KovaSinkOptions& options)
    : KovaThread(sModuleName), m_bThreadStarted(false), m_nCallbackServerPort(kFirstCallbackPort),
      m_pState(new State) {
    KOVA_LOG(9) << "KovaLibraryCallbackSink::KovaLibraryCallbackSink: moduleName="
                << "|" << sModuleName << "| with options" << endrecord;
    const detail::SinkOptionsState& given = detail::optionsState(options);
    SinkCore& core = *m_pState->pCore;
    core.setup = detail::checkOptions(given);
    if (given.bHasReceiveTimeout) {
        setReceiveTimeout(given.nReceiveTimeoutMs);
    }
    if (given.bHasSettleTime) {
        setSettleTime(given.nSettleMs);
    }
    if (given.bHasMaxMessageSize) {
        setMaxMessageSize(given.nMaxMessageSize);
    }
    if (given.bHasMaxIncomplete) {
        setMaxIncompleteConnections(given.nMaxIncomplete, given.nMaxIncompletePerPeer);
    }
    if (given.bHasMaxHeldBytes) {
        setMaxHeldBytes(given.nMaxHeldBytes);
    }
    if (given.bHasIdleLimit) {
        setIdleLimit(given.nIdleMs);
    }
    if (given.bHasMaxUnsentAnswers) {
        setMaxUnsentAnswers(given.nMaxUnsentAnswers);
    }
    if (given.bHasMaxSenders) {
        setMaxSenders(given.nMaxSenders);
    }
    if (given.bHasPermittedPeers) {
        setPermittedPeers(given.users, given.groups);
    }
    if (core.setup.nPort >= 0) {
        m_nCallbackServerPort = static_cast<short>(core.setup.nPort);
        core.nPort.store(core.setup.nPort);
    }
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

int KovaLibraryCallbackSink::getCallbackPort() const {
    return m_pState->pCore->nPort.load();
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
    const detail::SinkSetup& setup = m_pState->pCore->setup;
    if (setup.bHasPipeName) {
        // A chosen name is the sink's or nothing: taken means refused, never the next name.
        KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: creating pipe server '"
                    << setup.sPipeName << "'" << endrecord;
        m_spCallbackServer = detail::createSinkPipeServer(setup.sPipeName);
        std::lock_guard<std::mutex> guard(m_pState->pCore->mutex);
        m_sCallbackName = m_sCallbackType + ":" + setup.sPipeName;
        return;
    }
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
    SinkCore& core = *m_pState->pCore;
    KOVA_LOG(9) << "KovaLibraryCallbackSink::establishCallbackServer: creating "
                << (bUdp ? "udp" : "tcp") << " server on socket " << core.nPort.load() << endrecord;
    getMyIpAddr();
    const KovaString& sBind = core.setup.sBindAddress;
    m_spCallbackServer =
        detail::createSinkNetworkServer(bUdp, core.nPort.load(), sBind.empty() ? m_sIpAddr : sBind);
    if (!sBind.empty() && sBind != "*") {
        m_sIpAddr = sBind;
    }
    std::lock_guard<std::mutex> guard(core.mutex);
    m_sCallbackName = detail::formatNetworkAddress(
        m_sCallbackType, detail::hostOf(core.setup, m_sIpAddr), core.nPort.load());
}

void KovaLibraryCallbackSink::establishDefaultCallbackServer() {
    m_sCallbackType = "pipe";
    createPipeServer("creating default (pipe) server");
}

void KovaLibraryCallbackSink::establishCallbackServer() {
    const detail::SinkSetup& setup = m_pState->pCore->setup;
    const char* pszType =
        setup.bConfigured ? setup.sTransport.c_str() : std::getenv("PXINTF_CALLB_CONN_TYPE");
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
    m_pState->pCore->nPort.store(m_nCallbackServerPort);
    if (auto* pServer = dynamic_cast<KovaServerSocket*>(m_spCallbackServer.get())) {
        pServer->setPort(m_nCallbackServerPort);
    }
    {
        std::lock_guard<std::mutex> guard(m_pState->pCore->mutex);
        m_sCallbackName = detail::formatNetworkAddress(
            m_sCallbackType, detail::hostOf(m_pState->pCore->setup, m_sIpAddr),
            m_nCallbackServerPort);
    }
    KOVA_LOG(9) << "KovaLibraryCallbackSink::tryNextPort: retrying " << m_sCallbackType
                << " server on socket " << m_nCallbackServerPort << endrecord;
    return true;
}

void KovaLibraryCallbackSink::openServer() {
    SinkCore& core = *m_pState->pCore;
    bool bFixed = core.setup.nPort >= 0;
    int nFirstPort = core.nPort.load();
    for (;;) {
        try {
            detail::openSinkServer(*m_spCallbackServer);
            break;
        } catch (const KovaException& e) {
            if (bFixed && e.getCode() == EADDRINUSE) {
                throw KovaException("KovaLibraryCallbackSink::establishCallbackServer: port " +
                                        std::to_string(nFirstPort) + " is taken (" +
                                        m_sCallbackName +
                                        "); stop what listens there or choose another port.",
                                    EADDRINUSE);
            }
            if (bFixed || e.getCode() != EADDRINUSE || !tryNextPort()) {
                throw;
            }
            KOVA_LOG(9) << "KovaLibraryCallbackSink::run: exception=" << e.getCode()
                        << " trying next port=" << m_nCallbackServerPort << endrecord;
        }
    }
    int nListener = detail::sinkListener(*m_spCallbackServer);
    sockaddr_in local;
    bool bNetwork = m_sCallbackType == "socket" || m_sCallbackType == "udp";
    if (bNetwork && nListener >= 0 && detail::localAddress(nListener, local) == 0) {
        int nBound = ntohs(local.sin_port);
        if (nBound != core.nPort.load()) {
            // Port 0: the system's choice is the sink's port.
            core.nPort.store(nBound);
            m_nCallbackServerPort = static_cast<short>(nBound);
            std::lock_guard<std::mutex> guard(core.mutex);
            m_sCallbackName = detail::formatNetworkAddress(
                m_sCallbackType, detail::hostOf(core.setup, m_sIpAddr), nBound);
        }
    }
    // The operator must see where the sink went, without tracing everything.
    if (!bFixed && core.nPort.load() != nFirstPort) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::establishCallbackServer: port " << nFirstPort
                    << (core.nPort.load() - nFirstPort > 1
                            ? " to " + std::to_string(core.nPort.load() - 1) + " are"
                            : KovaString(" is"))
                    << " taken; the sink listens on port " << core.nPort.load() << " ("
                    << m_sCallbackName << ")" << endrecord;
    }
    const KovaString& sBind = core.setup.sBindAddress;
    if (!sBind.empty() && !detail::isLoopback(sBind)) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::establishCallbackServer: the sink listens on "
                    << (sBind == "*" ? KovaString("every address of this host") : sBind) << " port "
                    << core.nPort.load()
                    << ", beyond loopback: any host that can reach it may notify it" << endrecord;
    }
    if (sBind == "*" && core.setup.sAdvertisedHost.empty()) {
        KOVA_LOG(1) << "KovaLibraryCallbackSink::establishCallbackServer: the callback address "
                    << m_sCallbackName
                    << " names what \"localhost\" resolves to; remote notifiers need an "
                       "advertised host"
                    << endrecord;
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
    auto makeLoop = [&]() {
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
        auto pLoop = std::make_unique<detail::SinkLoop>(endpoint, m_callbackContainer, core.limits,
                                                        core.shared, core.waker, core.bClosing,
                                                        core.dispatch);
        KovaString sAddress = m_sCallbackName;
        // The record goes up only for a loop that runs, so a sink that failed leaves none behind.
        {
            KovaString sBind =
                core.setup.sBindAddress.empty() ? m_sIpAddr : core.setup.sBindAddress;
            std::lock_guard<std::mutex> guard(core.mutex);
            detail::writeRecord(core.record, m_sCallbackType, m_sCallbackName, sBind,
                                core.nPort.load());
        }
        {
            std::lock_guard<std::mutex> guard(core.mutex);
            core.sAddress.swap(sAddress);
            core.bReady = true;
            core.cond.notify_all();
        }
        return pLoop;
    };
    std::unique_ptr<detail::SinkLoop> pLoop;
    try {
        // Building the loop allocates: a shortage here is a failed start, never a thread that
        // ends while its constructor waits and its listener stays open.
        pLoop = makeLoop();
    } catch (const KovaException& e) {
        fail(e);
        return e.getCode();
    } catch (const std::exception& e) {
        fail(KovaException(KovaString("KovaLibraryCallbackSink::run: ") + e.what(), 0));
        return -1;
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
