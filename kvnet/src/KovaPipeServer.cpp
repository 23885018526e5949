#include "KovaPipeServer.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaPipeConnection.hpp"
#include "platform/AcceptErrors.hpp"
#include "platform/PipeAddress.hpp"
#include "platform/PipeDirectory.hpp"
#include "platform/ServerCore.hpp"
#include "platform/Socket.hpp"
#include "sink/ServerAccess.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <new>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

namespace {

// How long a wait that cannot accept for want of descriptors or memory holds back its error, so
// that a caller retrying at once does not spin while the shortage lasts.
constexpr int kShortagePauseMs = 100;

const char kCreateFailed[] = "KovaPipeServer::init: failed to create pipe.";

// The server's private state for its whole life: the wait machinery, and through it the
// listening socket while the server is set up.
struct PipeState {
    std::atomic<void*> pListening{nullptr};
    std::atomic<bool> bInitialized{false};
    detail::ServerCore core{pListening, bInitialized, detail::WakeKind::Pipe};
};

inline detail::ServerCore& coreOf(void* pHandle) {
    return static_cast<PipeState*>(pHandle)->core;
}

// The socket file, which goes with the listening socket and before its descriptors close: a
// client that still finds the name reaches an open socket.
struct SocketFile final : detail::ServerCore::Attachment {
    ~SocketFile() override { file.remove(); }
    void waking() override {
        KOVA_LOG(9) << "KovaPipeServer::close: signaling wait thread" << endrecord;
    }
    detail::PipeSocketFile file;
};

bool lookUpGroup(const KovaString& sGroupName, gid_t& nGid) {
    long nHint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buffer(nHint > 0 ? static_cast<std::size_t>(nHint) : 1024);
    for (;;) {
        struct group entry;
        struct group* pFound = nullptr;
        int nRc = getgrnam_r(sGroupName.c_str(), &entry, buffer.data(), buffer.size(), &pFound);
        if (nRc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (nRc != 0 || !pFound) {
            return false;
        }
        nGid = pFound->gr_gid;
        return true;
    }
}

} // namespace

KovaPipeServer::KovaPipeServer(const KovaString& sPipeName)
    : KovaPipeServer(sPipeName, 7, KovaString()) {}

KovaPipeServer::KovaPipeServer(const KovaString& sPipeName, unsigned int iAccessPrivileges,
                               const KovaString& sUserGroupName)
    : KovaPipeServer(sPipeName, iAccessPrivileges, sUserGroupName, 5) {}

KovaPipeServer::KovaPipeServer(const KovaString& sPipeName, unsigned int iAccessPrivileges,
                               const KovaString& sUserGroupName, int nBacklog)
    : m_sPipeName(sPipeName), m_pipeHandle(new (std::nothrow) PipeState),
      m_iAccessPrivileges(iAccessPrivileges), m_sUserGroupName(sUserGroupName),
      m_nBacklog(nBacklog) {
    if (!m_pipeHandle) {
        throw KovaException(kCreateFailed, ENOMEM);
    }
    try {
        KovaPipeServer::init();
    } catch (...) {
        delete static_cast<PipeState*>(m_pipeHandle);
        throw;
    }
}

KovaPipeServer::~KovaPipeServer() {
    KovaPipeServer::close();
    // A woken waiter still uses this object; it leaves promptly, being woken.
    coreOf(m_pipeHandle).waitForWaiters();
    // What a waiter that was woken but left with a client or an error kept.
    releaseResources();
    delete static_cast<PipeState*>(m_pipeHandle);
}

KovaString KovaPipeServer::getFullPipeName(const KovaString& sPipeName) {
    return detail::fullPipeName(sPipeName);
}

int KovaPipeServer::makePipeAddress(const KovaString& sPipeName, struct ::sockaddr_un& address,
                                    unsigned int& nAddressLength) {
    return detail::makePipeAddress(sPipeName, address, nAddressLength);
}

void KovaPipeServer::init() {
    detail::ServerCore& core = coreOf(m_pipeHandle);
    if (core.listening()) {
        return;
    }
    std::lock_guard<std::mutex> setUp(core.setUpMutex());
    if (core.listening()) {
        return;
    }
    // Declared before the socket, so that a failing set-up closes the socket first.
    std::unique_ptr<SocketFile> pFile(new (std::nothrow) SocketFile);
    if (!pFile) {
        throw KovaException(kCreateFailed, ENOMEM);
    }
    detail::Descriptor listener;
    // Non-blocking, so that an accept whose client has already gone cannot block the wait.
    int nError = detail::openSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, listener);
    if (nError != 0) {
        throw KovaException(kCreateFailed, nError);
    }
    {
        struct sockaddr_un address;
        unsigned int nAddressLength = 0;
        int nRc = makePipeAddress(m_sPipeName, address, nAddressLength);
        if (nRc != 0) {
            throw KovaException("KovaPipeServer::init: failed to prepare pipe.", nRc);
        }
        // The socket is bound where nobody else can reach the file, given its mode and group
        // there, and only then put onto its name, so nothing that a name points to is touched.
        const KovaString sPath(address.sun_path, nAddressLength - offsetof(sockaddr_un, sun_path));
        detail::PipeSocketFile& file = pFile->file;
        detail::PipeProblem problem;
        if (file.bind(listener.get(), sPath, problem) != 0) {
            throw detail::pipeSetUpFailure(sPath, problem);
        }
        file.setMode(0770);
        if (m_iAccessPrivileges == 1 && !m_sUserGroupName.empty()) {
            gid_t nGid = 0;
            if (lookUpGroup(m_sUserGroupName, nGid)) {
                // Ignored on failure: the group only widens access.
                file.setOwner(::getuid(), nGid);
                KOVA_LOG(9) << "KovaPipeServer::init () : successfully granted rw access to the "
                               "NamedPipe for OS Group : "
                            << m_sUserGroupName << endrecord;
            } else {
                KOVA_LOG(9) << "KovaPipeServer::init () : failed to grant rw access to the "
                               "NamedPipe for OS Group : "
                            << m_sUserGroupName << endrecord;
            }
        }
        // Listening before the file gets its name: a client that finds the name gets through.
        if ((nError = detail::listenOn(listener.get(), m_nBacklog)) != 0) {
            throw KovaException("KovaPipeServer::init: failed to listen on bound pipe.", nError);
        }
        if (file.publish(problem) != 0) {
            throw detail::pipeSetUpFailure(sPath, problem);
        }
    }
    try {
        core.publish(std::move(listener), kCreateFailed, std::move(pFile));
    } catch (const std::bad_alloc&) {
        throw KovaException(kCreateFailed, ENOMEM);
    }
}

void KovaPipeServer::waitForInit() {}

void KovaPipeServer::releaseResources() {
    coreOf(m_pipeHandle).detach();
}

void KovaPipeServer::close() {
    KOVA_LOG(9) << "KovaPipeServer::close" << endrecord;
    detail::ServerCore& core = coreOf(m_pipeHandle);
    // Not while a set-up is under way, which could otherwise publish after this close.
    std::lock_guard<std::mutex> setUp(core.setUpMutex());
    int nWakeError = 0;
    switch (core.wakeOrDetach(nWakeError)) {
    case detail::ServerCore::Closing::Released:
        KOVA_LOG(9) << "KovaPipeServer::close: releasing resources" << endrecord;
        break;
    case detail::ServerCore::Closing::WakeFailed:
        KOVA_LOG(1) << "KovaPipeServer::close: failed to signal wait thread, errno=" << nWakeError
                    << endrecord;
        break;
    default:
        // A woken waiter releases the socket once it has stopped using it.
        break;
    }
}

KovaSmartPointer<KovaConnection> KovaPipeServer::waitForClientImpl(bool /*bIdentify*/,
                                                                   KovaString& sExceptionMessage,
                                                                   int& nErrorCode) {
    detail::ServerCore& core = coreOf(m_pipeHandle);
    detail::ServerCore::WaitScope scope(core);
    unsigned nCloseCount = 0;
    if (!core.beginWait([this] { init(); }, nCloseCount, sExceptionMessage, nErrorCode)) {
        return KovaSmartPointer<KovaConnection>();
    }
    detail::ServerCore::Lease lease(core, nCloseCount);
    if (lease.socket() < 0) {
        // A close that came while the wait was starting ends it quietly.
        if (!core.closedSince(nCloseCount)) {
            sExceptionMessage = "KovaPipeServer::waitForClient: pipe not setup. ";
        }
        return KovaSmartPointer<KovaConnection>();
    }

    KovaSmartPointer<KovaConnection> spConnection;
    const char* pszFailure = nullptr;
    bool bFailureCode = true;
    int nFailureCode = 0;
    auto fail = [&](const char* pszText, int nCode) {
        pszFailure = pszText;
        nFailureCode = nCode;
        return detail::ServerCore::Step::End;
    };
    detail::ServerCore::Outcome eOutcome = detail::ServerCore::waitLoop(
        lease, false, kShortagePauseMs,
        [&] {
            KOVA_LOG(9) << "KovaPipeServer::waitForClient: " << m_sPipeName
                        << " ready, accepting connections... (" << lease.socket() << ")"
                        << endrecord;
        },
        [&](int nListener) {
            detail::Descriptor client;
            int nError = detail::acceptConnection(nListener, client, nullptr, nullptr, false);
            KOVA_LOG(9) << "KovaPipeServer::waitForClient: " << m_sPipeName
                        << " returned from accept with clientSocket="
                        << (nError == 0 ? client.get() : -1) << endrecord;
            if (nError == 0) {
                KovaPipeConnection* pConnection = nullptr;
                int nClient = client.get();
                try {
                    pConnection =
                        new (std::nothrow) KovaPipeConnection(&nClient, m_iAccessPrivileges);
                    if (pConnection) {
                        client.release(); // the connection's now
                    }
                } catch (const std::bad_alloc&) {
                    // The connection's constructor has closed the descriptor.
                    client.release();
                    pConnection = nullptr;
                }
                if (!pConnection) {
                    return fail("KovaPipeServer::waitForClient: connection error. ", ENOMEM);
                }
                spConnection = pConnection;
                spConnection->setLocalAccess(true);
                return detail::ServerCore::Step::Got;
            }
            switch (detail::acceptAction(detail::AcceptSite::PipeServer, nError)) {
            case detail::AcceptAction::Again:
            case detail::AcceptAction::WaitAgain:
                // The client left before it was accepted, or another waiter took it.
                return detail::ServerCore::Step::Nothing;
            case detail::AcceptAction::PauseThenFail:
                // A shortage: held back so that a caller retrying at once does not spin; a
                // wake meanwhile ends the wait quietly.
                fail("KovaPipeServer::waitForClient: connection error. ", nError);
                return detail::ServerCore::Step::PauseThenEnd;
            default:
                return fail("KovaPipeServer::waitForClient: connection error. ", nError);
            }
        },
        [&](int /*nError*/) {
            bFailureCode = false;
            return fail("KovaPipeServer::waitForClient: pipe read error. ", 0);
        },
        [&](int /*nListener*/) {
            return fail("KovaPipeServer::waitForClient: error on select. ", 0);
        });

    switch (eOutcome) {
    case detail::ServerCore::Outcome::Got:
        break;
    case detail::ServerCore::Outcome::Woken:
        KOVA_LOG(9) << "KovaPipeServer::waitForClient : Shutting down thread" << endrecord;
        // Nobody else waiting: this close releases the socket, once the lease ends.
        KOVA_LOG(9) << "KovaPipeServer::close" << endrecord;
        lease.detach();
        KOVA_LOG(9) << "KovaPipeServer::close: releasing resources" << endrecord;
        break;
    case detail::ServerCore::Outcome::Ended:
        if (pszFailure) {
            sExceptionMessage = pszFailure;
            if (bFailureCode) {
                nErrorCode = nFailureCode;
            }
        }
        break;
    }
    return spConnection;
}

int detail::ServerAccess::listener(KovaPipeServer& server) {
    return coreOf(server.m_pipeHandle).listener();
}

int detail::ServerAccess::pipeAddress(const KovaString& sPipeName, sockaddr_un& address,
                                      unsigned int& nAddressLength) {
    return detail::makePipeAddress(sPipeName, address, nAddressLength);
}

unsigned int detail::ServerAccess::accessRights(const KovaPipeServer& server) {
    return server.m_iAccessPrivileges;
}

} // namespace KovaNet
