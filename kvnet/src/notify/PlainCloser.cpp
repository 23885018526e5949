#include "notify/PlainCloser.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace KovaNet {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    int nFd;
    Clock::time_point due;
};

struct Closer {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Held> held; // in the order of their due times
    bool bRunning = false;
};

// Discards what the peer may have sent, so that the close is an orderly one, never a reset.
void closeQuietly(int nFd) {
    char buf[512];
    for (int i = 0; i < 64 && ::recv(nFd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(nFd);
}

std::atomic<Closer*> g_pCloser{nullptr};

Closer& closer() {
    // Never destroyed: its thread may still wait while the process exits.
    static Closer* pFirst = [] {
        Closer* p = new Closer;
        g_pCloser = p;
        ::pthread_atfork([] { g_pCloser.load()->lock.lock(); },
                         [] { g_pCloser.load()->lock.unlock(); },
                         [] {
                             // The child has no closer thread: its copies go at once, and it
                             // starts with a fresh closer (the old condition variable may
                             // count a waiter the child lacks).
                             Closer* pOld = g_pCloser.load();
                             for (const Held& h : pOld->held) {
                                 ::close(h.nFd);
                             }
                             pOld->held.clear();
                             g_pCloser = new Closer;
                         });
        return p;
    }();
    (void)pFirst;
    return *g_pCloser.load();
}

void runCloser(Closer* p) {
    std::unique_lock<std::mutex> l(p->lock);
    while (!p->held.empty()) {
        Held first = p->held.front();
        if (Clock::now() < first.due) {
            p->changed.wait_until(l, first.due);
            continue;
        }
        p->held.pop_front();
        l.unlock();
        closeQuietly(first.nFd);
        l.lock();
    }
    p->bRunning = false;
}

} // namespace

bool holdThenClose(int nDescriptor) {
    int nCopy = ::fcntl(nDescriptor, F_DUPFD_CLOEXEC, 0);
    if (nCopy < 0) {
        return false;
    }
    Closer& c = closer();
    int nEarly = -1;
    {
        std::lock_guard<std::mutex> l(c.lock);
        if (c.held.size() >= kMaxHeld) {
            nEarly = c.held.front().nFd;
            c.held.pop_front();
        }
        c.held.push_back({nCopy, Clock::now() + kHoldTime});
        if (!c.bRunning) {
            try {
                std::thread(runCloser, &c).detach();
                c.bRunning = true;
            } catch (...) {
                // No thread: the copy goes now, as the caller's would.
                c.held.pop_back();
                ::close(nCopy);
                nCopy = -1;
            }
        }
    }
    if (nEarly >= 0) {
        closeQuietly(nEarly);
    }
    return nCopy >= 0;
}

std::size_t heldCount() {
    Closer& c = closer();
    std::lock_guard<std::mutex> l(c.lock);
    return c.held.size();
}

} // namespace detail
} // namespace KovaNet
