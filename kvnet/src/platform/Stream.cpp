/*
 * Makes single-shot reads and writes on a plain socket and records after each one which readiness
 * a would-block result needs, so wantsRead() and wantsWrite() describe only the latest call.
 */
#include "platform/Stream.hpp"

#include "platform/Socket.hpp"

namespace KovaNet {
namespace detail {

IoResult SocketStream::noted(IoResult result, Blocked eOn) {
    // Any other result, an error included, clears the record.
    m_eBlocked = result.wouldBlock() ? eOn : Blocked::None;
    return result;
}

IoResult SocketStream::readSome(void* pBuffer, std::size_t nSize) {
    return noted(detail::readSome(m_nFd, pBuffer, nSize), Blocked::Read);
}

IoResult SocketStream::writeSome(const void* pData, std::size_t nSize) {
    return noted(detail::writeSome(m_nFd, pData, nSize), Blocked::Write);
}

IoResult SocketStream::writeVector(const iovec* pVectors, int nCount) {
    return noted(detail::writeVector(m_nFd, pVectors, nCount), Blocked::Write);
}

int SocketStream::shutdownWrite() {
    return shutdownSocket(m_nFd, SHUT_WR);
}

} // namespace detail
} // namespace KovaNet
