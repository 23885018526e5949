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

/// The server endpoint of local pipes: a Unix-domain stream socket whose socket file, mode
/// 0770, lies in the pipe directory. The server owns its listening socket, its wake pipe and
/// its socket file, which it removes when it closes.
class KVNET_API KovaPipeServer : public KovaIPCServer {
public:
    /// Sets the server up at once (see init()) with access value 7 and no group.
    /// @throws KovaSupport::KovaException when the set-up fails.
    explicit KovaPipeServer(const KovaString& sPipeName);
    /// Sets the server up at once; an access value of 1 with a group name hands the socket
    /// file to that group (a group that does not exist, or a failed hand-over, is only logged).
    /// Every accepted connection reports iAccessPrivileges as its access rights.
    /// @throws KovaSupport::KovaException when the set-up fails.
    KovaPipeServer(const KovaString& sPipeName, unsigned int iAccessPrivileges,
                   const KovaString& sUserGroupName);
    /// As above, listening with a backlog of nBacklog pending connections (the other
    /// constructors use 5; SOMAXCONN asks for the system's largest).
    /// @throws KovaSupport::KovaException when the set-up fails.
    KovaPipeServer(const KovaString& sPipeName, unsigned int iAccessPrivileges,
                   const KovaString& sUserGroupName, int nBacklog);
    /// Closes; a thread still waiting is woken and the destructor returns once it has left.
    ~KovaPipeServer() override;

    /// The socket file of a pipe name: the pipe directory followed by the name, byte for byte.
    /// The directory is KVNET_PIPE_DIR when that is an absolute path, else the installed
    /// default /opt/kova/quillbox/var/lib/tarvelline/shrsvc/; a value that is set but not
    /// absolute is reported once per process at log level 1. Never throws.
    static KovaString getFullPipeName(const KovaString& sPipeName);

    /// Returns at once: the constructors have set the server up.
    void waitForInit() override;
    /// Wakes the threads waiting in waitForClient, which then return an empty pointer; with
    /// nobody waiting, releases the socket at once. Releasing removes the socket file while its
    /// name still names the file this server bound; a file that took the name over is left.
    /// The next waitForClient sets the server up again, so a loop that is stopped by close must
    /// itself stop calling waitForClient. A wake that finds the waiter already handing out a
    /// client makes the next waitForClient return empty. Never throws.
    void close() override;

protected:
    /// Sets the server up unless it is. The directory of the socket file and every directory
    /// above it must be owned by root or the running user and, unless sticky, writable neither
    /// by others nor by a group the running user is not in. What is at the path is replaced
    /// only when it is a socket that may be replaced (in a sticky directory, only the running
    /// user's); the socket gets its mode and group before it takes its name.
    /// @throws KovaSupport::KovaException "KovaPipeServer::init: failed to prepare pipe." with
    /// the socket file, the problem, the pipe directory's origin and a remedy appended (codes
    /// ENOENT, ENOTDIR, EPERM, EACCES, EADDRINUSE when the path is taken, or the errno of the
    /// failing call; EINVAL and ENAMETOOLONG for a bad name keep the short text); "...failed to
    /// create pipe." or "...failed to listen on bound pipe." with errno.
    virtual void init();

    /// The pipe name given at construction; the socket file is getFullPipeName(m_sPipeName).
    KovaString m_sPipeName;
    /// The server's private state, owned by the server for its whole life: its waits and,
    /// while it is set up, the listening socket, the wake pipe and the socket file.
    void* m_pipeHandle;
    /// Kept for the layout; set-up, close and the waits are serialised by the private state.
    KovaSupport::KovaCriticalSectionObject m_lock;
    /// The access value: 7 unless given; every accepted connection reports it.
    uint32_t m_iAccessPrivileges;
    /// The group that receives the socket file when the access value is 1; empty for none.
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

    // Releases the listening socket, its wake pipe and its socket file at once.
    void releaseResources();

    // Kept for the layout; the private state follows the waiters for the destructor.
    std::condition_variable_any m_waiterLeft;
};

} // namespace KovaNet
