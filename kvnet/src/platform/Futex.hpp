// Waits on one 32-bit word of this process and wakes its waiters: the wake-up beneath a
// waiting call, cheaper than a mutex and condition variable where a post is one atomic change
// and, only when somebody sleeps, one system call.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is one plain word");

inline long futex(const std::atomic<uint32_t>& word, int nOperation, uint32_t nValue,
                  const timespec* pEnd) {
    // Private: the word is never shared with another process.
    return ::syscall(SYS_futex, reinterpret_cast<const uint32_t*>(&word),
                     nOperation | FUTEX_PRIVATE_FLAG, nValue, pEnd, nullptr,
                     FUTEX_BITSET_MATCH_ANY);
}

// Sleeps while word holds nExpected, until woken or end (monotonic clock, steady_clock's)
// passes. False once end has passed; true otherwise (woken, changed, or interrupted: the
// caller looks at the word again).
inline bool futexWaitUntil(const std::atomic<uint32_t>& word, uint32_t nExpected,
                           std::chrono::steady_clock::time_point end) {
    auto nNs = std::chrono::duration_cast<std::chrono::nanoseconds>(end.time_since_epoch());
    if (nNs.count() <= 0) {
        return false;
    }
    timespec at{static_cast<time_t>(nNs.count() / 1000000000),
                static_cast<long>(nNs.count() % 1000000000)};
    // With a bit set the end is absolute on the monotonic clock, as steady_clock's.
    long r = futex(word, FUTEX_WAIT_BITSET, nExpected, &at);
    return !(r != 0 && errno == ETIMEDOUT);
}

// Sleeps while word holds nExpected, until woken (or interrupted).
inline void futexWait(const std::atomic<uint32_t>& word, uint32_t nExpected) {
    futex(word, FUTEX_WAIT_BITSET, nExpected, nullptr);
}

// Wakes up to nCount threads sleeping on word. The word's memory need not be alive any more:
// the address only names the sleepers.
inline void futexWake(const std::atomic<uint32_t>& word, int nCount) {
    futex(word, FUTEX_WAKE, static_cast<uint32_t>(nCount), nullptr);
}

} // namespace detail
} // namespace KovaNet
