/*
 * Ends a wait by making a descriptor readable: an eventfd counter that drain() takes back, or a
 * pipe that stays readable because nothing here reads it. ServerWake builds exactly one of the
 * two, and its wake() goes to that one.
 */
#include "platform/Wake.hpp"

#include "KovaException.hpp"
#include "platform/SocketOps.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

Waker::Waker() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!m_fd.valid()) {
        throw KovaSupport::KovaException("Waker: failed to create eventfd.", errno);
    }
}

void Waker::wake() const {
    uint64_t nOne = 1;
    ssize_t n = ::write(m_fd.get(), &nOne, sizeof nOne);
    (void)n; // a counter that is already set stays readable
}

void Waker::drain() const {
    uint64_t nValue = 0;
    // One read resets the whole counter, so several wakes end together; with none pending it fails
    // at once instead of blocking.
    ssize_t n = ::read(m_fd.get(), &nValue, sizeof nValue);
    (void)n;
}

PipeWaker::PipeWaker() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw KovaSupport::KovaException("PipeWaker: failed to create pipe.", errno);
    }
    m_read.reset(fds[0]);
    m_write.reset(fds[1]);
}

int PipeWaker::wake() const {
    int nWake = 0;
    ssize_t n;
    do {
        // The write end is non-blocking, so a full pipe gives EAGAIN rather than a stall.
        n = ::write(m_write.get(), &nWake, sizeof nWake);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
}

ServerWake::ServerWake(WakeKind eKind) {
    if (eKind == WakeKind::Pipe) {
        m_pipe.emplace();
    } else {
        m_event.emplace();
    }
}

int ServerWake::wake() const {
    if (m_pipe) {
        return m_pipe->wake();
    }
    m_event->wake();
    return 0;
}

} // namespace detail
} // namespace KovaNet
