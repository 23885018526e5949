// The server endpoint of local pipes: a Unix-domain stream socket whose file lies in the pipe
// directory, plus a wake pipe through which close() ends a wait blocked in another thread.
// getFullPipeName maps a pipe name to its socket file for servers and clients alike.
#pragma once

#include "KovaCriticalSection.hpp"
#include "KovaIPCServer.hpp"
#include "KovaNetExport.hpp"
#include "KovaString.hpp"

#include <condition_variable>
#include <cstdint>

struct sockaddr_un;

namespace KovaNet {

class KovaPipeConnection;
namespace detail {
struct ServerAccess;
}

class KVNET_API KovaPipeServer : public KovaIPCServer {
public:
    // Both constructors set the server up at once and throw KovaException when that fails.
    explicit KovaPipeServer(const KovaString& sPipeName);
    // An access value of 1 with a group name hands the socket file to that group.
    KovaPipeServer(const KovaString& sPipeName, unsigned int iAccessPrivileges,
                   const KovaString& sUserGroupName);
    /// As above, listening with a backlog of nBacklog pending connections (the other
    /// constructors use 5; SOMAXCONN asks for the system's largest). Throws KovaException
    /// when the server cannot be set up.
    KovaPipeServer(const KovaString& sPipeName, unsigned int iAccessPrivileges,
                   const KovaString& sUserGroupName, int nBacklog);
    // Closes; a thread still waiting is woken and the destructor returns once it has left.
    ~KovaPipeServer() override;

    // The socket file of a pipe name: the pipe directory followed by the name. The directory
    // is KVNET_PIPE_DIR when that is an absolute path, else the installed default.
    static KovaString getFullPipeName(const KovaString& sPipeName);

    void waitForInit() override;
    // Wakes the threads waiting in waitForClient, which then return an empty pointer; with
    // nobody waiting, releases the socket at once. The next waitForClient sets it up again, so a
    // loop that is stopped by close must itself stop calling waitForClient. A wake that finds
    // the waiter already handing out a client makes the next waitForClient return empty.
    void close() override;

protected:
    // Sets the server up unless it is; throws KovaException.
    virtual void init();

    KovaString m_sPipeName;
    // The server's private record while it is set up; null otherwise.
    void* m_pipeHandle;
    KovaSupport::KovaCriticalSectionObject m_lock;
    uint32_t m_iAccessPrivileges;
    KovaString m_sUserGroupName;
    /// The backlog passed to listen.
    int m_nBacklog;

private:
    friend class KovaPipeConnection;
    friend struct detail::ServerAccess;

    KovaPipeServer();
    KovaPipeServer(const KovaPipeServer&);
    KovaPipeServer& operator=(const KovaPipeServer&);

    KovaSmartPointer<KovaConnection>
    waitForClientImpl(bool bIdentify, KovaString& sExceptionMessage, int& nErrorCode) override;

    // Fills the Unix-domain address of a pipe name; returns 0, EINVAL for a name that leaves
    // the pipe directory or holds a zero byte, or ENAMETOOLONG when the path does not fit.
    static int makePipeAddress(const KovaString& sPipeName, struct ::sockaddr_un& address,
                               unsigned int& nAddressLength);

    // With m_lock held: closes the descriptors and frees the record.
    void releaseResources();

    // Signalled under m_lock whenever a waiter leaves, for the destructor.
    std::condition_variable_any m_waiterLeft;
};

} // namespace KovaNet
