// An epoll set for an event loop: close-on-exec, one descriptor per entry, and a wait that a
// handled signal does not cut short. Calls return 0 or an errno.
#pragma once

#include "platform/Descriptor.hpp"

#include <cstdint>
#include <sys/epoll.h>

namespace KovaNet {
namespace detail {

class Poller {
public:
    Poller() = default;
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    int open();
    bool valid() const { return m_fd.valid(); }
    int fd() const { return m_fd.get(); }
    // nEvents: EPOLLIN, EPOLLOUT, EPOLLRDHUP...; nTag comes back with each event.
    int add(int nFd, uint32_t nEvents, uint64_t nTag);
    int modify(int nFd, uint32_t nEvents, uint64_t nTag);
    int remove(int nFd);
    // Waits up to nTimeoutMs (-1: no limit) for events; the count (0 on time-out) or -1 with
    // nError set. An interrupted wait goes on with what is left of the time.
    int wait(epoll_event* pEvents, int nMax, int nTimeoutMs, int& nError);

private:
    Descriptor m_fd;
};

} // namespace detail
} // namespace KovaNet
