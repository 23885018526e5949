// Deadlines, and the descriptor's waits, sends and receives bounded by one.
#pragma once

#include "platform/Io.hpp"
#include "platform/SocketOps.hpp"

#include <chrono>
#include <cstddef>

namespace KovaNet {
namespace detail {

// A point in time that every wait of one notification shares.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    // The clock's time now.
    static Clock::time_point now() { return steadyNow(); }
    explicit Deadline(int nMilliseconds)
        : m_end(now() + std::chrono::milliseconds(nMilliseconds)) {}
    explicit Deadline(Clock::time_point end) : m_end(end) {}
    // Milliseconds left, rounded up; 0 once the time is up.
    int left() const { return IoEnd::at(m_end).leftMs(); }
    Clock::time_point end() const { return m_end; }

private:
    Clock::time_point m_end;
};

// Waits for nEvents (poll's) within the deadline: 0, ETIMEDOUT or poll's errno.
inline int waitFor(int nDescriptor, short nEvents, const Deadline& deadline) {
    return waitUntil(nDescriptor, nEvents, IoEnd::at(deadline.end()));
}
// Sends all bytes before the deadline: 0, ETIMEDOUT or the send's errno. pnSent, when given,
// tells how many went.
int sendBefore(int nDescriptor, const char* pData, size_t nSize, const Deadline& deadline,
               size_t* pnSent = nullptr);
// Receives what has arrived, at least one byte, into pData + nGot (up to pData + nSize) before
// the deadline: 0 with nGot grown; ENOTCONN when the peer closed; ETIMEDOUT; or the errno.
int recvSomeBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline,
                   size_t& nGot);
// Receives nSize bytes before the deadline: 0; ENOTCONN when the peer closed first (nGot tells
// how many came); ETIMEDOUT; or the receive's errno. Starts at nGot.
int recvBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline, size_t& nGot);

// Before connecting again to a sink that was not there: nothing tells when a sink opens its
// server again, so tries back off from 1 ms to 64 ms within the deadline; false once it has
// passed.
bool pauseBeforeConnect(const Deadline& deadline, int nTries);

} // namespace detail
} // namespace KovaNet
