// Helpers for the TCP tests: a wait for one client running on its own thread, and raw
// loopback sockets for peers that the library does not make.
#pragma once

#include "KovaServerSocket.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tcptest {

using KovaNet::KovaConnection;
using KovaNet::KovaServerSocket;
using KovaSupport::KovaSmartPointer;

constexpr std::chrono::seconds kTimeout(10);

// One waitForClient on another thread. A wait still blocked at the end of the test is
// released by closing the server, so a failing test cannot hang.
class PendingAccept {
public:
    explicit PendingAccept(KovaServerSocket& server, bool bIdentify = false)
        : m_server(server), m_future(std::async(std::launch::async, [&server, bIdentify] {
              return server.waitForClient(bIdentify);
          })) {}
    ~PendingAccept() {
        for (int i = 0;
             i < 1000 && m_future.valid() &&
             m_future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
             ++i) {
            m_server.close();
        }
    }
    bool finished(std::chrono::milliseconds timeout = kTimeout) {
        return m_future.wait_for(timeout) == std::future_status::ready;
    }
    // The wait's result (rethrows its exception); null after a time-out.
    KovaSmartPointer<KovaConnection> get() {
        if (!finished()) {
            ADD_FAILURE() << "waitForClient did not return";
            return KovaSmartPointer<KovaConnection>();
        }
        return m_future.get();
    }

private:
    KovaServerSocket& m_server;
    std::future<KovaSmartPointer<KovaConnection>> m_future;
};

inline sockaddr_in loopback(const char* pszAddress, int nPort) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = inet_addr(pszAddress);
    return address;
}

// A connected raw client socket from the given source address; -1 on failure.
inline int rawConnect(int nPort, const char* pszSource = "127.0.0.1") {
    int nSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source = loopback(pszSource, 0);
    sockaddr_in target = loopback("127.0.0.1", nPort);
    if (::bind(nSocket, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
        ::connect(nSocket, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(nSocket);
        return -1;
    }
    return nSocket;
}

// Reads exactly n bytes from a raw socket; the bytes read before a failure otherwise.
inline std::string rawRead(int nSocket, std::size_t n) {
    std::string s(n, '\0');
    std::size_t nGot = 0;
    while (nGot < n) {
        ssize_t r = ::recv(nSocket, &s[nGot], n - nGot, 0);
        if (r <= 0) {
            break;
        }
        nGot += static_cast<std::size_t>(r);
    }
    s.resize(nGot);
    return s;
}

inline void rawWrite(int nSocket, const std::string& s) {
    ASSERT_EQ(::send(nSocket, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

} // namespace tcptest
