/*
 * Passes one Deadline's fixed end to the platform's socket calls, so that successive steps share
 * the time left instead of each starting a new timeout, and paces connection retries by it.
 */
#include "notify/Deadline.hpp"

#include "platform/Io.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <cerrno>

namespace KovaNet {
namespace detail {

int sendBefore(int nDescriptor, const char* pData, size_t nSize, const Deadline& deadline,
               size_t* pnSent) {
    return sendAll(nDescriptor, pData, nSize, IoEnd::at(deadline.end()), pnSent);
}

int recvSomeBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline,
                   size_t& nGot) {
    return receiveSome(nDescriptor, pData + nGot, nSize - nGot, IoEnd::at(deadline.end()), nGot);
}

int recvBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline, size_t& nGot) {
    // Also keeps the unsigned nSize - nGot below from wrapping.
    if (nGot >= nSize) {
        return 0;
    }
    size_t nMore = 0;
    int nError =
        receiveAll(nDescriptor, pData + nGot, nSize - nGot, IoEnd::at(deadline.end()), &nMore);
    // Added on failure too: greet tells a close without a byte from a partial answer by nGot.
    nGot += nMore;
    return nError;
}

bool pauseBeforeConnect(const Deadline& deadline, int nTries) {
    // Nothing tells when a sink opens its server again: tries back off from 1 ms to 64 ms,
    // within the deadline.
    int nLeft = deadline.left();
    if (nLeft <= 1) {
        return false;
    }
    // nTries counts from 1: try 3 pauses 4 ms, or 2 ms when only 3 are left.
    int nPause = std::min(std::min(1 << std::min(nTries - 1, 6), 64), nLeft - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(nPause));
    // The sleep may overrun, so the time is read again.
    return deadline.left() > 0;
}

} // namespace detail
} // namespace KovaNet
