// A non-blocking byte stream as an event loop sees it: read some, write some (also gathered),
// and, when nothing could move, which readiness to wait for before trying again. A plain
// socket always wants what it was asked for; an encrypting layer may want the other (a write
// that first needs the peer's handshake bytes), so loops ask the stream instead of assuming.
#pragma once

#include "platform/Io.hpp"

#include <cstddef>
#include <sys/uio.h>

namespace KovaNet {
namespace detail {

class Stream {
public:
    virtual ~Stream() = default;
    // The descriptor to wait on.
    virtual int fd() const = 0;
    // As the single-shot calls of Io.hpp: never blocks; EAGAIN when nothing moved.
    virtual IoResult readSome(void* pBuffer, std::size_t nSize) = 0;
    virtual IoResult writeSome(const void* pData, std::size_t nSize) = 0;
    virtual IoResult writeVector(const iovec* pVectors, int nCount) = 0;
    // After an EAGAIN: whether the stream moves on once fd() is readable, or writable.
    virtual bool wantsRead() const = 0;
    virtual bool wantsWrite() const = 0;
    // Ends this side's sending (the peer reads the end of the stream): 0 or an errno.
    virtual int shutdownWrite() = 0;
};

// A stream over a plain connected socket, which it does not own.
class SocketStream final : public Stream {
public:
    explicit SocketStream(int nFd) : m_nFd(nFd) {}
    int fd() const override { return m_nFd; }
    IoResult readSome(void* pBuffer, std::size_t nSize) override;
    IoResult writeSome(const void* pData, std::size_t nSize) override;
    IoResult writeVector(const iovec* pVectors, int nCount) override;
    bool wantsRead() const override { return m_eBlocked == Blocked::Read; }
    bool wantsWrite() const override { return m_eBlocked == Blocked::Write; }
    int shutdownWrite() override;

private:
    enum class Blocked { None, Read, Write };
    IoResult noted(IoResult result, Blocked eOn);

    int m_nFd;
    Blocked m_eBlocked = Blocked::None;
};

} // namespace detail
} // namespace KovaNet
