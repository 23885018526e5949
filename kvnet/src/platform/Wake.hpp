// The one wait-and-wake primitive: an eventfd that any thread sets to end a wait on another,
// and the wait for a descriptor to become readable unless woken first.
#pragma once

#include "platform/Descriptor.hpp"

namespace KovaNet {
namespace detail {

enum class WaitResult { Readable, Woken, TimedOut, Failed };

class Waker {
public:
    // Throws KovaException (code errno) when no eventfd can be made.
    Waker();
    int fd() const { return m_fd.get(); }
    // Makes fd() readable until drain(); safe from any thread, also repeated.
    void wake() const;
    // Takes a wake back, so the next wait blocks again.
    void drain() const;

private:
    Descriptor m_fd;
};

// Blocks until nFd is readable or nWakeFd is (a wake wins), nTimeoutMs at most (-1: no limit).
// Interrupted waits go on; Failed leaves errno set.
WaitResult waitReadable(int nFd, int nWakeFd, int nTimeoutMs);

} // namespace detail
} // namespace KovaNet
