// The one wait-and-wake primitive: an eventfd that any thread sets to end a wait on another,
// and the wait for a descriptor to become readable unless woken first.
#pragma once

#include "platform/Descriptor.hpp"

#include <optional>

namespace KovaNet {
namespace detail {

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

// A wake made of a pipe (both ends close-on-exec and non-blocking), for a server whose users
// have always seen two descriptors for it: wake() writes once to the write end, which leaves
// the read end readable until the pipe goes. Throws KovaException (code errno) when no pipe
// can be made.
class PipeWaker {
public:
    PipeWaker();
    int fd() const { return m_read.get(); }
    // 0 or the errno of the write; repeated on EINTR.
    int wake() const;

private:
    Descriptor m_read;
    Descriptor m_write;
};

// The two kinds of wake a server's listening socket can have: an eventfd, or a pipe for the
// server whose users have always seen two descriptors for it.
enum class WakeKind { Event, Pipe };

// A wake of either kind, made when its server sets up. Throws KovaException (code errno) when
// none can be made.
class ServerWake {
public:
    explicit ServerWake(WakeKind eKind);
    // The descriptor a wait polls: readable once woken, until the wake goes.
    int fd() const { return m_event ? m_event->fd() : m_pipe->fd(); }
    // 0 or the errno of the write.
    int wake() const;

private:
    std::optional<Waker> m_event;
    std::optional<PipeWaker> m_pipe;
};

} // namespace detail
} // namespace KovaNet
