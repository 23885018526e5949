// Helpers of the hostile-peer tests: a raw peer that sends whatever bytes a test chooses to a
// sink's callback address (loopback or a Unix socket only), and builders of notification bytes.
#pragma once

#include "KovaString.hpp"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace hostile {

// A 32-bit value, most significant byte first.
inline std::string be32(uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    }
    return s;
}

// A handle as a sink reads it: eight bytes, the low 32 bits first.
inline std::string handle(uint32_t h) {
    return be32(h) + std::string(4, '\0');
}

inline std::string typedString(const std::string& s) {
    return be32(static_cast<uint32_t>(s.size())) + s;
}

inline int portOf(const KovaSupport::KovaString& sAddress) {
    return std::atoi(sAddress.substr(sAddress.rfind(':') + 1).c_str());
}

class RawPeer {
public:
    RawPeer(const std::string& sTransport, const KovaSupport::KovaString& sAddress,
            const std::string& sPipeDir)
        : m_bStream(sTransport != "udp") {
        if (sTransport == "pipe") {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            std::string sPath = sPipeDir + sAddress.substr(5);
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sPath.c_str());
            m_bConnected =
                ::connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
        } else {
            m_fd = ::socket(AF_INET, (m_bStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
            struct sockaddr_in addr = {};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(portOf(sAddress)));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            m_bConnected =
                ::connect(m_fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
        }
    }
    ~RawPeer() { closeNow(); }
    bool connected() const { return m_bConnected; }
    // Sends everything (a stream may take several calls); false when the sink has gone away,
    // which a hostile message may well cause.
    bool send(const std::string& sBytes) {
        std::size_t nSent = 0;
        do {
            ssize_t n = ::send(m_fd, sBytes.data() + nSent, sBytes.size() - nSent, MSG_NOSIGNAL);
            if (n < 0) {
                return false;
            }
            nSent += static_cast<std::size_t>(n);
        } while (m_bStream && nSent < sBytes.size());
        return true;
    }
    // Ends a TCP connection with a reset instead of an orderly close.
    void reset() {
        struct linger lg = {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        closeNow();
    }
    void closeNow() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

private:
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    int m_fd = -1;
    bool m_bStream;
    bool m_bConnected = false;
};

} // namespace hostile
