// A claim on a pipe name, for servers that choose their own names (the callback sinks): one
// claimant at a time holds a name, and within the claim a live socket at the name is told
// from a stale file, so that a sink never takes over another server's live socket.
#pragma once

#include "platform/PipeDirectory.hpp"

#include "KovaString.hpp"

#include <sys/types.h>

namespace KovaNet {
namespace detail {

// The claim is a lock file beside the socket file, ".kvnet-lock-<name>", held with flock for
// the claim's life: flock belongs to the open file, so claimants in other processes, other
// process-id namespaces or this process all exclude each other, and the kernel lets go of it
// when its holder dies, so a lock file left by a crash claims nothing. Holding the lock, the
// claimant looks at the name: nothing there, or a socket that refuses a connection (stale),
// is the claimant's to bind; a socket that takes a connection (live, a server that does not
// claim its names) is not. The probe connection sends nothing and is closed at once.
// Whether a socket file is served, told by one connection that sends nothing (the sink it
// reaches counts it as an empty connection, never as a dropped message). Live: it accepted, or
// cannot be told dead (a full backlog, no access); Stale: refused; Gone: no file there.
enum class PipeLiveness { Live, Stale, Gone };
// nOwner is the server's process id when the kernel tells it (-1 otherwise).
PipeLiveness probePipe(const KovaString& sPath, pid_t& nOwner);

// The process id in the record a sink keeps beside the socket file sPath, or -1.
pid_t recordedOwner(const KovaString& sPath);

class PipeNameClaim {
public:
    enum class Outcome {
        Claimed, // held; the name is free, stale, or holds something the server will judge
        Taken,   // held by another claimant, or a live socket is at the name; problem says which
        Failed,  // the directory or the lock file could not be used; problem says why
    };

    PipeNameClaim() = default;
    // Releases the claim.
    ~PipeNameClaim();
    PipeNameClaim(PipeNameClaim&& other) noexcept;
    PipeNameClaim& operator=(PipeNameClaim&& other) noexcept;
    PipeNameClaim(const PipeNameClaim&) = delete;
    PipeNameClaim& operator=(const PipeNameClaim&) = delete;

    // Claims the socket file sPath (its full path); releases a claim held before.
    Outcome claim(const KovaString& sPath, PipeProblem& problem);
    // Lets the name go: the owner removes its lock file (a forked child that inherited the
    // claim only closes its descriptors). Never throws.
    void release();
    bool held() const { return m_hLock >= 0; }

private:
    int m_hDirectory = -1; // the checked directory of the socket file
    int m_hLock = -1;      // the lock file, flocked
    KovaString m_sLockName;
    pid_t m_nOwner = 0;
};

} // namespace detail
} // namespace KovaNet
