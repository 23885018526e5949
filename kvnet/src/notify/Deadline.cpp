#include "notify/Deadline.hpp"

#include "platform/Io.hpp"

#include <cerrno>
#include <poll.h>

namespace KovaNet {
namespace detail {

int Deadline::left() const {
    auto nLeft =
        std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
    return nLeft <= 0 ? 0 : static_cast<int>((nLeft + 999) / 1000);
}

int waitFor(int nDescriptor, short nEvents, const Deadline& deadline) {
    for (;;) {
        int nLeft = deadline.left();
        if (nLeft == 0) {
            return ETIMEDOUT;
        }
        // The layer's wait counts whole milliseconds: past it, the deadline decides.
        int nError = detail::waitFor(nDescriptor, nEvents, nLeft);
        if (nError != ETIMEDOUT) {
            return nError;
        }
    }
}

int sendBefore(int nDescriptor, const char* pData, size_t nSize, const Deadline& deadline,
               size_t* pnSent) {
    size_t nSent = 0;
    size_t nIgnored = 0;
    size_t& nSentOut = pnSent ? *pnSent : nIgnored;
    nSentOut = 0;
    while (nSent < nSize) {
        IoResult r = writeSome(nDescriptor, pData + nSent, nSize - nSent);
        if (r.nError == 0) {
            nSent += r.nBytes;
            nSentOut = nSent;
            continue;
        }
        if (!r.wouldBlock()) {
            return r.nError;
        }
        int nError = waitFor(nDescriptor, POLLOUT, deadline);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

int recvSomeBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline,
                   size_t& nGot) {
    for (;;) {
        IoResult r = readSome(nDescriptor, pData + nGot, nSize - nGot);
        if (r.bClosed) {
            return ENOTCONN;
        }
        if (r.nError == 0) {
            nGot += r.nBytes;
            return 0;
        }
        if (!r.wouldBlock()) {
            return r.nError;
        }
        int nError = waitFor(nDescriptor, POLLIN, deadline);
        if (nError != 0) {
            return nError;
        }
    }
}

int recvBefore(int nDescriptor, char* pData, size_t nSize, const Deadline& deadline, size_t& nGot) {
    while (nGot < nSize) {
        int nError = recvSomeBefore(nDescriptor, pData, nSize, deadline, nGot);
        if (nError != 0) {
            return nError;
        }
    }
    return 0;
}

} // namespace detail
} // namespace KovaNet
