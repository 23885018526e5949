// The system layer: what each place that takes clients does with each accept error, the bind
// address parser, connects and transfers within a deadline on real sockets, and descriptors
// that never leak into a program the process runs.
#include "platform/AcceptErrors.hpp"
#include "platform/Descriptor.hpp"
#include "platform/Io.hpp"
#include "platform/PipeAddress.hpp"
#include "platform/PipeNameClaim.hpp"
#include "platform/Poller.hpp"
#include "platform/SinkRecord.hpp"
#include "platform/Socket.hpp"
#include "platform/SocketOps.hpp"
#include "platform/Stream.hpp"
#include "platform/Wake.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace {

using namespace KovaNet::detail;

// ---- the accept table ------------------------------------------------------------------------

TEST(AcceptErrors, EachSiteKeepsItsOwnOutcomes) {
    using A = AcceptAction;
    constexpr A Again = A::Again, Skip = A::Skip, Wait = A::WaitAgain, LogWait = A::LogAndWait,
                Pause = A::Pause, Evict = A::Evict, End = A::End, Code = A::EndWithCode,
                Fail = A::Fail, PauseFail = A::PauseThenFail;
    struct Case {
        const char* pszName;
        int nError;
        // TCP server, UDP server, pipe server, sink stream accept, sink datagram receive.
        A expected[5];
    };
    const Case cases[] = {
        // Interrupted: the accept wrapper repeats it; a datagram server's receive ends on it.
        {"EINTR", EINTR, {Again, Code, Again, Again, Again}},
        {"EAGAIN", EAGAIN, {Wait, Wait, Wait, Wait, Wait}},
        {"EWOULDBLOCK", EWOULDBLOCK, {Wait, Wait, Wait, Wait, Wait}},
        {"ECONNABORTED", ECONNABORTED, {Pause, Pause, Wait, Skip, Skip}},
        {"EPROTO", EPROTO, {Pause, Pause, Fail, Skip, Skip}},
        {"EPERM", EPERM, {Pause, Pause, Fail, Skip, Skip}},
        {"EBADF", EBADF, {End, Code, Fail, LogWait, Skip}},
        {"ENOTSOCK", ENOTSOCK, {End, Code, Fail, LogWait, Skip}},
        {"ENONET", ENONET, {End, Code, Fail, LogWait, Skip}},
        {"EHOSTDOWN", EHOSTDOWN, {End, Code, Fail, LogWait, Skip}},
        {"ECONNRESET", ECONNRESET, {Pause, Code, Fail, LogWait, Skip}},
        {"EMFILE", EMFILE, {Pause, Pause, PauseFail, Evict, Skip}},
        {"ENFILE", ENFILE, {Pause, Pause, PauseFail, Evict, Skip}},
        {"ENOBUFS", ENOBUFS, {Pause, Pause, PauseFail, Pause, Pause}},
        {"ENOMEM", ENOMEM, {Pause, Pause, PauseFail, Pause, Pause}},
        // Errors no list names: a queued ICMP error on a datagram socket, and others.
        {"ECONNREFUSED", ECONNREFUSED, {Pause, Pause, Fail, LogWait, Skip}},
        {"EINVAL", EINVAL, {Pause, Pause, Fail, LogWait, Skip}},
        {"ENETDOWN", ENETDOWN, {Pause, Pause, Fail, LogWait, Skip}},
        {"EOPNOTSUPP", EOPNOTSUPP, {Pause, Pause, Fail, LogWait, Skip}},
    };
    const AcceptSite sites[] = {AcceptSite::TcpServer, AcceptSite::UdpServer,
                                AcceptSite::PipeServer, AcceptSite::SinkStream,
                                AcceptSite::SinkDatagram};
    const char* siteNames[] = {"TCP server", "UDP server", "pipe server", "sink stream",
                               "sink datagram"};
    for (const Case& c : cases) {
        for (int nSite = 0; nSite < 5; ++nSite) {
            EXPECT_STREQ(actionName(acceptAction(sites[nSite], c.nError)),
                         actionName(c.expected[nSite]))
                << c.pszName << " at the " << siteNames[nSite];
        }
    }
}

TEST(AcceptErrors, RealFailuresReachTheTableAsTheirCodes) {
    // A non-blocking listener without clients, and something that is not a socket at all.
    Descriptor listener;
    ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, listener), 0);
    sockaddr_in address{};
    ASSERT_EQ(makeBindAddress("127.0.0.1", 0, address), 0);
    ASSERT_EQ(bindTo(listener.get(), address), 0);
    ASSERT_EQ(listenOn(listener.get(), 4), 0);
    Descriptor client;
    EXPECT_EQ(acceptConnection(listener.get(), client, nullptr, nullptr, true), EAGAIN);
    EXPECT_FALSE(client.valid());
    EXPECT_EQ(acceptAction(AcceptSite::TcpServer, EAGAIN), AcceptAction::WaitAgain);

    Waker notASocket;
    EXPECT_EQ(acceptConnection(notASocket.fd(), client, nullptr, nullptr, true), ENOTSOCK);
    EXPECT_EQ(acceptAction(AcceptSite::TcpServer, ENOTSOCK), AcceptAction::End);
}

// ---- bind addresses --------------------------------------------------------------------------

TEST(BindAddress, OnlyStarOrStrictDottedDecimal) {
    struct Case {
        const char* pszText;
        int nExpected;
        const char* pszAddress; // dotted form when accepted
    };
    const Case cases[] = {
        {"*", 0, "0.0.0.0"},
        {"127.0.0.1", 0, "127.0.0.1"},
        {"0.0.0.0", 0, "0.0.0.0"},
        {"255.255.255.255", 0, "255.255.255.255"},
        {"10.1.2.3", 0, "10.1.2.3"},
        // Never the broadcast address of a malformed text.
        {"", EADDRNOTAVAIL, nullptr},
        {"256.1.1.1", EADDRNOTAVAIL, nullptr},
        {"10.0.0.256", EADDRNOTAVAIL, nullptr},
        {"1.2.3", EADDRNOTAVAIL, nullptr},
        {"1.2.3.4.5", EADDRNOTAVAIL, nullptr},
        {" 127.0.0.1", EADDRNOTAVAIL, nullptr},
        {"127.0.0.1 ", EADDRNOTAVAIL, nullptr},
        {"127.0.0.1 x", EADDRNOTAVAIL, nullptr},
        {"0x7f.0.0.1", EADDRNOTAVAIL, nullptr},
        {"2130706433", EADDRNOTAVAIL, nullptr},
        {"localhost", EADDRNOTAVAIL, nullptr},
        {"**", EADDRNOTAVAIL, nullptr},
        {"::1", EADDRNOTAVAIL, nullptr},
        {nullptr, EADDRNOTAVAIL, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszText ? std::string("'") + c.pszText + "'" : std::string("null"));
        in_addr address{};
        address.s_addr = htonl(0x01020304);
        ASSERT_EQ(parseBindAddress(c.pszText, address), c.nExpected);
        if (c.pszAddress) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address, text, sizeof text);
            EXPECT_STREQ(text, c.pszAddress);
        }
    }
    sockaddr_in socketAddress{};
    ASSERT_EQ(makeBindAddress("127.0.0.1", 0x12345, socketAddress), 0);
    EXPECT_EQ(socketAddress.sin_family, AF_INET);
    EXPECT_EQ(ntohs(socketAddress.sin_port), 0x2345) << "only the low 16 bits are the port";
}

// ---- connect within a deadline ---------------------------------------------------------------

struct TcpListener {
    Descriptor fd;
    int nPort = 0;
    explicit TcpListener(int nBacklog) {
        EXPECT_EQ(openSocket(AF_INET, SOCK_STREAM, fd), 0);
        sockaddr_in address{};
        makeBindAddress("127.0.0.1", 0, address);
        EXPECT_EQ(bindTo(fd.get(), address), 0);
        EXPECT_EQ(listenOn(fd.get(), nBacklog), 0);
        EXPECT_EQ(localAddress(fd.get(), address), 0);
        nPort = ntohs(address.sin_port);
    }
};

sockaddr_in loopback(int nPort) {
    sockaddr_in address{};
    makeBindAddress("127.0.0.1", nPort, address);
    return address;
}

long long elapsedMs(long long nStart) {
    return monotonicMs() - nStart;
}

TEST(ConnectWithin, TcpListeningRefusedAndFullBacklog) {
    constexpr int kLimitMs = 300;
    TcpListener listening(4);
    {
        Descriptor s;
        ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM, s), 0);
        EXPECT_EQ(connectWithin(s.get(), loopback(listening.nPort), kLimitMs), 0);
        bool bNonBlocking = true;
        ASSERT_EQ(isNonBlocking(s.get(), bNonBlocking), 0);
        EXPECT_FALSE(bNonBlocking) << "a blocking socket must block again after the connect";
        timeval tv{1, 1};
        socklen_t nLength = sizeof tv;
        ASSERT_EQ(::getsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &nLength), 0);
        EXPECT_TRUE(tv.tv_sec == 0 && tv.tv_usec == 0)
            << "the connect's limit must not bound writes";
    }
    {
        // A socket the caller opened non-blocking stays so.
        Descriptor s;
        ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, s), 0);
        EXPECT_EQ(connectWithin(s.get(), loopback(listening.nPort), kLimitMs), 0);
        bool bNonBlocking = false;
        ASSERT_EQ(isNonBlocking(s.get(), bNonBlocking), 0);
        EXPECT_TRUE(bNonBlocking);
    }

    int nClosedPort = 0;
    {
        TcpListener gone(1);
        nClosedPort = gone.nPort;
    }
    for (int nLimit : {kLimitMs, 0}) {
        Descriptor s;
        ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM, s), 0);
        EXPECT_EQ(connectWithin(s.get(), loopback(nClosedPort), nLimit), ECONNREFUSED)
            << "limit " << nLimit;
    }

    // A listener that never accepts: once its queue is full, a new client's handshake is not
    // answered, and only the limit ends the connect.
    TcpListener full(0);
    std::vector<Descriptor> queued;
    int nLast = 0;
    long long nTook = 0;
    for (int i = 0; i < 16; ++i) {
        Descriptor s;
        ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM, s), 0);
        long long nStart = monotonicMs();
        nLast = connectWithin(s.get(), loopback(full.nPort), kLimitMs);
        nTook = elapsedMs(nStart);
        if (nLast != 0) {
            break;
        }
        queued.push_back(std::move(s));
    }
    EXPECT_EQ(nLast, ETIMEDOUT);
    EXPECT_GE(nTook, kLimitMs - 5);
    EXPECT_LT(nTook, kLimitMs + 2000);
}

class PipeConnectWithin : public ::testing::Test {
protected:
    PipeConnectWithin() { ::chmod(m_dir.path().c_str(), 0770); }
    sockaddr_un addressOf(const std::string& sName, socklen_t& nLength) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string sPath = m_dir.dir() + sName;
        std::memcpy(address.sun_path, sPath.c_str(), sPath.size() + 1);
        nLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sPath.size());
        return address;
    }
    Descriptor listenAt(const std::string& sName, int nBacklog) {
        Descriptor fd;
        EXPECT_EQ(openSocket(AF_UNIX, SOCK_STREAM, fd), 0);
        socklen_t nLength = 0;
        sockaddr_un address = addressOf(sName, nLength);
        EXPECT_EQ(bindTo(fd.get(), address, nLength), 0);
        EXPECT_EQ(listenOn(fd.get(), nBacklog), 0);
        return fd;
    }
    kvtest::TempDir m_dir;
};

TEST_F(PipeConnectWithin, ListeningRefusedMissingAndFullBacklog) {
    constexpr int kLimitMs = 300;
    Descriptor listening = listenAt("open", 4);
    // A socket file whose server has gone, and a name with no file.
    kvtest::makeStaleSocket(m_dir.dir() + "stale");
    struct Case {
        const char* pszName;
        int nExpected;
    };
    const Case cases[] = {{"open", 0}, {"stale", ECONNREFUSED}, {"missing", ENOENT}};
    for (const Case& c : cases) {
        for (int nLimit : {kLimitMs, 0}) {
            SCOPED_TRACE(std::string(c.pszName) + " limit " + std::to_string(nLimit));
            Descriptor s;
            ASSERT_EQ(openSocket(AF_UNIX, SOCK_STREAM, s), 0);
            socklen_t nLength = 0;
            sockaddr_un address = addressOf(c.pszName, nLength);
            EXPECT_EQ(connectWithin(s.get(), address, nLength, nLimit), c.nExpected);
        }
    }

    Descriptor full = listenAt("full", 0);
    std::vector<Descriptor> queued;
    int nLast = 0;
    long long nTook = 0;
    for (int i = 0; i < 16; ++i) {
        Descriptor s;
        ASSERT_EQ(openSocket(AF_UNIX, SOCK_STREAM, s), 0);
        socklen_t nLength = 0;
        sockaddr_un address = addressOf("full", nLength);
        long long nStart = monotonicMs();
        nLast = connectWithin(s.get(), address, nLength, kLimitMs);
        nTook = elapsedMs(nStart);
        if (nLast != 0) {
            break;
        }
        queued.push_back(std::move(s));
    }
    EXPECT_EQ(nLast, ETIMEDOUT);
    EXPECT_GE(nTook, kLimitMs - 5);
    EXPECT_LT(nTook, kLimitMs + 2000);
    ASSERT_FALSE(queued.empty());

    // The limit of the connect does not stay on the connection's sends.
    timeval tv{1, 0};
    socklen_t nSize = sizeof tv;
    ASSERT_EQ(getsockopt(queued.front().get(), SOL_SOCKET, SO_SNDTIMEO, &tv, &nSize), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
}

// ---- send all, receive all -------------------------------------------------------------------

struct Pair {
    Descriptor a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

TEST(Transfer, GatheredBytesArriveWholeAcrossShortReads) {
    Pair pair;
    std::string sHead = "head", sBody(100000, 'x'), sTail = "tail";
    for (std::size_t i = 0; i < sBody.size(); ++i) {
        sBody[i] = static_cast<char>('a' + i % 26);
    }
    iovec out[] = {{&sHead[0], sHead.size()},
                   {nullptr, 0},
                   {&sBody[0], sBody.size()},
                   {&sTail[0], sTail.size()}};
    const std::size_t nTotal = sHead.size() + sBody.size() + sTail.size();

    // More than the socket holds: the sender waits for the reader, who takes it in pieces.
    std::string sIn(nTotal, '\0');
    std::size_t nGot = 0;
    int nReceived = -1;
    std::thread reader([&] {
        iovec in[] = {{&sIn[0], 3}, {&sIn[3], 7000}, {&sIn[7003], nTotal - 7003}};
        nReceived = receiveAllWithin(pair.b.get(), in, 3, 10000, &nGot);
    });
    std::size_t nSent = 0;
    EXPECT_EQ(sendAllWithin(pair.a.get(), out, 4, 10000, &nSent), 0);
    reader.join();
    EXPECT_EQ(nSent, nTotal);
    EXPECT_EQ(nReceived, 0);
    EXPECT_EQ(nGot, nTotal);
    EXPECT_EQ(sIn, sHead + sBody + sTail);
}

TEST(Transfer, DeadlinesAndClosedPeers) {
    Pair pair;
    // Part of a message, then nothing: the limit ends the receive, with what came counted.
    ASSERT_EQ(sendAllWithin(pair.a.get(), "abc", 3, 1000), 0);
    char buf[6] = {};
    std::size_t nGot = 99;
    EXPECT_EQ(receiveAllWithin(pair.b.get(), buf, 6, 50, &nGot), ETIMEDOUT);
    EXPECT_EQ(nGot, 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // The rest comes; a limit of 0 takes what is there without waiting.
    ASSERT_EQ(sendAllWithin(pair.a.get(), "def", 3, 1000), 0);
    EXPECT_EQ(receiveAllWithin(pair.b.get(), buf + 3, 3, 0, &nGot), 0);
    EXPECT_EQ(std::string(buf, 6), "abcdef");

    // A reader that never reads: the sender stops at its limit, having sent what fitted.
    setSendBuffer(pair.a.get(), 4096);
    std::string sBig(1 << 20, 'z');
    std::size_t nSent = 0;
    EXPECT_EQ(sendAllWithin(pair.a.get(), sBig.data(), sBig.size(), 50, &nSent), ETIMEDOUT);
    EXPECT_GT(nSent, 0u);
    EXPECT_LT(nSent, sBig.size());

    // The peer goes: the reader learns of it, and a sender gets EPIPE, not SIGPIPE.
    pair.b.reset();
    EXPECT_EQ(sendAllWithin(pair.a.get(), "x", 1, 1000), EPIPE);
    Pair other;
    other.a.reset();
    EXPECT_EQ(receiveAllWithin(other.b.get(), buf, 1, 1000, &nGot), ENOTCONN);
    EXPECT_EQ(nGot, 0u);
}

TEST(Transfer, SocketStreamSaysWhatItWaitsFor) {
    Pair pair;
    SocketStream stream(pair.a.get());
    char c = 0;
    IoResult r = stream.readSome(&c, 1);
    EXPECT_TRUE(r.wouldBlock());
    EXPECT_TRUE(stream.wantsRead());
    EXPECT_FALSE(stream.wantsWrite());

    setSendBuffer(pair.a.get(), 4096);
    std::string sChunk(65536, 'q');
    bool bBlocked = false;
    for (int i = 0; i < 1000 && !bBlocked; ++i) {
        iovec v[] = {{&sChunk[0], 100}, {&sChunk[100], sChunk.size() - 100}};
        r = stream.writeVector(v, 2);
        bBlocked = r.wouldBlock();
        ASSERT_TRUE(bBlocked || r.ok()) << r.nError;
    }
    ASSERT_TRUE(bBlocked);
    EXPECT_TRUE(stream.wantsWrite());
    EXPECT_FALSE(stream.wantsRead());

    ASSERT_EQ(writeSome(pair.b.get(), "y", 1).nBytes, 1u);
    r = stream.readSome(&c, 1);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(c, 'y');
    EXPECT_FALSE(stream.wantsRead());

    // The end of the stream is no error. (A peer that closes with bytes unread resets instead.)
    Pair quiet;
    SocketStream other(quiet.a.get());
    EXPECT_EQ(other.shutdownWrite(), 0);
    EXPECT_TRUE(readSome(quiet.b.get(), &c, 1).bClosed);
    quiet.b.reset();
    r = other.readSome(&c, 1);
    EXPECT_TRUE(r.bClosed);
    EXPECT_EQ(r.nError, 0);
}

TEST(Poller, ReportsTagsUntilRemoved) {
    Poller poller;
    ASSERT_EQ(poller.open(), 0);
    Waker waker;
    ASSERT_EQ(poller.add(waker.fd(), EPOLLIN, 42), 0);
    epoll_event events[4];
    int nError = 0;
    EXPECT_EQ(poller.wait(events, 4, 0, nError), 0);
    waker.wake();
    ASSERT_EQ(poller.wait(events, 4, 10000, nError), 1);
    EXPECT_EQ(events[0].data.u64, 42u);
    ASSERT_EQ(poller.modify(waker.fd(), EPOLLIN, 7), 0);
    ASSERT_EQ(poller.wait(events, 4, 10000, nError), 1);
    EXPECT_EQ(events[0].data.u64, 7u);
    ASSERT_EQ(poller.remove(waker.fd()), 0);
    EXPECT_EQ(poller.wait(events, 4, 0, nError), 0);
    EXPECT_EQ(poller.remove(waker.fd()), ENOENT);
}

// ---- descriptors -----------------------------------------------------------------------------

bool isOpen(int nFd) {
    return fcntl(nFd, F_GETFD) != -1;
}

TEST(Descriptors, EveryOneOpenedIsCloseOnExec) {
    TcpListener listener(4);
    Descriptor connecting;
    Poller poller;
    Waker waker;
    struct Opener {
        const char* pszName;
        std::function<int(Descriptor&)> open; // 0 or an errno
    };
    const Opener openers[] = {
        {"TCP socket", [](Descriptor& d) { return openSocket(AF_INET, SOCK_STREAM, d); }},
        {"UDP socket",
         [](Descriptor& d) { return openSocket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, d); }},
        {"local socket", [](Descriptor& d) { return openSocket(AF_UNIX, SOCK_STREAM, d); }},
        {"socket of the first interface",
         [](Descriptor& d) {
             d = openSocket(AF_INET, SOCK_STREAM);
             return d.valid() ? 0 : errno;
         }},
        {"accepted",
         [&](Descriptor& d) {
             openSocket(AF_INET, SOCK_STREAM, connecting);
             connectWithin(connecting.get(), loopback(listener.nPort), 1000);
             return acceptConnection(listener.fd.get(), d, nullptr, nullptr, false);
         }},
        {"accepted non-blocking",
         [&](Descriptor& d) {
             openSocket(AF_INET, SOCK_STREAM, connecting);
             connectWithin(connecting.get(), loopback(listener.nPort), 1000);
             waitFor(listener.fd.get(), POLLIN, 10000);
             return acceptConnection(listener.fd.get(), d, nullptr, nullptr, true);
         }},
        {"duplicate", [&](Descriptor& d) { return duplicate(connecting.get(), d); }},
    };
    std::vector<Descriptor> kept;
    for (const Opener& opener : openers) {
        SCOPED_TRACE(opener.pszName);
        Descriptor d;
        ASSERT_EQ(opener.open(d), 0);
        ASSERT_TRUE(d.valid());
        EXPECT_NE(fcntl(d.get(), F_GETFD) & FD_CLOEXEC, 0);
        kept.push_back(std::move(d));
    }
    ASSERT_EQ(poller.open(), 0);
    EXPECT_NE(fcntl(poller.fd(), F_GETFD) & FD_CLOEXEC, 0) << "poller";
    EXPECT_NE(fcntl(waker.fd(), F_GETFD) & FD_CLOEXEC, 0) << "waker";
}

TEST(Descriptors, ClosedOnceByTheirOneOwner) {
    Descriptor first;
    ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM, first), 0);
    int nFd = first.get();
    Descriptor second(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(isOpen(nFd)) << "a move must not close";
    // The owner's close keeps errno, so a failure being reported survives the clean-up.
    errno = ECONNREFUSED;
    second.reset();
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(isOpen(nFd));
    {
        Descriptor third;
        ASSERT_EQ(openSocket(AF_INET, SOCK_STREAM, third), 0);
        nFd = third.get();
        int nKept = third.release();
        EXPECT_EQ(nKept, nFd);
    }
    EXPECT_TRUE(isOpen(nFd)) << "a released descriptor belongs to the caller";
    Descriptor fourth(nFd);
}

TEST(PipeAddress, NamesThatLeaveTheDirectoryOrDoNotFit) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", dir.path().c_str());
    struct Case {
        std::string sName;
        int nExpected;
    };
    const Case cases[] = {
        {"abc", 0},
        {"a/b", 0},
        {"..x", 0},
        {"..", EINVAL},
        {"a/../b", EINVAL},
        {"a/..", EINVAL},
        {std::string("a\0b", 3), EINVAL},
        {std::string(200, 'n'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        sockaddr_un address{};
        unsigned int nLength = 0;
        ASSERT_EQ(makePipeAddress(c.sName, address, nLength), c.nExpected);
        if (c.nExpected == 0) {
            std::string sPath = dir.dir() + c.sName;
            EXPECT_EQ(std::string(address.sun_path), sPath);
            EXPECT_EQ(nLength, offsetof(sockaddr_un, sun_path) + sPath.size());
        }
    }
}

// ---- pipe names and sink records ------------------------------------------------------------

// A Unix socket bound at sPath: listening (live) or closed at once (stale, the file left).
void bindLocalSocket(const std::string& sPath, bool bListen, Descriptor& socket) {
    ASSERT_EQ(openSocket(AF_UNIX, SOCK_STREAM, socket), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(sPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, sPath.data(), sPath.size());
    ASSERT_EQ(bindTo(socket.get(), address, sizeof address), 0);
    if (bListen) {
        ASSERT_EQ(listenOn(socket.get(), 4), 0);
    } else {
        socket.reset();
    }
}

// Runs in sDir and goes back to where it was.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& sDir)
        : m_old(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(::chdir(sDir.c_str()), 0);
    }
    ~ScopedWorkingDirectory() { EXPECT_EQ(::fchdir(m_old.get()), 0); }

private:
    Descriptor m_old;
};

TEST(ProbePipe, ANameWithoutADirectoryIsJudgedInTheWorkingDirectory) {
    kvtest::TempDir dir;
    Descriptor live, stale;
    bindLocalSocket(dir.dir() + "live", true, live);
    bindLocalSocket(dir.dir() + "stale", false, stale);
    ASSERT_EQ(::mkdir((dir.dir() + "sub").c_str(), 0700), 0);
    struct Case {
        const char* pszName;
        PipeLiveness eExpected;
    };
    const Case cases[] = {
        {"live", PipeLiveness::Live},
        {"stale", PipeLiveness::Stale},
        {"missing", PipeLiveness::Gone},
        {"sub", PipeLiveness::Stale}, // not a socket, as with a full path
    };
    ScopedWorkingDirectory here(dir.path());
    for (const Case& c : cases) {
        // Whatever errno held before must not decide the outcome.
        for (int nBefore : {0, ENOENT, EACCES}) {
            SCOPED_TRACE(std::string(c.pszName) + ", errno before " + std::to_string(nBefore));
            pid_t nOwner = 0;
            errno = nBefore;
            EXPECT_EQ(probePipe(c.pszName, nOwner), c.eExpected);
            errno = nBefore;
            EXPECT_EQ(probePipe(dir.dir() + c.pszName, nOwner), c.eExpected)
                << "the full path must be judged alike";
        }
    }
}

std::vector<std::string> entries(const std::string& sDir) {
    std::vector<std::string> names;
    if (DIR* pDir = ::opendir(sDir.c_str())) {
        while (dirent* pEntry = ::readdir(pDir)) {
            std::string sName = pEntry->d_name;
            if (sName != "." && sName != "..") {
                names.push_back(sName);
            }
        }
        ::closedir(pDir);
    }
    return names;
}

TEST(SinkRecord, ARecordReplacedAfterItWasJudgedIsNeverRemoved) {
    kvtest::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0770), 0);
    const std::string sName = std::string(kSinkRecordPrefix) + "socket-127.0.0.1-5023";
    const std::string sPath = dir.dir() + sName;
    std::ofstream(sPath) << "address=socket:127.0.0.1:5023\npid=1\n"; // left by a crashed sink

    KovaString sContent;
    FileIdentity judged;
    ASSERT_TRUE(readSinkRecord(sPath, sContent, judged));
    EXPECT_EQ(sContent, "address=socket:127.0.0.1:5023\npid=1\n");

    // A new sink on the port writes its record before the stale one is removed.
    SinkRecordFile fresh;
    PipeProblem problem;
    ASSERT_EQ(fresh.write(dir.path(), sName, "address=socket:127.0.0.1:5023\npid=2\n", problem), 0)
        << problem.sWhat;
    EXPECT_EQ(removeSinkRecordIf(sPath, judged), ESTALE);
    FileIdentity now;
    ASSERT_TRUE(readSinkRecord(sPath, sContent, now));
    EXPECT_EQ(sContent, "address=socket:127.0.0.1:5023\npid=2\n")
        << "the new sink's record must stay";
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{sName}) << "nothing left aside";

    // The record judged now is removed, and a name with nothing at it says so.
    EXPECT_EQ(removeSinkRecordIf(sPath, now), 0);
    EXPECT_TRUE(entries(dir.path()).empty());
    EXPECT_EQ(removeSinkRecordIf(sPath, now), ENOENT);
    EXPECT_FALSE(readSinkRecord(sPath, sContent, now));
}

} // namespace
