/*
 * Wraps an epoll set: changes to its entries go through one epoll_ctl helper, and wait retries
 * around signals against a deadline fixed on entry; open must succeed before the rest can work.
 */
#include "platform/Poller.hpp"

#include "platform/SocketOps.hpp"

#include <cerrno>

namespace KovaNet {
namespace detail {

namespace {

int control(int nPoller, int nOp, int nFd, uint32_t nEvents, uint64_t nTag) {
    epoll_event event{};
    event.events = nEvents;
    event.data.u64 = nTag;
    return ::epoll_ctl(nPoller, nOp, nFd, &event) == 0 ? 0 : errno;
}

} // namespace

int Poller::open() {
    m_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    return m_fd.valid() ? 0 : errno;
}

int Poller::add(int nFd, uint32_t nEvents, uint64_t nTag) {
    return control(m_fd.get(), EPOLL_CTL_ADD, nFd, nEvents, nTag);
}

int Poller::modify(int nFd, uint32_t nEvents, uint64_t nTag) {
    // Replaces the tag as well as the event mask, so pass the tag again even when only the events
    // change.
    return control(m_fd.get(), EPOLL_CTL_MOD, nFd, nEvents, nTag);
}

int Poller::remove(int nFd) {
    return control(m_fd.get(), EPOLL_CTL_DEL, nFd, 0, 0);
}

int Poller::wait(epoll_event* pEvents, int nMax, int nTimeoutMs, int& nError) {
    long long nEnd = nTimeoutMs < 0 ? 0 : monotonicMs() + nTimeoutMs;
    int nLeft = nTimeoutMs;
    for (;;) {
        int n = ::epoll_wait(m_fd.get(), pEvents, nMax, nLeft);
        if (n >= 0) {
            nError = 0;
            return n;
        }
        if (errno != EINTR) {
            nError = errno;
            return -1;
        }
        if (nTimeoutMs >= 0) {
            long long nRest = nEnd - monotonicMs();
            // With 100 ms asked and a signal after 30, the next round gets 70; past the deadline
            // it is 0, which polls without blocking, as a negative value would wait without limit.
            nLeft = nRest > 0 ? static_cast<int>(nRest) : 0;
        }
    }
}

} // namespace detail
} // namespace KovaNet
