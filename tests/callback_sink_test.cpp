// The callback sink: its server and address, the dispatch of notifications, and what no
// notifier may do to it. The notifiers are the library's own proxy dependents and raw sockets.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"
#include "hostile_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace KovaNet;
using hostile::portOf;
using hostile::RawPeer;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;

namespace {

#ifdef KVNET_TEST_SANITIZED
// Sanitized code runs slower, so 8 notifiers send 2000 notifications in all instead of 8000.
constexpr int kPerNotifier = 250;
#else
constexpr int kPerNotifier = 1000;
#endif

// Counts what arrives: the base content (a long) of every notification, by value.
class RecordingCallback : public KovaNotificationCallback {
public:
    explicit RecordingCallback(int nId) : KovaNotificationCallback(nId) {}

    // The condition is tested on entry as well as after each wake-up, so a count reached before
    // the call returns true at once.
    bool waitForCount(std::size_t nCount, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_nTotal >= nCount; });
    }
    // Returns a copy made under the lock, which a test can walk through while the sink thread goes
    // on counting.
    std::map<long, int> values() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }
    std::size_t total() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_nTotal;
    }

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        // Read before the mutex is taken, so a slow sender does not block the test's own queries.
        // If the read throws, nothing is counted.
        long nValue = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_values[nValue];
        ++m_nTotal;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<long, int> m_values;
    std::size_t m_nTotal = 0;
};

// Sends one notification through a proxy made just for it. The handle selects the callback
// registered under that id at the sink, and nId arrives as the long that RecordingCallback counts.
void notify(const KovaString& sAddress, long hHandle, int nId) {
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, hHandle));
    spProxy->remoteNotify(KovaNotification(nId));
}

// A proxy whose content is a string and an int.
class TextProxy : public KovaProxyDependent {
public:
    TextProxy(const KovaString& sAddress, long hHandle) : KovaProxyDependent(sAddress, hHandle) {}

protected:
    // Replaces the base content, so the receiver has to read a string first and then an int.
    void addContent(KovaConnection& connection, const KovaNotification&) override {
        connection.transfer(KovaString("hello"));
        connection.transfer(42);
    }
};

class SinkTest : public ::testing::TestWithParam<const char*> {
protected:
    // The directory has to exist before its path goes into the environment, which the declaration
    // order of the members ensures. Both variables are set before a test body creates its sink.
    SinkTest()
        : m_pipeDir(), m_transport("PXINTF_CALLB_CONN_TYPE", GetParam()),
          m_dir("KVNET_PIPE_DIR", m_pipeDir.path().c_str()) {}
    std::string transport() const { return GetParam(); }

    kvtest::TempDir m_pipeDir;
    kvtest::ScopedEnv m_transport;
    kvtest::ScopedEnv m_dir;
};

} // namespace

TEST_P(SinkTest, AnotherProcessReceivesBaseAndOwnContent) {
    // The child gets the transport and directory passed explicitly. It prints its address first
    // and then one line for each notification it handles, so readLine() also serves to wait for
    // the delivery.
    kvtest::ChildProcess child(SINK_CHILD, {},
                               {std::string("PXINTF_CALLB_CONN_TYPE=") + GetParam(),
                                "KVNET_PIPE_DIR=" + m_pipeDir.path()});
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine)) << "the sink process printed nothing";
    ASSERT_EQ(sLine.rfind("address ", 0), 0u) << sLine;
    // Skips the eight characters of "address ".
    KovaString sAddress = sLine.substr(8);
    EXPECT_EQ(sAddress.rfind(transport() + ":", 0), 0u) << sAddress;

    notify(sAddress, 0, 7);
    ASSERT_TRUE(child.readLine(sLine));
    // The line shows the handle and then the notification's id.
    EXPECT_EQ(sLine, "base 0 7");

    KovaSmartPointer<KovaProxyDependent> spText(new TextProxy(sAddress, 1));
    spText->remoteNotify(KovaNotification(0));
    ASSERT_TRUE(child.readLine(sLine));
    EXPECT_EQ(sLine, "text 1 hello 42");

    // An unregistered handle is dropped unread; the sink goes on with the next notification.
    // The sink may close before the content has left, so the sender may see the write fail.
    try {
        notify(sAddress, 9, 1);
    } catch (const KovaException& e) {
        EXPECT_TRUE(e.getCode() == EPIPE || e.getCode() == ECONNRESET) << e.getCode();
    }
    notify(sAddress, 3, 2);
    ASSERT_TRUE(child.readLine(sLine));
    EXPECT_EQ(sLine, "base 3 2");

    // Only the low 32 bits of the handle travel.
    notify(sAddress, (1L << 32) + 5, 3);
    // The handle sent is 4294967301; without bit 32 it is 5.
    ASSERT_TRUE(child.readLine(sLine));
    EXPECT_EQ(sLine, "base 5 3");

    child.kill(SIGTERM);
    // Exit code 0 means that the child handled SIGTERM and ended in an orderly way.
    EXPECT_EQ(child.wait(), 0);
}

TEST_P(SinkTest, NoNotifierStopsTheSink) {
    KovaLibraryCallbackSink sink("hostile");
    KovaSmartPointer<RecordingCallback> spCallback(new RecordingCallback(0));
    sink.getCallbackContainer().add(spCallback.get());
    KovaString sAddress = sink.getCallbackAddress();
    int nExpected = 0;
    // Checks after each bad peer that a good notification still gets through. The values differ,
    // 1000 in the first check and 1001 in the second, so the one found must be the one just sent.
    // A failed ASSERT leaves only this lambda, not the test.
    auto expectAlive = [&](const char* pszCase) {
        notify(sAddress, 0, 1000 + nExpected);
        ++nExpected;
        ASSERT_TRUE(spCallback->waitForCount(nExpected, std::chrono::seconds(10))) << pszCase;
        EXPECT_EQ(spCallback->values().count(1000 + nExpected - 1), 1u) << pszCase;
    };
    // The length is given because a string made from the bare literal would end at the first zero
    // byte.
    const std::string sHandle("\0\0\0\0\0\0\0\0", 8);
    {
        RawPeer peer(transport(), sAddress, m_pipeDir.dir());
        ASSERT_TRUE(peer.connected());
        // Fewer bytes than a handle has, and the peer closes without sending the rest.
        peer.send(std::string(3, '\0'));
    }
    expectAlive("three bytes, then closed");
    {
        RawPeer peer(transport(), sAddress, m_pipeDir.dir());
        // A complete handle, followed by two bytes that are too few for the long the callback
        // reads.
        peer.send(sHandle + "\1\2");
        if (transport() == "socket") {
            peer.reset();
        }
    }
    expectAlive("a reset in the middle of the content");
    // Only a datagram can be empty and still arrive; on a stream, sending no bytes leaves nothing
    // to receive.
    if (transport() == "udp") {
        RawPeer peer(transport(), sAddress, m_pipeDir.dir());
        peer.send("");
        expectAlive("an empty datagram");
    }
    {
        // The handle of a registered callback whose content never comes.
        RawPeer peer(transport(), sAddress, m_pipeDir.dir());
        peer.send(sHandle);
    }
    expectAlive("the handle alone");
}

TEST_P(SinkTest, ManyConcurrentNotifiersLoseNothing) {
    KovaLibraryCallbackSink sink("burst");
    KovaSmartPointer<RecordingCallback> spCallback(new RecordingCallback(0));
    sink.getCallbackContainer().add(spCallback.get());
    KovaString sAddress = sink.getCallbackAddress();
    constexpr int kNotifiers = 8;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < kNotifiers; ++t) {
        notifiers.emplace_back([&, t] {
            for (int i = 0; i < kPerNotifier; ++i) {
                try {
                    // Each notifier has its own range of values: with 1000 per notifier, number 2
                    // sends 2000 to 2999. A repeated value therefore means a duplicate delivery.
                    notify(sAddress, 0, t * kPerNotifier + i);
                } catch (const KovaException&) {
                    // An exception that left the thread function would end the whole program, so
                    // failures are counted and checked after the join.
                    ++nFailures;
                }
            }
        });
    }
    for (auto& t : notifiers) {
        t.join();
    }
    const std::size_t nSent = static_cast<std::size_t>(kNotifiers * kPerNotifier);
    EXPECT_EQ(nFailures.load(), 0);
    if (transport() == "udp") {
        // Datagrams may be dropped when the receive queue is full; none may arrive twice or
        // changed.
        spCallback->waitForCount(nSent, std::chrono::seconds(5));
        // Works on a snapshot, since late datagrams may still be arriving. The result of the wait
        // is ignored because a shortfall is allowed here.
        auto values = spCallback->values();
        for (const auto& v : values) {
            EXPECT_GE(v.first, 0);
            EXPECT_LT(v.first, static_cast<long>(nSent));
            EXPECT_EQ(v.second, 1) << "value " << v.first;
        }
        std::printf("udp: %zu of %zu notifications arrived (%zu lost)\n", spCallback->total(),
                    nSent, nSent - spCallback->total());
    } else {
        ASSERT_TRUE(spCallback->waitForCount(nSent, std::chrono::seconds(60)))
            << spCallback->total() << " of " << nSent;
        auto values = spCallback->values();
        // As many different values as were sent, each seen once, means that none was lost or
        // doubled.
        EXPECT_EQ(values.size(), nSent);
        for (const auto& v : values) {
            EXPECT_EQ(v.second, 1) << "value " << v.first;
        }
    }
}

TEST_P(SinkTest, ClosingWhileWaitingEndsTheThread) {
    // Created before the sink, so that messages from the sink's first steps are captured too.
    kvtest::LogCapture log(9);
    {
        KovaLibraryCallbackSink sink("closing");
        // Makes sure the sink thread has got as far as waiting before the block ends and the
        // destructor runs.
        EXPECT_TRUE(log.waitFor("KovaLibraryCallbackSink::run: waiting for data : "));
    }
    EXPECT_TRUE(log.contains("KovaLibraryCallbackSink::run: NULL returned from waitForClient : "));
    // Being closed while it waits is a normal end for the thread, hence the result 0.
    EXPECT_TRUE(log.has("KovaLibraryCallbackSink::run: exiting rc=0"));
}

TEST_P(SinkTest, StalledNotifierIsDroppedAfterTheIdleDeadline) {
    if (transport() == "udp") {
        GTEST_SKIP() << "a datagram cannot stall";
    }
    KovaLibraryCallbackSink sink("stalled");
    // Shortens the deadline to 200 ms, so that the stalled peer is given up well within the 10
    // seconds allowed below.
    sink.setReceiveTimeout(200);
    KovaSmartPointer<RecordingCallback> spCallback(new RecordingCallback(0));
    sink.getCallbackContainer().add(spCallback.get());
    RawPeer stalled(transport(), sink.getCallbackAddress(), m_pipeDir.dir());
    // An incomplete handle leaves the sink waiting for more. This peer stays open until the test
    // ends, so the next notification cannot owe its delivery to a disconnect.
    ASSERT_TRUE(stalled.send(std::string(3, '\0')));
    notify(sink.getCallbackAddress(), 0, 1);
    EXPECT_TRUE(spCallback->waitForCount(1, std::chrono::seconds(10)));
}

TEST_P(SinkTest, DestructorEndsAStalledNotification) {
    if (transport() == "udp") {
        GTEST_SKIP() << "a datagram cannot stall";
    }
    kvtest::LogCapture log(9);
    auto pSink = std::make_unique<KovaLibraryCallbackSink>("stalled");
    RawPeer stalled(transport(), pSink->getCallbackAddress(), m_pipeDir.dir());
    ASSERT_TRUE(stalled.send(std::string(3, '\0')));
    // Only once the sink has begun to receive does the destructor meet a stalled read and not an
    // idle wait for clients.
    ASSERT_TRUE(log.waitFor("KovaLibraryCallbackSink::run: received data : "));
    // The default idle deadline is 10 s; the destructor must not wait for it.
    auto done = std::async(std::launch::async, [&] { pSink.reset(); });
    // The destructor runs on another thread so that its duration can be limited. 5 seconds lies
    // clearly below the default deadline, so merely sitting that out would fail.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The task refers to pSink, so it must have ended before the local variables go away, even
    // after a timeout.
    done.wait();
}

namespace {

// A callback that holds the sink thread until the test releases it.
class BlockingCallback : public KovaNotificationCallback {
public:
    explicit BlockingCallback(int nId) : KovaNotificationCallback(nId) {}
    KovaSupport::KovaEvent m_entered;
    KovaSupport::KovaEvent m_release;
    std::atomic<bool> m_bFinished{false};

protected:
    void doCallback(KovaSmartPointer<KovaConnection>&) override {
        m_entered.set();
        // Limited to 10 seconds, so that a test which fails before the release does not block the
        // sink thread for good.
        m_release.wait(10000);
        m_bFinished = true;
    }
};

} // namespace

// Destroying a sink in the middle of a callback has to wait until the callback returns, and must
// then drop the registry's reference to it.
TEST_P(SinkTest, DestroyingWhileACallbackRunsWaitsForIt) {
    kvtest::LogCapture log(9);
    auto pSink = std::make_unique<KovaLibraryCallbackSink>("busy");
    KovaSmartPointer<BlockingCallback> spCallback(new BlockingCallback(0));
    pSink->getCallbackContainer().add(spCallback.get());
    notify(pSink->getCallbackAddress(), 0, 1);
    // Guarantees that the callback is already running when the destruction starts.
    ASSERT_TRUE(spCallback->m_entered.wait(10000));
    std::atomic<bool> bDestroyed{false};
    auto done = std::async(std::launch::async, [&] {
        pSink.reset();
        bDestroyed = true;
    });
    // The message proves that the destructor has begun. Without it, bDestroyed could be false just
    // because the other thread had not started yet.
    EXPECT_TRUE(log.waitFor("KovaLibraryCallbackSink::~KovaLibraryCallbackSink: closing socket"));
    EXPECT_FALSE(bDestroyed.load());
    spCallback->m_release.set();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(spCallback->m_bFinished.load());
    EXPECT_EQ(spCallback->refCount(), 1); // the registry let go of it
}

// Runs every SinkTest case once per transport; the name is both the value of the environment
// variable and the prefix of the address.
INSTANTIATE_TEST_SUITE_P(Transports, SinkTest, ::testing::Values("pipe", "socket", "udp"));

// A fixture of its own allows a separate list of transports, without the pipe, which has no port
// number.
class NetworkSinkTest : public SinkTest {};

// Occupies port 5023 on the loopback address before the sink is created, so the sink has to settle
// on a higher port and publish that one in its address.
TEST_P(NetworkSinkTest, TakenPortMovesTheSinkUp) {
    int nType = transport() == "udp" ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5023);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Address reuse lets the bind pass over connections of earlier sinks in TIME_WAIT; when
    // 5023 is really taken already, the sink has to step over it all the same.
    int nOne = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    ASSERT_TRUE(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EADDRINUSE);
    // A datagram socket holds its port as soon as it is bound; only the stream socket goes on to
    // listen.
    if (nType == SOCK_STREAM) {
        ::listen(fd, 1);
    }
    {
        kvtest::LogCapture log(9);
        KovaLibraryCallbackSink sink("stepping");
        // Not compared with 5024, because other programs may hold the following ports as well.
        EXPECT_GT(sink.getCallbackSocket(), 5023);
        EXPECT_EQ(portOf(sink.getCallbackAddress()), sink.getCallbackSocket());
        EXPECT_TRUE(log.contains("KovaLibraryCallbackSink::tryNextPort: retrying "));
        KovaSmartPointer<RecordingCallback> spCallback(new RecordingCallback(0));
        sink.getCallbackContainer().add(spCallback.get());
        // Shows that the address with the moved port really leads to this sink.
        notify(sink.getCallbackAddress(), 0, 4);
        EXPECT_TRUE(spCallback->waitForCount(1, std::chrono::seconds(10)));
    }
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Transports, NetworkSinkTest, ::testing::Values("socket", "udp"));

// The variable is compared exactly: unset, empty and "SOCKET" in capitals all end up with a pipe,
// just as "pipe" does.
TEST(SinkSetUp, TransportFollowsTheEnvironmentExactly) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    char szExpected[64];
    // The pipe's name ends in the process id in hexadecimal, so process 4660 expects
    // "pipe:pxintf1234".
    std::snprintf(szExpected, sizeof szExpected, "pipe:pxintf%x", static_cast<unsigned>(getpid()));
    // The cast gives all elements the type const char*; a bare nullptr would keep the list's type
    // from being deduced.
    for (const char* pszValue : {static_cast<const char*>(nullptr), "SOCKET", "", "pipe"}) {
        kvtest::ScopedEnv type("PXINTF_CALLB_CONN_TYPE", pszValue);
        // Destroyed at the end of each round, which frees the name. A sink still alive would push
        // the next one to a name with a suffix.
        KovaLibraryCallbackSink sink("env");
        EXPECT_EQ(sink.getCallbackAddress(), szExpected) << (pszValue ? pszValue : "(unset)");
    }
}

// Two pipe sinks in one process would share the name built from the process id, so the second gets
// "_1" appended. Both callbacks use id 0, which works because each sink has its own registry and
// the address decides between them.
TEST(SinkSetUp, SecondPipeSinkGetsANameOfItsOwn) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    kvtest::ScopedEnv type("PXINTF_CALLB_CONN_TYPE", "pipe");
    KovaLibraryCallbackSink first("first");
    KovaLibraryCallbackSink second("second");
    EXPECT_NE(first.getCallbackAddress(), second.getCallbackAddress());
    EXPECT_EQ(second.getCallbackAddress(), first.getCallbackAddress() + "_1");
    KovaSmartPointer<RecordingCallback> spFirst(new RecordingCallback(0));
    KovaSmartPointer<RecordingCallback> spSecond(new RecordingCallback(0));
    first.getCallbackContainer().add(spFirst.get());
    second.getCallbackContainer().add(spSecond.get());
    notify(first.getCallbackAddress(), 0, 1);
    notify(second.getCallbackAddress(), 0, 2);
    EXPECT_TRUE(spFirst->waitForCount(1, std::chrono::seconds(10)));
    EXPECT_TRUE(spSecond->waitForCount(1, std::chrono::seconds(10)));
    // Each callback must hold the value sent to its own sink, which rules out crossed deliveries.
    EXPECT_EQ(spFirst->values().count(1), 1u);
    EXPECT_EQ(spSecond->values().count(2), 1u);
}

// With a pipe directory that does not exist, the failure has to reach the caller from the
// constructor, with the path in the text and the system's error number as the code.
TEST(SinkSetUp, ConstructorThrowsWhenTheServerCannotBeSetUp) {
    kvtest::TempDir dir;
    std::string sMissing = dir.path() + "/missing";
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", sMissing.c_str());
    kvtest::ScopedEnv type("PXINTF_CALLB_CONN_TYPE", "pipe");
    try {
        KovaLibraryCallbackSink sink("nowhere");
        FAIL() << "the constructor returned without a server";
    } catch (const KovaException& e) {
        // A match at position 0 means that the text starts with this prefix; what follows it may
        // vary.
        EXPECT_EQ(e.getText().rfind("KovaPipeServer::init: failed to prepare pipe. ", 0), 0u)
            << e.getText();
        EXPECT_NE(e.getText().find(sMissing), std::string::npos) << e.getText();
        EXPECT_EQ(e.getCode(), ENOENT);
    }
}
