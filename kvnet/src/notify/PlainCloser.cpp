#include "notify/PlainCloser.hpp"

#include "platform/Descriptor.hpp"
#include "platform/Io.hpp"
#include "platform/Socket.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <utility>

namespace KovaNet {
namespace detail {

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
    Descriptor connection;
    Clock::time_point due;
};

struct Closer {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Held> held; // in the order of their due times
    bool bRunning = false;
};

// Discards what the peer may have sent, so that the close is an orderly one, never a reset.
void closeQuietly(Descriptor connection) {
    char buf[512];
    for (int i = 0; i < 64 && readSome(connection.get(), buf, sizeof buf).nBytes > 0; ++i) {
    }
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
        Clock::time_point due = p->held.front().due;
        if (Clock::now() < due) {
            p->changed.wait_until(l, due);
            continue;
        }
        Descriptor first = std::move(p->held.front().connection);
        p->held.pop_front();
        l.unlock();
        closeQuietly(std::move(first));
        l.lock();
    }
    p->bRunning = false;
}

} // namespace

bool holdThenClose(int nDescriptor) {
    Descriptor copy;
    if (duplicate(nDescriptor, copy) != 0) {
        return false;
    }
    Closer& c = closer();
    Descriptor early;
    bool bHeld = true;
    {
        std::lock_guard<std::mutex> l(c.lock);
        if (c.held.size() >= kMaxHeld) {
            early = std::move(c.held.front().connection);
            c.held.pop_front();
        }
        c.held.push_back({std::move(copy), Clock::now() + kHoldTime});
        if (!c.bRunning) {
            try {
                std::thread(runCloser, &c).detach();
                c.bRunning = true;
            } catch (...) {
                // No thread: the copy goes now, as the caller's would.
                c.held.pop_back();
                bHeld = false;
            }
        }
    }
    if (early.valid()) {
        closeQuietly(std::move(early));
    }
    return bHeld;
}

std::size_t heldCount() {
    Closer& c = closer();
    std::lock_guard<std::mutex> l(c.lock);
    return c.held.size();
}

} // namespace detail
} // namespace KovaNet
