#include "KovaPipeServer.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaPipeConnection.hpp"
#include "platform/AcceptErrors.hpp"
#include "platform/PipeAddress.hpp"
#include "platform/PipeDirectory.hpp"
#include "platform/Socket.hpp"
#include "platform/SocketOps.hpp"
#include "platform/Wake.hpp"
#include "sink/ServerAccess.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace KovaNet {

using KovaSupport::endrecord;
using KovaSupport::KovaCriticalSection;
using KovaSupport::KovaException;

namespace {

// How long a wait that cannot accept for want of descriptors or memory holds back its error, so
// that a caller retrying at once does not spin while the shortage lasts.
constexpr int kShortagePauseMs = 100;

// The server's record while it is set up. The wake pipe becomes readable once a close has
// signalled the waiters; its bytes are never read, they vanish with the pipe.
// The descriptors are declared last, so they close before the socket file's parts go.
struct PipeRecord {
    detail::PipeSocketFile m_socketFile;
    // Threads inside waitForClientImpl that use this record.
    int m_nClientsWaiting = 0;
    bool m_bWakeSent = false;
    // The process whose waits m_nClientsWaiting counts and the waker ends.
    pid_t m_nProcess = ::getpid();
    std::unique_ptr<detail::PipeWaker> waker;
    detail::Descriptor listener;
};

inline PipeRecord* recordOf(void* pHandle) {
    return static_cast<PipeRecord*>(pHandle);
}

// With the server's lock held: a record inherited from the parent process counts the parent's
// waits, and its waker, shared with the parent, would end them. A child starts with no waits
// and a waker of its own (if none can be made, the shared one stays).
void adoptRecord(PipeRecord& record) {
    pid_t nSelf = ::getpid();
    if (record.m_nProcess == nSelf) {
        return;
    }
    record.m_nProcess = nSelf;
    record.m_nClientsWaiting = 0;
    record.m_bWakeSent = false;
    try {
        record.waker.reset(new detail::PipeWaker);
    } catch (const KovaException&) {
    } catch (const std::bad_alloc&) {
    }
}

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
    : m_sPipeName(sPipeName), m_pipeHandle(nullptr), m_iAccessPrivileges(iAccessPrivileges),
      m_sUserGroupName(sUserGroupName), m_nBacklog(nBacklog) {
    KovaPipeServer::init();
}

KovaPipeServer::~KovaPipeServer() {
    KovaPipeServer::close();
    KovaCriticalSection guard(m_lock);
    // A signalled waiter still uses the record and this object; it leaves promptly, being woken,
    // and until it has let go of m_lock nothing here may be destroyed.
    while (m_pipeHandle && recordOf(m_pipeHandle)->m_nClientsWaiting > 0) {
        m_waiterLeft.wait(m_lock);
    }
    if (m_pipeHandle) {
        // A waiter that was signalled but left with a client or an error.
        releaseResources();
    }
}

KovaString KovaPipeServer::getFullPipeName(const KovaString& sPipeName) {
    return detail::fullPipeName(sPipeName);
}

int KovaPipeServer::makePipeAddress(const KovaString& sPipeName, struct ::sockaddr_un& address,
                                    unsigned int& nAddressLength) {
    return detail::makePipeAddress(sPipeName, address, nAddressLength);
}

void KovaPipeServer::init() {
    KovaCriticalSection guard(m_lock);
    if (m_pipeHandle) {
        return;
    }
    std::unique_ptr<PipeRecord> pRecord(new (std::nothrow) PipeRecord);
    if (!pRecord) {
        throw KovaException("KovaPipeServer::init: failed to create pipe.", ENOMEM);
    }
    try {
        pRecord->waker.reset(new detail::PipeWaker);
    } catch (const KovaException& e) {
        throw KovaException("KovaPipeServer::init: failed to create pipe.", e.getCode());
    } catch (const std::bad_alloc&) {
        throw KovaException("KovaPipeServer::init: failed to create pipe.", ENOMEM);
    }
    // Non-blocking, so that an accept whose client has already gone cannot block the wait.
    int nError = detail::openSocket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, pRecord->listener);
    if (nError != 0) {
        throw KovaException("KovaPipeServer::init: failed to create pipe.", nError);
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
        detail::PipeSocketFile& file = pRecord->m_socketFile;
        detail::PipeProblem problem;
        if (file.bind(pRecord->listener.get(), sPath, problem) != 0) {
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
        if ((nError = detail::listenOn(pRecord->listener.get(), m_nBacklog)) != 0) {
            throw KovaException("KovaPipeServer::init: failed to listen on bound pipe.", nError);
        }
        if (file.publish(problem) != 0) {
            throw detail::pipeSetUpFailure(sPath, problem);
        }
    }
    m_pipeHandle = pRecord.release();
}

void KovaPipeServer::waitForInit() {}

void KovaPipeServer::releaseResources() {
    PipeRecord* pRecord = recordOf(m_pipeHandle);
    if (pRecord) {
        // The file goes first: a client that still finds the name reaches an open socket.
        pRecord->m_socketFile.remove();
        delete pRecord;
        m_pipeHandle = nullptr;
    }
}

void KovaPipeServer::close() {
    KOVA_LOG(9) << "KovaPipeServer::close" << endrecord;
    KovaCriticalSection guard(m_lock);
    PipeRecord* pRecord = recordOf(m_pipeHandle);
    if (!pRecord) {
        return;
    }
    adoptRecord(*pRecord);
    if (pRecord->m_nClientsWaiting > 0) {
        KOVA_LOG(9) << "KovaPipeServer::close: signaling wait thread" << endrecord;
        if (!pRecord->m_bWakeSent) {
            int nError = pRecord->waker->wake();
            if (nError != 0) {
                KOVA_LOG(1) << "KovaPipeServer::close: failed to signal wait thread, errno="
                            << nError << endrecord;
            } else {
                pRecord->m_bWakeSent = true;
            }
        }
        // The record stays: the woken waiter releases it once it has stopped using it.
        return;
    }
    KOVA_LOG(9) << "KovaPipeServer::close: releasing resources" << endrecord;
    releaseResources();
}

KovaSmartPointer<KovaConnection> KovaPipeServer::waitForClientImpl(bool /*bIdentify*/,
                                                                   KovaString& sExceptionMessage,
                                                                   int& nErrorCode) {
    // Setting up and marking the wait are one step under m_lock, so a close either comes before
    // (and the next set-up opens again) or sees this waiter and wakes it.
    KovaCriticalSection guard(m_lock);
    try {
        init();
    } catch (const KovaException& e) {
        sExceptionMessage = e.getText();
        nErrorCode = e.getCode();
        return KovaSmartPointer<KovaConnection>();
    }
    PipeRecord* pRecord = recordOf(m_pipeHandle);
    if (!pRecord) {
        sExceptionMessage = "KovaPipeServer::waitForClient: pipe not setup. ";
        return KovaSmartPointer<KovaConnection>();
    }
    adoptRecord(*pRecord);
    ++pRecord->m_nClientsWaiting;
    struct pollfd fds[2] = {{pRecord->waker->fd(), POLLIN, 0},
                            {pRecord->listener.get(), POLLIN, 0}};
    guard.unlock();

    KOVA_LOG(9) << "KovaPipeServer::waitForClient: " << m_sPipeName
                << " ready, accepting connections... (" << fds[1].fd << ")" << endrecord;

    KovaSmartPointer<KovaConnection> spConnection;
    bool bShutdown = false;
    for (;;) {
        // A signal handled by the process does not end the wait, as on the other transports.
        int nReady = detail::pollFor(fds, 2, -1);
        if (nReady <= 0) {
            sExceptionMessage = "KovaPipeServer::waitForClient: pipe read error. ";
            break;
        }
        // The wake is tested first: a close wins over a pending client.
        if (fds[0].revents != 0) {
            bShutdown = true;
            break;
        }
        if ((fds[1].revents & POLLIN) == 0) {
            sExceptionMessage = "KovaPipeServer::waitForClient: error on select. ";
            nErrorCode = 0;
            break;
        }
        detail::Descriptor client;
        int nError = detail::acceptConnection(fds[1].fd, client, nullptr, nullptr, false);
        KOVA_LOG(9) << "KovaPipeServer::waitForClient: " << m_sPipeName
                    << " returned from accept with clientSocket="
                    << (nError == 0 ? client.get() : -1) << endrecord;
        if (nError == 0) {
            KovaPipeConnection* pConnection = nullptr;
            int nClient = client.get();
            try {
                pConnection = new (std::nothrow) KovaPipeConnection(&nClient, m_iAccessPrivileges);
                if (pConnection) {
                    client.release(); // the connection's now
                }
            } catch (const std::bad_alloc&) {
                // The connection's constructor has closed the descriptor.
                client.release();
                pConnection = nullptr;
            }
            if (pConnection) {
                spConnection = pConnection;
                spConnection->setLocalAccess(true);
            } else {
                sExceptionMessage = "KovaPipeServer::waitForClient: connection error. ";
                nErrorCode = ENOMEM;
            }
            break;
        }
        detail::AcceptAction eAction = detail::acceptAction(detail::AcceptSite::PipeServer, nError);
        if (eAction == detail::AcceptAction::Again || eAction == detail::AcceptAction::WaitAgain) {
            // The client left before it was accepted, or another waiter took it.
            continue;
        }
        if (eAction == detail::AcceptAction::PauseThenFail) {
            // A shortage: held back so that a caller retrying at once does not spin.
            struct pollfd wake = {fds[0].fd, POLLIN, 0};
            if (detail::pollFor(&wake, 1, kShortagePauseMs) > 0) {
                bShutdown = true;
                break;
            }
        }
        sExceptionMessage = "KovaPipeServer::waitForClient: connection error. ";
        nErrorCode = nError;
        break;
    }
    if (bShutdown) {
        KOVA_LOG(9) << "KovaPipeServer::waitForClient : Shutting down thread" << endrecord;
    }

    guard.lock();
    --pRecord->m_nClientsWaiting;
    if (bShutdown) {
        // Nobody else waiting: this close releases the record.
        close();
    }
    m_waiterLeft.notify_all();
    // Nothing of this object is touched once m_lock is let go: the destructor may run then.
    return spConnection;
}

int detail::ServerAccess::listener(KovaPipeServer& server) {
    KovaCriticalSection guard(server.m_lock);
    PipeRecord* pRecord = recordOf(server.m_pipeHandle);
    return pRecord ? pRecord->listener.get() : -1;
}

int detail::ServerAccess::pipeAddress(const KovaString& sPipeName, sockaddr_un& address,
                                      unsigned int& nAddressLength) {
    return detail::makePipeAddress(sPipeName, address, nAddressLength);
}

unsigned int detail::ServerAccess::accessRights(const KovaPipeServer& server) {
    return server.m_iAccessPrivileges;
}

} // namespace KovaNet
