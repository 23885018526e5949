// The UDP server: what a wait hands back for each datagram, how close ends a wait, and how the
// socket is set up.
#include "KovaException.hpp"
#include "KovaUDPServerSocket.hpp"
#include "KovaUDPSocketConnection.hpp"

#include "TestSupport.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace KovaNet;
using KovaSupport::KovaException;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

constexpr unsigned int kSinkBufferSize = 16777215;
const char* const kReadyRecord = "ready, accepting messages...";

// Opens init to the tests, so that the socket exists before anything is sent to it.
class TestServer : public KovaUDPServerSocket {
public:
    TestServer(int nPort, const KovaString& sBindAddress, unsigned int nBufferSize)
        : KovaUDPServerSocket(nPort, sBindAddress, nBufferSize) {}
    using KovaUDPServerSocket::init;
};

using ServerPtr = KovaSmartPointer<TestServer>;

ServerPtr openServer(const char* pszBindAddress = "127.0.0.1",
                     unsigned int nBufferSize = kSinkBufferSize) {
    ServerPtr spServer(new TestServer(0, pszBindAddress, nBufferSize));
    spServer->init();
    return spServer;
}

struct WaitResult {
    KovaSmartPointer<KovaConnection> spConnection;
    bool bThrew = false;
    std::string sText;
    int nCode = 0;
};

WaitResult waitOnce(KovaUDPServerSocket& server, bool bIdentify) {
    WaitResult result;
    try {
        result.spConnection = server.waitForClient(bIdentify);
    } catch (const KovaException& e) {
        result.bThrew = true;
        result.sText = e.getText();
        result.nCode = e.getCode();
    }
    return result;
}

// A wait on another thread; one that does not end in time is closed and fails the test.
class BackgroundWait {
public:
    BackgroundWait(KovaUDPServerSocket& server, bool bIdentify = false)
        : m_server(server), m_future(std::async(std::launch::async, [&server, bIdentify] {
              return waitOnce(server, bIdentify);
          })) {}
    ~BackgroundWait() {
        if (m_future.valid()) {
            result();
        }
    }
    WaitResult result() {
        if (m_future.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the wait did not end";
            for (int i = 0; i < 100 && m_future.wait_for(100ms) != std::future_status::ready; ++i) {
                m_server.close();
            }
        }
        return m_future.get();
    }

private:
    KovaUDPServerSocket& m_server;
    std::future<WaitResult> m_future;
};

WaitResult waitBounded(KovaUDPServerSocket& server, bool bIdentify = false) {
    return BackgroundWait(server, bIdentify).result();
}

// Sends bytes from a socket bound to sSource to 127.0.0.1:nPort; returns the source port.
int sendRaw(const std::string& sBytes, int nPort, const char* pszSource = "127.0.0.1") {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_NE(fd, -1);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    inet_pton(AF_INET, pszSource, &source.sin_addr);
    socklen_t nLength = sizeof source;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&source), nLength), 0) << errno;
    getsockname(fd, reinterpret_cast<sockaddr*>(&source), &nLength);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(nPort));
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(sendto(fd, sBytes.data(), sBytes.size(), 0, reinterpret_cast<sockaddr*>(&destination),
                     sizeof destination),
              static_cast<ssize_t>(sBytes.size()))
        << errno;
    ::close(fd);
    return ntohs(source.sin_port);
}

std::string readAll(KovaConnection& connection, int nSize) {
    std::string sBytes(static_cast<std::size_t>(nSize), '\0');
    if (nSize > 0) {
        connection.get(&sBytes[0], nSize);
    }
    return sBytes;
}

std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* pDir = opendir("/proc/self/fd");
    while (dirent* pEntry = pDir ? readdir(pDir) : nullptr) {
        if (pEntry->d_name[0] != '.') {
            fds.insert(std::atoi(pEntry->d_name));
        }
    }
    if (pDir) {
        fds.erase(dirfd(pDir));
        closedir(pDir);
    }
    return fds;
}

} // namespace

TEST(UDPServer, TypedValuesOfOneDatagramReadBackInOrder) {
    ServerPtr spServer = openServer();
    EXPECT_EQ(spServer->getPort(), 0);
    int nPort = spServer->getBoundPort();
    ASSERT_GT(nPort, 0);

    KovaUDPSocketConnection sender("127.0.0.1", nPort, false);
    sender.transfer(-1L);
    sender.transfer(static_cast<short>(-2));
    sender.transfer(KovaString("hello"));
    sender.transfer(258);
    sender.transfer(true);
    ASSERT_TRUE(sender.transmit());

    WaitResult result = waitBounded(*spServer);
    ASSERT_FALSE(result.bThrew) << result.sText;
    ASSERT_TRUE(result.spConnection);
    KovaConnection& received = *result.spConnection;
    EXPECT_EQ(received.receiveLong(), 4294967295L);
    EXPECT_EQ(received.receiveShort(), -2);
    EXPECT_EQ(received.receiveString(), "hello");
    EXPECT_EQ(received.receiveInt(), 258);
    EXPECT_EQ(received.receiveShort(), 1);
    // The datagram ends there.
    try {
        received.receiveShort();
        ADD_FAILURE() << "read past the datagram";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), 0);
    }
    EXPECT_TRUE(received.getLocalAccess());
    EXPECT_EQ(received.getRemoteName(), "");
}

TEST(UDPServer, LocalAccessOnlyFrom127001) {
    const std::pair<const char*, bool> cases[] = {{"127.0.0.1", true}, {"127.0.0.2", false}};
    ServerPtr spServer = openServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        sendRaw("\x00\x07"s, spServer->getBoundPort(), c.first);
        WaitResult result = waitBounded(*spServer);
        ASSERT_TRUE(result.spConnection) << result.sText;
        EXPECT_EQ(result.spConnection->getLocalAccess(), c.second);
        EXPECT_EQ(result.spConnection->receiveShort(), 7);
    }
}

TEST(UDPServer, IdentifyNamesTheSender) {
    kvtest::LogCapture log(5);
    ServerPtr spServer = openServer();
    int nSourcePort = sendRaw("x", spServer->getBoundPort());
    WaitResult result = waitBounded(*spServer, true);
    ASSERT_TRUE(result.spConnection) << result.sText;
    const std::string sName = result.spConnection->getRemoteName();
    EXPECT_FALSE(sName.empty());
    EXPECT_TRUE(log.has("KovaUDPServerSocket::receive: Server connected to " + sName + ":" +
                        std::to_string(nSourcePort)));
}

TEST(UDPServer, KeepsAtMostTheBufferSizeAndReusesItsBuffer) {
    struct Case {
        unsigned int nBufferSize;
        std::size_t nSent;
        std::size_t nKept;
    };
    const Case cases[] = {
        {5, 8, 5},
        {kSinkBufferSize, 65507, 65507}, // the largest datagram, whole
        {65507, 65507, 65507},
        {70000, 1000, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("buffer " + std::to_string(c.nBufferSize) + ", sent " +
                     std::to_string(c.nSent));
        ServerPtr spServer = openServer("127.0.0.1", c.nBufferSize);
        std::string sBytes(c.nSent, '\0');
        for (std::size_t i = 0; i < sBytes.size(); ++i) {
            sBytes[i] = static_cast<char>(i * 7 + 1);
        }
        sendRaw(sBytes, spServer->getBoundPort());
        WaitResult result = waitBounded(*spServer);
        ASSERT_TRUE(result.spConnection) << result.sText;
        auto* pBuffer = dynamic_cast<KovaBufferConnection*>(result.spConnection.get());
        ASSERT_NE(pBuffer, nullptr);
        ASSERT_EQ(pBuffer->size(), static_cast<int>(c.nKept));
        EXPECT_EQ(readAll(*pBuffer, pBuffer->size()), sBytes.substr(0, c.nKept));

        // A shorter datagram afterwards carries nothing of the longer one.
        sendRaw("xyz", spServer->getBoundPort());
        result = waitBounded(*spServer);
        ASSERT_TRUE(result.spConnection) << result.sText;
        pBuffer = dynamic_cast<KovaBufferConnection*>(result.spConnection.get());
        ASSERT_NE(pBuffer, nullptr);
        ASSERT_EQ(pBuffer->size(), 3);
        EXPECT_EQ(readAll(*pBuffer, 3), "xyz");
    }
}

TEST(UDPServer, EmptyDatagramEndsTheWaitWithoutAConnection) {
    kvtest::LogCapture log(9);
    ServerPtr spServer = openServer();
    KovaUDPSocketConnection sender("127.0.0.1", spServer->getBoundPort(), false);
    long nError = 0;
    sender.transfer("", 0, &nError); // written, but nothing in it
    ASSERT_EQ(sender.size(), 0);
    ASSERT_TRUE(sender.transmit());

    WaitResult result = waitBounded(*spServer);
    EXPECT_FALSE(result.bThrew) << result.sText;
    EXPECT_FALSE(result.spConnection);
    EXPECT_TRUE(log.has("KovaUDPServerSocket::receive: UDP server: exiting gracefully got no "
                        "message"));

    // The socket stays open for the next datagram.
    sendRaw("\x00\x01"s, spServer->getBoundPort());
    result = waitBounded(*spServer);
    ASSERT_TRUE(result.spConnection) << result.sText;
    EXPECT_EQ(result.spConnection->receiveShort(), 1);
}

// Also for servers that a datagram to 127.0.0.1 on their configured port cannot reach: one
// bound elsewhere, and one whose port the system chose.
TEST(UDPServer, CloseEndsABlockedWait) {
    int nDescriptors = kvtest::openDescriptorCount();
    for (const char* pszBindAddress : {"127.0.0.1", "127.0.0.2"}) {
        SCOPED_TRACE(pszBindAddress);
        kvtest::LogCapture log(9);
        ServerPtr spServer(new TestServer(0, pszBindAddress, kSinkBufferSize));
        {
            BackgroundWait wait(*spServer);
            ASSERT_TRUE(log.waitFor(kReadyRecord));
            spServer->close();
            WaitResult result = wait.result();
            EXPECT_FALSE(result.bThrew) << result.sText;
            EXPECT_FALSE(result.spConnection);
            EXPECT_EQ(spServer->getBoundPort(), 0);
        }
        // Not final: the next wait opens the socket again.
        log.clear();
        BackgroundWait wait(*spServer);
        ASSERT_TRUE(log.waitFor(kReadyRecord));
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in destination{};
        destination.sin_family = AF_INET;
        destination.sin_port = htons(static_cast<uint16_t>(spServer->getBoundPort()));
        inet_pton(AF_INET, pszBindAddress, &destination.sin_addr);
        ASSERT_EQ(sendto(fd, "\x00\x05", 2, 0, reinterpret_cast<sockaddr*>(&destination),
                         sizeof destination),
                  2);
        ::close(fd);
        WaitResult result = wait.result();
        ASSERT_TRUE(result.spConnection) << result.sText;
        EXPECT_EQ(result.spConnection->receiveShort(), 5);
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nDescriptors);
}

TEST(UDPServer, CloseWithoutASocketDoesNothing) {
    ServerPtr spServer(new TestServer(0, "127.0.0.1", kSinkBufferSize));
    spServer->close();
    spServer->close();
    // A later wait is not affected by the earlier closes.
    spServer->init();
    sendRaw("\x00\x02"s, spServer->getBoundPort());
    WaitResult result = waitBounded(*spServer);
    ASSERT_TRUE(result.spConnection) << result.sText;
    EXPECT_EQ(result.spConnection->receiveShort(), 2);
}

TEST(UDPServer, SetUpFailuresAreThrownAndLeaveNothingOpen) {
    ServerPtr spTaken = openServer();
    struct Case {
        int nPort;
        const char* pszBindAddress;
        const char* pszText;
        int nCode;
    };
    const Case cases[] = {
        {spTaken->getBoundPort(), "127.0.0.1", "KovaUDPServerSocket::init: failed to bind socket.",
         EADDRINUSE},
        // A malformed address is refused, not bound to the broadcast address.
        {0, "10.0.0.256", "KovaUDPServerSocket::init: failed to bind socket.", EADDRNOTAVAIL},
        {0, "", "KovaUDPServerSocket::init: failed to bind socket.", EADDRNOTAVAIL},
        {0, "localhost", "KovaUDPServerSocket::init: failed to bind socket.", EADDRNOTAVAIL},
        // Not an address of this host.
        {0, "192.0.2.1", "KovaUDPServerSocket::init: failed to bind socket.", EADDRNOTAVAIL},
    };
    int nDescriptors = kvtest::openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("bind address '") + c.pszBindAddress + "'");
        ServerPtr spServer(new TestServer(c.nPort, c.pszBindAddress, kSinkBufferSize));
        for (int nTry = 0; nTry < 2; ++nTry) { // a failed set-up is tried again in full
            WaitResult result = waitBounded(*spServer);
            EXPECT_TRUE(result.bThrew);
            EXPECT_EQ(result.sText, c.pszText);
            EXPECT_EQ(result.nCode, c.nCode);
        }
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nDescriptors);

    // The way out of a taken port: another port for the next wait.
    ServerPtr spServer(new TestServer(spTaken->getBoundPort(), "127.0.0.1", kSinkBufferSize));
    EXPECT_TRUE(waitBounded(*spServer).bThrew);
    spServer->setPort(0);
    spServer->init();
    sendRaw("\x00\x03"s, spServer->getBoundPort());
    WaitResult result = waitBounded(*spServer);
    ASSERT_TRUE(result.spConnection) << result.sText;
    EXPECT_EQ(result.spConnection->receiveShort(), 3);
}

TEST(UDPServer, DescriptorsAreCloseOnExecAndTheReceiveQueueIsLarge) {
    std::set<int> before = openDescriptors();
    kvtest::LogCapture log(9);
    ServerPtr spServer(new TestServer(0, "127.0.0.1", kSinkBufferSize));
    BackgroundWait wait(*spServer);
    ASSERT_TRUE(log.waitFor(kReadyRecord));

    int nSockets = 0;
    for (int fd : openDescriptors()) {
        if (before.count(fd)) {
            continue;
        }
        SCOPED_TRACE("descriptor " + std::to_string(fd));
        int nFlags = fcntl(fd, F_GETFD);
        EXPECT_NE(nFlags, -1);
        EXPECT_TRUE(nFlags & FD_CLOEXEC);
        int nType = 0;
        socklen_t nLength = sizeof nType;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &nType, &nLength) == 0 && nType == SOCK_DGRAM) {
            ++nSockets;
            // The system doubles what it grants and caps it at its own limit.
            long nLimit = 0;
            if (FILE* pFile = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
                if (std::fscanf(pFile, "%ld", &nLimit) != 1) {
                    nLimit = 0;
                }
                std::fclose(pFile);
            }
            int nQueue = 0;
            nLength = sizeof nQueue;
            ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &nQueue, &nLength), 0);
            EXPECT_GE(nQueue, std::min(nLimit, 4L * 1024 * 1024));
        }
    }
    EXPECT_EQ(nSockets, 1);
    spServer->close();
    EXPECT_FALSE(wait.result().spConnection);
}

// Counts the waits that have started, by their level-9 record, and lets a test wait for
// the next one.
class WaitStarts {
public:
    WaitStarts() {
        auto& log = KovaSupport::KovaLogging::getInstance();
        m_bOldAccess = log.isAccessAllowed();
        m_nOldLevel = log.getLogLevel();
        log.setRecordHandler([this](int, const KovaSupport::KovaString& sText) {
            if (sText.find(kReadyRecord) != std::string::npos) {
                std::lock_guard<std::mutex> guard(m_mutex);
                ++m_nStarts;
                m_condition.notify_all();
            }
        });
        log.setLogLevel(9);
        log.setAccessAllowed(true);
    }
    ~WaitStarts() {
        auto& log = KovaSupport::KovaLogging::getInstance();
        log.setAccessAllowed(m_bOldAccess);
        log.setLogLevel(m_nOldLevel);
        log.setRecordHandler(nullptr);
    }
    // Waits until more than nSeen waits have started; returns the number started.
    int waitBeyond(int nSeen) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, 10s, [&] { return m_nStarts > nSeen; });
        return m_nStarts;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_nStarts = 0;
    bool m_bOldAccess;
    int m_nOldLevel;
};

// The callback sink's use: one thread waits in a loop, another waits for the set-up, and
// close comes from a third, while a wait blocks, while a datagram is being taken, and while
// the next wait opens the socket again. Every close must end the wait it meets, and none may
// make a later set-up fail.
TEST(UDPServer, CloseAtAnyMomentOfAWaitLoopIsSafe) {
    ServerPtr spServer = openServer();
    const int nPort = spServer->getBoundPort();
    spServer->close();
    spServer->setPort(nPort); // reopened on the same port each time

    WaitStarts starts;
    std::atomic<bool> bStop(false);
    std::atomic<int> nReceived(0), nEnded(0), nFailures(0);
    auto waiter = std::async(std::launch::async, [&] {
        while (!bStop) {
            WaitResult result = waitOnce(*spServer, false);
            if (result.bThrew) {
                ++nFailures;
            } else if (result.spConnection) {
                ++nReceived;
            } else {
                ++nEnded;
            }
        }
    });
    auto initWaiter = std::async(std::launch::async, [&] { spServer->waitForInit(); });
    EXPECT_EQ(initWaiter.wait_for(10s), std::future_status::ready);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(static_cast<uint16_t>(nPort));
    destination.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const char message[8] = {0, 0, 0, 1, 0, 0, 0, 0};
    int nSeen = 0;
    for (int i = 0; i < 200; ++i) {
        int nStarted = starts.waitBeyond(nSeen);
        if (nStarted == nSeen) {
            ADD_FAILURE() << "no wait started after round " << i;
            break;
        }
        nSeen = nStarted;
        if (i % 2 == 1) {
            sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&destination),
                   sizeof destination);
        }
        spServer->close();
        if (i % 4 == 3) {
            std::this_thread::yield();
            spServer->close(); // meets the loop between two waits, or opening the socket
        }
    }
    // Then closes in quick succession while datagrams keep coming, so that they also meet
    // the loop between two waits, with the socket open and no wait using it.
    std::atomic<bool> bSending(true);
    auto sender = std::async(std::launch::async, [&] {
        while (bSending) {
            sendto(fd, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&destination),
                   sizeof destination);
        }
    });
    for (int i = 0; i < 1000; ++i) {
        int nBefore = nReceived + nEnded;
        auto deadline = std::chrono::steady_clock::now() + 2s;
        spServer->close();
        while (nReceived + nEnded == nBefore && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    bSending = false;
    sender.get();
    ::close(fd);
    bStop = true;
    // A close that lands between two waits is not final, so close until the loop has ended.
    for (int i = 0; i < 500 && waiter.wait_for(20ms) != std::future_status::ready; ++i) {
        spServer->close();
    }
    EXPECT_EQ(waiter.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(nFailures.load(), 0);
    EXPECT_GT(nEnded.load(), 0);
}
