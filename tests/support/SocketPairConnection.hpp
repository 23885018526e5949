// A small stream transport for tests: a KovaConnection over one end of a Unix socketpair, the
// test holding the other end as the peer. It connects like the real transports do (service
// request, then connected, then initialize) and counts what the core asks of it.
#pragma once

#include "KovaConnection.hpp"
#include "KovaException.hpp"

#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtest {

class SocketPairConnection : public KovaNet::KovaConnection {
public:
    SocketPairConnection() : KovaConnection(true, "peer"), m_nFd(-1), m_nPeer(-1) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            m_nFd = fds[0];
            m_nPeer = fds[1];
        }
    }
    ~SocketPairConnection() override {
        closeFd(m_nFd);
        closeFd(m_nPeer);
    }

    using KovaConnection::transfer;

    bool valid() const { return m_nFd >= 0 && m_nPeer >= 0; }
    bool connected() const { return m_bConnected; }

    // The peer's side.
    void peerSend(const std::string& sBytes) {
        ::send(m_nPeer, sBytes.data(), sBytes.size(), MSG_NOSIGNAL);
    }
    // Everything the connection has sent so far that the peer has not read yet.
    std::string peerReceived() {
        std::string s;
        char buf[4096];
        for (;;) {
            ssize_t n = ::recv(m_nPeer, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            s.append(buf, static_cast<std::size_t>(n));
        }
        return s;
    }
    void peerClose() { closeFd(m_nPeer); }

    void disconnect() override {
        if (m_bConnected) {
            cleanup();
        }
    }

    long transfer(const char* buf, long bufLen, long* error) override {
        ++m_nTransfers;
        if (m_bFailSend) {
            *error = EPIPE;
            return -1;
        }
        long nDone = 0;
        while (nDone < bufLen) {
            ssize_t n =
                ::send(m_nFd, buf + nDone, static_cast<std::size_t>(bufLen - nDone), MSG_NOSIGNAL);
            if (n < 0) {
                *error = errno;
                return -1;
            }
            nDone += n;
        }
        *error = 0;
        return nDone;
    }

    long receive(char* bufPtr, long toRead, long* error, bool) override {
        long nDone = 0;
        while (nDone < toRead) {
            ssize_t n = ::recv(m_nFd, bufPtr + nDone, static_cast<std::size_t>(toRead - nDone), 0);
            if (n < 0) {
                *error = errno;
                return -1;
            }
            if (n == 0) {
                *error = ENOTCONN;
                return -1;
            }
            nDone += n;
        }
        *error = 0;
        return nDone;
    }

    // Blocks until bytes are there or the peer has closed, as the socket transports do.
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override {
        if (++m_nPeeks > m_nPeekLimit && m_nPeekLimit > 0) {
            // A caller that keeps peeking at a closed peer would never return.
            throw KovaSupport::KovaException("SocketPairConnection::peekBytes: peeked for ever",
                                             -1);
        }
        ssize_t n = ::recv(m_nFd, pBuffer, static_cast<std::size_t>(nSize), MSG_PEEK);
        if (n < 0) {
            nErrorCode = errno;
            nSize = 0;
            return false;
        }
        nErrorCode = 0;
        nSize = static_cast<int>(n);
        return n != 0;
    }

    int m_nEstablishCalls = 0;
    int m_nInitializeCalls = 0;
    int m_nTransfers = 0;
    int m_nPeeks = 0;
    int m_nPeekLimit = 0; // 0: no limit
    bool m_bFailSend = false;

protected:
    int establishImpl(KovaNet::KovaString&) override {
        ++m_nEstablishCalls;
        if (m_bConnected) {
            return 0;
        }
        connectToService();
        m_bConnected = true;
        initialize();
        return 0;
    }
    void initialize() override { ++m_nInitializeCalls; }

private:
    static void closeFd(int& nFd) {
        if (nFd >= 0) {
            ::close(nFd);
            nFd = -1;
        }
    }

    int m_nFd;
    int m_nPeer;
};

} // namespace kvtest
