// The callback sink's event loop against peers that stall, trickle, flood and misbehave: no
// peer holds up another's notification, each limit drops what it should and only that, the
// observer and the statistics see every message, the callback's connection answers as the
// stream connection would, and framed messages are answered in order.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeServer.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaServerSocket.hpp"
#include "NotificationFrame.hpp"
#include "TestSupport.hpp"
#include "hostile_peer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using hostile::be32;
using hostile::handle;
using hostile::portOf;
using hostile::RawPeer;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;
namespace frame = KovaNet::detail::frame;

namespace {

using Clock = std::chrono::steady_clock;

// Records the base content (a long) of each notification, in order.
class Recorder : public KovaNotificationCallback {
public:
    // The id given here is the handle the callback is registered under, so the default 0 matches
    // notifications sent to handle 0.
    explicit Recorder(int nId = 0) : KovaNotificationCallback(nId) {}

    // Searches the whole history, so a value recorded before the call counts at once and a
    // notification that wins the race against the test is not missed. False means the value had
    // not come when the time ran out.
    bool waitFor(long nValue, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] {
            return std::find(m_values.begin(), m_values.end(), nValue) != m_values.end();
        });
    }
    // Returns a copy made under the lock, because callbacks may append while the test compares.
    std::vector<long> values() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }

protected:
    // The read comes before the lock and the append. When it throws, as on a message cut off after
    // its handle, nothing is recorded and the exception goes on to the sink, which reports
    // CallbackThrew.
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nValue = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_values.push_back(nValue);
        m_cond.notify_all();
    }

private:
    // Guards m_values, which callbacks append to and the test thread reads.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<long> m_values;
};

// Stands for a callback that fails before it has read anything. The sink has taken such a message,
// so it shows up both in the observer's taken list and among its drops.
class Thrower : public KovaNotificationCallback {
public:
    explicit Thrower(int nId) : KovaNotificationCallback(nId) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>&) override {
        throw KovaException("Thrower: refused", 5);
    }
};

// Every message and drop the sink reports.
class Observer : public KovaSinkObserver {
public:
    // Keeps a copy of the message, so that tests can look at it after the sink has gone on to
    // others.
    void messageTaken(const KovaSinkMessage& message) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_taken.push_back(message);
        m_cond.notify_all();
    }
    // Stores the reason beside the message, and the vector keeps the order of arrival. Tests that
    // wait for one drop before causing the next can therefore check the entries by index.
    void messageDropped(const KovaSinkMessage& message, KovaSinkDropReason eReason) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_dropped.push_back({message, eReason});
        m_cond.notify_all();
    }
    // Waits for a running total, not for new drops: the count goes back to the observer's
    // construction. A second wait for the same reason has to ask for a higher number, or it
    // returns at once on the earlier drop.
    bool waitForDrops(KovaSinkDropReason eReason, std::size_t nCount,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return countLocked(eReason) >= nCount; });
    }
    std::size_t count(KovaSinkDropReason eReason) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return countLocked(eReason);
    }
    // A copy under the lock, as in Recorder::values, so references into the result stay valid
    // while the sink reports more.
    std::vector<KovaSinkMessage> taken() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_taken;
    }
    std::vector<std::pair<KovaSinkMessage, KovaSinkDropReason>> dropped() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_dropped;
    }

private:
    // The caller must hold m_mutex. It does not lock for itself because the wait predicate runs
    // with the mutex already held, and a std::mutex cannot be locked twice by one thread.
    std::size_t countLocked(KovaSinkDropReason eReason) const {
        return static_cast<std::size_t>(
            std::count_if(m_dropped.begin(), m_dropped.end(),
                          [&](const auto& entry) { return entry.second == eReason; }));
    }
    // Guards both vectors below, and m_cond is notified after an append to either.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<KovaSinkMessage> m_taken;
    std::vector<std::pair<KovaSinkMessage, KovaSinkDropReason>> m_dropped;
};

// Sends through the library's own proxy rather than a raw socket. The notification's id travels as
// the base content, which is the long that Recorder reads back, so nId doubles as the value a test
// waits for.
void notify(const KovaString& sAddress, long hHandle, int nId) {
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, hHandle));
    spProxy->remoteNotify(KovaNotification(nId));
}

// The base content of a notification for handle h with id n, as the library sends it.
std::string baseMessage(uint32_t h, uint32_t n) {
    // 16 bytes in all: 8 for the handle, then the id in 4 bytes and 4 zero bytes, which the
    // callback reads as one long. The byte counts in the statistics test rest on this size.
    return handle(h) + be32(n) + std::string(4, '\0');
}

// A TCP connection to the sink from a source address of the loopback network of our choice.
int connectFrom(const char* pszSource, int nPort) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so the system picks a free one and several
    // connections can share a source address.
    local.sin_addr.s_addr = inet_addr(pszSource);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(static_cast<uint16_t>(nPort));
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the sink has closed its end of fd, waiting at most timeout for it to do so.
bool closedBySink(int fd, std::chrono::milliseconds timeout) {
    // A fixed end time, so that data arriving in the loop cannot extend the wait.
    auto end = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        pollfd pfd = {fd, POLLIN, 0};
        // The clamp matters because poll takes a negative time-out as no limit. Once the time has
        // passed, it makes one last check without blocking.
        int n = ::poll(&pfd, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (n <= 0) {
            // Quiet until the end of the time-out means still open, so a test that expects false
            // spends the whole time-out on it, for instance 200 ms for each descriptor.
            return false;
        }
        char buffer[256];
        // Bytes from the sink are read and thrown away, since an end of stream can only be seen
        // after the data queued before it. Answers still wanted must be read before this is
        // called.
        ssize_t nRead = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // An end of stream counts as closed, and so does a hard error such as a reset, which TCP
        // may give when the closing side had unread data. EAGAIN and EINTR only mean that the loop
        // should look again.
        if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
}

// Reads exactly nSize bytes within the time-out; false when fewer came.
bool readExactly(int fd, std::string& sOut, std::size_t nSize,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // On failure sOut holds whatever did arrive, so a caller can tell silence from a partial
    // reply.
    sOut.clear();
    auto end = Clock::now() + timeout;
    while (sOut.size() < nSize) {
        // The time left is worked out again on each pass: ten bytes that trickle in share one
        // time-out and do not get one each.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        char buffer[4096];
        // Asks for no more than is still missing. Bytes of a following answer stay in the socket
        // for the next call, which lets a test read its answers in several goes.
        ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, nSize - sOut.size()), 0);
        if (n <= 0) {
            return false;
        }
        sOut.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// A whole message in the framed form: a head that announces the content's length, then the
// content. As the length is known, the sink need not wait for the end of the stream and messages
// can be sent back to back.
std::string framedA(uint32_t h, const std::string& sContent) {
    // Room for the longer head, the one with the kept fields. encodeHead returns how many bytes it
    // used, and only those are sent.
    uint8_t head[frame::kHeadSize + frame::kKeptFieldsSize];
    std::size_t n =
        frame::encodeHead(head, h, frame::kFormFramed, static_cast<uint32_t>(sContent.size()));
    return std::string(reinterpret_cast<char*>(head), n) + sContent;
}

// The kept form adds the sender's number and a sequence number to the head. The sink uses the two
// together to recognise a message it has already had.
std::string framedB(uint32_t h, uint64_t nSender, uint32_t nSequence, const std::string& sContent) {
    uint8_t head[frame::kHeadSize + frame::kKeptFieldsSize];
    std::size_t n = frame::encodeHead(head, h, frame::kFormKept,
                                      static_cast<uint32_t>(sContent.size()), nSender, nSequence);
    return std::string(reinterpret_cast<char*>(head), n) + sContent;
}

// The answers in sBytes as (status, sequence) pairs; a record that does not decode fails.
std::vector<std::pair<frame::Status, uint32_t>> answers(const std::string& sBytes) {
    std::vector<std::pair<frame::Status, uint32_t>> result;
    // Walks whole records only, so a tail shorter than kAnswerSize is left out of the result.
    // Callers check the number of pairs before they index it.
    for (std::size_t i = 0; i + frame::kAnswerSize <= sBytes.size(); i += frame::kAnswerSize) {
        frame::Status eStatus = frame::Status::Malformed;
        uint32_t nSequence = 0;
        // An EXPECT rather than an ASSERT, because ASSERT can only be used in a function returning
        // void. A bad record marks the test as failed and the loop goes on.
        EXPECT_TRUE(frame::decodeAnswer(reinterpret_cast<const uint8_t*>(sBytes.data() + i),
                                        eStatus, nSequence));
        result.push_back({eStatus, nSequence});
    }
    return result;
}

// A raw stream peer on the sink's transport that can also read what the sink writes back.
class StreamPeer {
public:
    // Connects at once and records the outcome without failing the test, because the flood test
    // opens more connections than its sink has descriptors for. Where a connection is required,
    // the test checks connected itself.
    StreamPeer(const std::string& sTransport, const KovaString& sAddress,
               const std::string& sPipeDir) {
        if (sTransport == "pipe") {
            m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            // Drops the five characters of "pipe:" and puts the directory in front, so
            // "pipe:reference" becomes the path of the socket file "reference" in sPipeDir.
            std::string sPath = sPipeDir + sAddress.substr(5);
            // snprintf always terminates the path and cuts one that is too long for sun_path, in
            // which case the connect has no socket of that name to find.
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sPath.c_str());
            m_bConnected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        } else {
            m_fd = connectFrom("127.0.0.1", portOf(sAddress));
            m_bConnected = m_fd >= 0;
        }
    }
    ~StreamPeer() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    bool connected() const { return m_bConnected; }
    int fd() const { return m_fd; }
    // Loops because a stream socket may take only part of the data. False means that the
    // connection failed, and part of the string may already have gone out.
    bool send(const std::string& s) {
        std::size_t nSent = 0;
        while (nSent < s.size()) {
            // MSG_NOSIGNAL turns a write to a closed sink into an error return. Without it SIGPIPE
            // would end the whole test process in the tests where the sink hangs up on purpose.
            ssize_t n = ::send(m_fd, s.data() + nSent, s.size() - nSent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            nSent += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Closes the sending direction only. The sink sees the end of the stream, which completes a
    // plain message, while this end can still read what is written back.
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Blocks until nCount answers have come or the time-out passes. After a short read the result
    // has fewer entries, which is why tests assert its size before indexing.
    std::vector<std::pair<frame::Status, uint32_t>> readAnswers(std::size_t nCount) {
        std::string sBytes;
        EXPECT_TRUE(readExactly(m_fd, sBytes, nCount * frame::kAnswerSize))
            << sBytes.size() << " bytes of " << nCount << " answers";
        return answers(sBytes);
    }

private:
    // Not copyable: the destructor closes m_fd, and a copy would close the same descriptor number
    // a second time.
    StreamPeer(const StreamPeer&) = delete;
    StreamPeer& operator=(const StreamPeer&) = delete;
    int m_fd = -1;
    bool m_bConnected = false;
};

// A fresh sink for each test, on the transport named by the parameter. The environment is set in
// the constructor and the sink is made in SetUp, since it chooses its transport and pipe directory
// from those variables.
class LoopTest : public ::testing::TestWithParam<const char*> {
protected:
    LoopTest()
        : m_transport("PXINTF_CALLB_CONN_TYPE", GetParam()),
          m_dir("KVNET_PIPE_DIR", m_pipeDir.path().c_str()) {}
    void SetUp() override {
        m_pSink = std::make_unique<KovaLibraryCallbackSink>("loop");
        // The fixture keeps its own smart pointer, so a test can still ask for the recorded values
        // after the sink has gone.
        m_spRecorder = new Recorder(0);
        m_pSink->getCallbackContainer().add(m_spRecorder.get());
        // Handles 0 and 4 are taken from here on. Tests that add a callback use others, such as 6,
        // 7 or 8, and use 9 for a handle with nothing registered.
        m_pSink->getCallbackContainer().add(new Thrower(4));
        m_pSink->setObserver(&m_observer);
        m_sAddress = m_pSink->getCallbackAddress();
    }
    void TearDown() override {
        // The sink goes here and not with the members, because m_observer is declared after
        // m_pSink and would be destroyed first, leaving the sink with a dangling observer pointer.
        // A test that destroys the sink itself must put another in its place before this runs.
        m_pSink->setObserver(nullptr);
        m_pSink.reset();
    }
    std::string transport() const { return GetParam(); }
    // Opens a connection and sends nothing. From then on the sink counts it as incomplete, and it
    // closes when the caller drops the pointer.
    std::unique_ptr<StreamPeer> peer() {
        auto p = std::make_unique<StreamPeer>(transport(), m_sAddress, m_pipeDir.dir());
        EXPECT_TRUE(p->connected());
        return p;
    }
    // A proper notification arrives; returns how long it took.
    std::chrono::microseconds expectDelivered(const char* pszCase) {
        // Numbers from 1000 up stay clear of the ids that the tests pick by hand. Each call uses a
        // new one, so waitFor cannot be satisfied by an earlier delivery.
        long nValue = 1000 + m_nNext++;
        auto start = Clock::now();
        notify(m_sAddress, 0, static_cast<int>(nValue));
        // The time measured runs from before the connection is made until the recorder has the
        // value, so it includes the sink's loop and the callback.
        EXPECT_TRUE(m_spRecorder->waitFor(nValue)) << pszCase;
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    }

    // Must stay ahead of m_dir, whose initialiser takes this directory's path: members are
    // constructed in the order of declaration. It is also removed last, after the sink has gone.
    kvtest::TempDir m_pipeDir;
    kvtest::ScopedEnv m_transport;
    kvtest::ScopedEnv m_dir;
    std::unique_ptr<KovaLibraryCallbackSink> m_pSink;
    KovaSmartPointer<Recorder> m_spRecorder;
    Observer m_observer;
    KovaString m_sAddress;
    int m_nNext = 0;
};

// Adds nothing but a suite name, so that tests needing a connection can be instantiated without
// udp.
class StreamLoopTest : public LoopTest {};

} // namespace

// ---- No peer holds up another -------------------------------------------------------------

TEST_P(StreamLoopTest, IdleTricklingAndStalledPeersDoNotDelayOthers) {
    // Room for all of them, so that what is measured is the loop and not the caps.
    m_pSink->setMaxIncompleteConnections(1000, 1000);
    // The slowest of 20 is kept, not the mean, because a single notification held up by another
    // peer is what matters. The figure is printed for comparison and is not a limit.
    std::chrono::microseconds before{0};
    for (int i = 0; i < 20; ++i) {
        before = std::max(before, expectDelivered("before"));
    }
    std::vector<std::unique_ptr<StreamPeer>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(peer());
    }
    auto stalled = peer();
    // A handle and then nothing: a message begun but never finished, unlike the 200 peers that
    // have sent no byte at all.
    ASSERT_TRUE(stalled->send(handle(0)));
    auto trickler = peer();
    std::atomic<bool> bStop{false};
    std::thread trickle([&] {
        // 1016 bytes at one every 20 ms last about 20 seconds, so the trickler is normally still
        // busy while the 20 notifications go through. bStop spares the test the rest.
        std::string sBody = baseMessage(0, 77) + std::string(1000, 'x');
        for (std::size_t i = 0; i < sBody.size() && !bStop.load(); ++i) {
            trickler->send(std::string(1, sBody[i]));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the trickler's pace
        }
    });
    std::chrono::microseconds during{0};
    for (int i = 0; i < 20; ++i) {
        during = std::max(during, expectDelivered("among idle, trickling and stalled peers"));
    }
    bStop = true;
    // Joined before trickler goes out of scope, as the thread uses it by reference. No ASSERT may
    // stand between the thread's start and this line: its early return would destroy a joinable
    // thread and terminate the process.
    trickle.join();
    std::printf("%s: slowest of 20 before %lld us, among 202 others %lld us\n", GetParam(),
                static_cast<long long>(before.count()), static_cast<long long>(during.count()));
    // Generous for a shared machine; the old sink took minutes here.
    EXPECT_LT(during, std::chrono::seconds(2));
    // Shows that the idle peers were still connected, so the times above were taken with the load
    // in place.
    EXPECT_EQ(m_pSink->getStatistics().nConnectionsOpen >= 200, true);
}

TEST_P(StreamLoopTest, SettledMessageOfAnOpenConnectionIsDispatched) {
    // A plain message has no length, so with a settle time set the sink takes 100 ms without new
    // bytes as its end.
    m_pSink->setSettleTime(100);
    auto p = peer();
    ASSERT_TRUE(p->send(baseMessage(0, 61)));
    // The peer keeps its end open: the message counts once it has been quiet for 100 ms.
    EXPECT_TRUE(m_spRecorder->waitFor(61));
}

TEST_P(StreamLoopTest, WholeMessageDeadline) {
    // The two limits are set far apart so that only one can act. The message may take 300 ms as a
    // whole, and a settle time of 10 seconds cannot end it before that.
    m_pSink->setReceiveTimeout(300);
    m_pSink->setSettleTime(10000);
    auto p = peer();
    std::atomic<bool> bStop{false};
    std::thread trickle([&] {
        // 216 bytes at one every 20 ms take over 4 seconds. No gap comes near 300 ms, so a limit
        // that started again with each byte would not drop this peer in that time; one that runs
        // for the whole message does.
        std::string sBody = baseMessage(0, 62) + std::string(200, 'x');
        for (std::size_t i = 0; i < sBody.size() && !bStop.load(); ++i) {
            // Sending fails once the sink has hung up, and the thread then ends by itself.
            if (!p->send(std::string(1, sBody[i]))) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the trickler's pace
        }
    });
    EXPECT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Deadline, 1));
    bStop = true;
    trickle.join();
    EXPECT_TRUE(closedBySink(p->fd(), std::chrono::seconds(5)));
    EXPECT_EQ(m_spRecorder->values().size(), 0u);
    EXPECT_EQ(m_pSink->getStatistics().dropped(KovaSinkDropReason::Deadline), 1u);
    expectDelivered("after a deadline");
}

TEST_P(StreamLoopTest, PlainMessageEndsWithItsStreamNotWithSilence) {
    // By default a plain message is complete only at the end of its stream: one whose peer
    // keeps its end open is dropped at the deadline, never dispatched from what had come.
    m_pSink->setReceiveTimeout(1500);
    // All 16 bytes are sent and the peer stays silent with its end open. With no settle time,
    // silence does not end the message, so the 1500 ms limit does.
    auto p = peer();
    ASSERT_TRUE(p->send(baseMessage(0, 65)));
    EXPECT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Deadline, 1));
    EXPECT_TRUE(closedBySink(p->fd(), std::chrono::seconds(5)));
    EXPECT_EQ(m_spRecorder->values(), std::vector<long>{});
    EXPECT_EQ(m_pSink->getStatistics().nDelivered, 0u);
    // The settle time is opt-in, and not negative.
    try {
        m_pSink->setSettleTime(-1);
        ADD_FAILURE() << "a negative settle time was taken";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getCode(), EINVAL);
        // rfind with position 0 can match only at the start, so this tests for a prefix: the text
        // must begin with the method's name.
        EXPECT_EQ(e.getText().rfind("KovaLibraryCallbackSink::setSettleTime: ", 0), 0u);
    }
    m_pSink->setSettleTime(0);
    expectDelivered("after a deadline");
}

// A raw plain notifier in a process of its own, SIGPIPE at its default, that writes the
// handle, pauses 700 ms and writes its content: by default its message is delivered whole;
// with a shorter settle time it is cut short (the settle time's risk), but the sink reads on
// until the notifier ends, so the notifier is never killed by a broken pipe.
TEST_P(StreamLoopTest, PlainNotifierThatPausesInsideItsMessageIsNeverCutOrKilled) {
    // One run of the notifier: the settle time to set, and whether its message should arrive whole
    // despite the 700 ms pause.
    struct Case {
        int nSettleMs;
        bool bDelivered;
    };
    uint32_t nValue = 70;
    for (Case c : {Case{0, true}, Case{100, false}}) {
        SCOPED_TRACE("settle time " + std::to_string(c.nSettleMs));
        m_pSink->setSettleTime(c.nSettleMs);
        // The counter runs for the sink's whole life, so the second case compares it with the
        // value before its own notifier started.
        uint64_t nThrewBefore = m_pSink->getStatistics().dropped(KovaSinkDropReason::CallbackThrew);
        // The child takes a socket path for a pipe and a bare port number for TCP, not the address
        // in the library's form.
        std::string sWhere = transport() == "pipe" ? m_pipeDir.dir() + m_sAddress.substr(5)
                                                   : std::to_string(portOf(m_sAddress));
        kvtest::ChildProcess child(SLOW_NOTIFIER,
                                   {transport(), sWhere, "0", std::to_string(nValue), "700"});
        std::string sLine;
        // Blocks until the notifier reports, which is also what keeps the two cases from
        // overlapping.
        ASSERT_TRUE(child.readLine(sLine));
        // A broken pipe would end the child by signal, and the exit status would not be 0. That
        // makes this the check that the sink kept its end open through the pause.
        EXPECT_EQ(child.wait(), 0) << "the notifier was killed or failed: " << sLine;
        EXPECT_EQ(sLine, "sent");
        if (c.bDelivered) {
            EXPECT_TRUE(m_spRecorder->waitFor(nValue));
        } else {
            // The callback read past what had come by the settle time.
            EXPECT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::CallbackThrew, 1));
            // With a settle time of 100 ms the message is dispatched during the pause, holding the
            // handle alone. Recorder then fails on its first read, which the sink counts as one
            // more CallbackThrew.
            EXPECT_EQ(m_pSink->getStatistics().dropped(KovaSinkDropReason::CallbackThrew),
                      nThrewBefore + 1);
        }
        ++nValue;
    }
    m_pSink->setSettleTime(0);
    // 70 is the whole message of the first case. 71 must be missing: its callback threw before
    // recording anything, and the content that came later must not be taken for a message.
    EXPECT_EQ(m_spRecorder->values(), std::vector<long>{70});
    expectDelivered("after the slow notifiers");
}

TEST_P(LoopTest, LargestMessage) {
    // The first message below is 16 + 2000 = 2016 bytes and is dropped. The second is 16 + 900 =
    // 916 bytes and gets through, its filler left unread by the recorder.
    m_pSink->setMaxMessageSize(1000);
    {
        // The inner scope destroys the peer straight after the send, and on a stream transport
        // that end is what completes a plain message.
        RawPeer p(transport(), m_sAddress, m_pipeDir.dir());
        p.send(baseMessage(0, 63) + std::string(2000, 'y'));
    }
    EXPECT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::OverSize, 1));
    {
        RawPeer p(transport(), m_sAddress, m_pipeDir.dir());
        p.send(baseMessage(0, 64) + std::string(900, 'y'));
    }
    EXPECT_TRUE(m_spRecorder->waitFor(64));
    // The value 63 was at the front of the oversized message and arrived with it, so its absence
    // shows that the message was not dispatched from its first bytes.
    EXPECT_EQ(m_spRecorder->values(), std::vector<long>{64});
}

// ---- Caps and fairness (TCP, where peers are source addresses) -----------------------------

class CapsTest : public LoopTest {};

TEST_P(CapsTest, OnePeersFloodEvictsOnlyItsOwnConnections) {
    m_pSink->setMaxIncompleteConnections(100, 4);
    int nPort = portOf(m_sAddress);
    std::vector<int> flood;
    for (int i = 0; i < 10; ++i) {
        flood.push_back(connectFrom("127.0.0.2", nPort));
        ASSERT_GE(flood.back(), 0);
    }
    int a = connectFrom("127.0.0.3", nPort);
    int b = connectFrom("127.0.0.3", nPort);
    // Waiting for the six drops first makes sure that the sink has accepted the flood before the
    // test looks at who is left.
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Evicted, 6));
    // The oldest six of the flood are gone, the newest four and the other peer's stay.
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(closedBySink(flood[static_cast<std::size_t>(i)], std::chrono::seconds(5))) << i;
    }
    // The two ends of the surviving range stand for the flood's newest four, and both connections
    // of the other peer are checked.
    for (int fd : {flood[6], flood[9], a, b}) {
        EXPECT_FALSE(closedBySink(fd, std::chrono::milliseconds(200)));
    }
    // The drops name the peer that was put out, so this would catch an eviction charged to the
    // wrong address.
    for (const auto& drop : m_observer.dropped()) {
        EXPECT_EQ(drop.first.sPeerAddress, "127.0.0.2");
    }
    expectDelivered("from a third peer");
    for (int fd : flood) {
        ::close(fd);
    }
    ::close(a);
    ::close(b);
}

TEST_P(CapsTest, AtTheTotalCapThePeerWithTheMostGivesWay) {
    m_pSink->setMaxIncompleteConnections(5, 100);
    int nPort = portOf(m_sAddress);
    std::vector<int> many;
    for (int i = 0; i < 3; ++i) {
        many.push_back(connectFrom("127.0.0.2", nPort));
    }
    int a = connectFrom("127.0.0.3", nPort);
    int b = connectFrom("127.0.0.3", nPort);
    int c = connectFrom("127.0.0.4", nPort);
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Evicted, 1));
    // Within that peer it is the oldest connection that goes, not the newest one that took the
    // total over the limit.
    EXPECT_TRUE(closedBySink(many[0], std::chrono::seconds(5)));
    for (int fd : {many[1], many[2], a, b, c}) {
        EXPECT_FALSE(closedBySink(fd, std::chrono::milliseconds(200)));
    }
    for (int fd : many) {
        ::close(fd);
    }
    for (int fd : {a, b, c}) {
        ::close(fd);
    }
}

TEST_P(CapsTest, HeldBytesCapDropsTheOldestOfTheLargestHolder) {
    m_pSink->setMaxHeldBytes(10000);
    // Long enough that no message here is dispatched as settled, so the bytes stay held and only
    // the cap of 10000 can remove them.
    m_pSink->setSettleTime(60000);
    int nPort = portOf(m_sAddress);
    // Plain messages (a handle first) that never end.
    const std::string sBig = handle(0) + std::string(3992, 'a');
    // 1500 bytes with its 8-byte handle, as the larger one makes 4000. The three connections
    // together first hold 4000 + 4000 + 1500 = 9500, just under the cap.
    const std::string sSmall = handle(0) + std::string(1492, 'b');
    int big1 = connectFrom("127.0.0.2", nPort);
    ASSERT_GE(big1, 0);
    ASSERT_EQ(::send(big1, sBig.data(), 4000, 0), 4000);
    int big2 = connectFrom("127.0.0.2", nPort);
    ASSERT_EQ(::send(big2, sBig.data(), 4000, 0), 4000);
    int small = connectFrom("127.0.0.3", nPort);
    ASSERT_EQ(::send(small, sSmall.data(), 1500, 0), 1500);
    // At 9500 bytes nothing may have been dropped. The pause also gives the sink time to read the
    // first round before the next bytes take it over.
    ASSERT_FALSE(closedBySink(big1, std::chrono::milliseconds(200)));
    // 11500 bytes held: the larger holder's oldest goes.
    ASSERT_EQ(::send(big2, std::string(2000, 'a').data(), 2000, 0), 2000);
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Evicted, 1));
    EXPECT_TRUE(closedBySink(big1, std::chrono::seconds(5)));
    EXPECT_FALSE(closedBySink(small, std::chrono::milliseconds(200)));
    for (int fd : {big1, big2, small}) {
        ::close(fd);
    }
}

TEST_P(CapsTest, LingeringConnectionCountsAgainstTheConnectionCap) {
    // A message dispatched after the settle time leaves its connection lingering (read and
    // discarded until its peer ends); it counts as an incomplete connection, and gives way
    // to a newer one without counting a drop, its message having been delivered.
    m_pSink->setSettleTime(100);
    // One place in all, so the next connection can only be kept if the lingering one gives it up.
    // The limit of 10 for one peer has no part in this.
    m_pSink->setMaxIncompleteConnections(1, 10);
    int nPort = portOf(m_sAddress);
    kvtest::Fd lingering(connectFrom("127.0.0.3", nPort));
    ASSERT_GE(lingering.get(), 0);
    const std::string sMessage = baseMessage(0, 66);
    ASSERT_EQ(::send(lingering.get(), sMessage.data(), sMessage.size(), 0),
              static_cast<ssize_t>(sMessage.size()));
    ASSERT_TRUE(m_spRecorder->waitFor(66));
    // The message has been delivered, yet the sink still holds the connection: it reads on so that
    // a sender with more to write does not meet a broken pipe.
    EXPECT_FALSE(closedBySink(lingering.get(), std::chrono::milliseconds(200)));
    // Sent after the dispatch, these bytes must be discarded. The values checked at the end show
    // that they did not become a second message.
    ASSERT_EQ(::send(lingering.get(), "more", 4, MSG_NOSIGNAL), 4);
    kvtest::Fd newer(connectFrom("127.0.0.2", nPort));
    ASSERT_GE(newer.get(), 0);
    EXPECT_TRUE(closedBySink(lingering.get(), std::chrono::seconds(5)));
    EXPECT_FALSE(closedBySink(newer.get(), std::chrono::milliseconds(200)));
    // Evicted counts lost messages. This connection's message had been delivered, so making room
    // must leave the counter alone.
    EXPECT_EQ(m_pSink->getStatistics().dropped(KovaSinkDropReason::Evicted), 0u);
    EXPECT_EQ(m_spRecorder->values(), std::vector<long>{66});
}

TEST_P(CapsTest, HeldBytesCountWhatTheBuffersTake) {
    // Framed messages that announce 16 MiB and stop short, from 20 peers: each has sent 41,000
    // bytes, in two parts, so that its buffer has grown past what it holds. Counted by what
    // the buffers take, they are over the cap, counted by their bytes, under it.
    constexpr std::size_t kConnections = 20;
    constexpr std::size_t kFirst = 40000;
    constexpr std::size_t kSecond = 1000;
    constexpr std::size_t kCap = 1000000;
    // 20 times 41,000 is 820,000 bytes, under the cap of 1,000,000. An eviction in this test can
    // therefore only come from counting buffer capacity.
    static_assert(kConnections * (kFirst + kSecond) < kCap, "under the cap by the bytes");
    m_pSink->setMaxHeldBytes(kCap);
    int nPort = portOf(m_sAddress);
    uint8_t head[frame::kHeadSize + frame::kKeptFieldsSize];
    // The announced length is far beyond what is sent, so no message here completes and its buffer
    // stays held.
    std::size_t nHead =
        frame::encodeHead(head, 0, frame::kFormFramed, (16u << 20) - frame::kHeadSize);
    const std::string sFirst =
        std::string(reinterpret_cast<char*>(head), nHead) + std::string(kFirst - nHead, 'h');
    std::vector<int> fds;
    // Taken from the sink's own counter and raised by each part sent, so the waits below know the
    // total that should have arrived.
    uint64_t nBytes = m_pSink->getStatistics().nBytesReceived;
    auto received = [&](uint64_t nWant) {
        return kvtest::waitUntil([&] { return m_pSink->getStatistics().nBytesReceived >= nWant; });
    };
    for (std::size_t i = 0; i < kConnections; ++i) {
        // A different source address for each connection, so that the limit on one peer's
        // connections does not come into play.
        std::string sSource = "127.0.1." + std::to_string(i + 1);
        int fd = connectFrom(sSource.c_str(), nPort);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        ASSERT_EQ(::send(fd, sFirst.data(), kFirst, 0), static_cast<ssize_t>(kFirst));
        nBytes += kFirst;
        // Waiting between the two parts makes the sink store the first 40,000 bytes before it sees
        // the rest. If both were read together, the buffer might be sized once and never have to
        // grow.
        ASSERT_TRUE(received(nBytes));
        // Which bytes are sent does not matter here: they fall inside the announced content, so a
        // repeated head is read as content and not as a new message.
        ASSERT_EQ(::send(fd, sFirst.data(), kSecond, 0), static_cast<ssize_t>(kSecond));
        nBytes += kSecond;
        ASSERT_TRUE(received(nBytes));
    }
    KovaSinkStatistics stats = m_pSink->getStatistics();
    EXPECT_GT(stats.dropped(KovaSinkDropReason::Evicted), 0u);
    // Those left hold within the cap by what their buffers take (each at least its bytes).
    std::size_t nLeft = kConnections - stats.dropped(KovaSinkDropReason::Evicted);
    EXPECT_LE(nLeft * (kFirst + kSecond), kCap);
    EXPECT_LT(nLeft, kConnections);
    for (int fd : fds) {
        ::close(fd);
    }
    expectDelivered("after the half-open connections");
}

// ---- UDP -----------------------------------------------------------------------------------

class DatagramTest : public LoopTest {};

TEST_P(DatagramTest, EmptyAndShortDatagramsCostNoPause) {
    // In rounds of 50 that the sink has taken before the next goes, so that the system's
    // receive queue drops none of them.
    auto start = Clock::now();
    RawPeer p("udp", m_sAddress, "");
    for (int i = 0; i < 600; ++i) {
        // 300 empty datagrams, then 300 of 1 to 7 bytes, for example 7 bytes at i = 300 and 1 byte
        // at i = 301. All are too short for the 8-byte handle, so each one is malformed.
        p.send(i < 300 ? std::string() : std::string(static_cast<std::size_t>(1 + i % 7), '\1'));
        if ((i + 1) % 50 == 0) {
            uint64_t nSent = static_cast<uint64_t>(i + 1);
            // nDatagrams counts bad ones too, which lets it serve as the receipt for a round: UDP
            // has no flow control and drops what the receive queue cannot hold.
            ASSERT_TRUE(kvtest::waitUntil([&] {
                return m_pSink->getStatistics().nDatagrams >= nSent;
            })) << m_pSink->getStatistics().nDatagrams
                << " of " << nSent;
        }
    }
    p.send(baseMessage(0, 65));
    EXPECT_TRUE(m_spRecorder->waitFor(65));
    auto elapsed = Clock::now() - start;
    std::printf("600 bad datagrams, then a proper one after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    // The old sink paused 100 ms for each empty datagram after the third.
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    KovaSinkStatistics stats = m_pSink->getStatistics();
    // The 600 bad ones and the proper one. An exact count also shows that no datagram was lost on
    // the way.
    EXPECT_EQ(stats.nDatagrams, 601u);
    EXPECT_EQ(stats.dropped(KovaSinkDropReason::Malformed), 600u);
    // Counted once the callback has returned.
    EXPECT_TRUE(kvtest::waitUntil([&] { return m_pSink->getStatistics().nDelivered == 1; }));
}

// ---- Observer and statistics ---------------------------------------------------------------

TEST_P(LoopTest, ObserverAndStatisticsSeeEveryOutcome) {
    // One message for each outcome, and a wait after each before the next is sent. That fixes the
    // order of the entries checked by index below.
    notify(m_sAddress, 0, 66);
    ASSERT_TRUE(m_spRecorder->waitFor(66));
    notify(m_sAddress, 9, 67); // nothing registered
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::UnknownHandle, 1));
    notify(m_sAddress, 4, 68); // the callback throws
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::CallbackThrew, 1));
    {
        RawPeer p(transport(), m_sAddress, m_pipeDir.dir());
        // Three bytes cannot hold a handle, so the sink has nothing to look up and reports the
        // message without one.
        p.send(std::string(3, '\0'));
    }
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Malformed, 1));

    auto taken = m_observer.taken();
    ASSERT_EQ(taken.size(), 2u); // the delivered one and the one whose callback threw
    const KovaSinkMessage& m = taken[0];
    EXPECT_EQ(m.sTransport, transport());
    EXPECT_EQ(m.sAddress, m_sAddress);
    EXPECT_TRUE(m.bHasHandle);
    EXPECT_EQ(m.nHandle, 0u);
    EXPECT_FALSE(m.bFramed);
    // The handle has been taken off and given as nHandle, so sBytes is the 8 bytes of content that
    // the callback reads.
    EXPECT_EQ(m.sBytes, be32(66) + std::string(4, '\0'));
    if (transport() == "pipe") {
        // On a Unix socket the peer is known by its process and user. The notification comes from
        // this test's own process, so both must be its own.
        EXPECT_EQ(m.nPeerUid, static_cast<long>(getuid()));
        EXPECT_EQ(m.nPeerPid, static_cast<long>(getpid()));
        EXPECT_EQ(m.sPeer, "uid " + std::to_string(getuid()) + " pid " + std::to_string(getpid()));
    } else {
        EXPECT_EQ(m.sPeerAddress, "127.0.0.1");
        EXPECT_GT(m.nPeerPort, 0);
        EXPECT_EQ(m.sPeer, "127.0.0.1:" + std::to_string(m.nPeerPort));
    }
    auto dropped = m_observer.dropped();
    ASSERT_EQ(dropped.size(), 3u);
    EXPECT_EQ(dropped[0].first.nHandle, 9u);
    EXPECT_EQ(dropped[0].first.sBytes, be32(67) + std::string(4, '\0'));
    EXPECT_EQ(dropped[1].first.nHandle, 4u);
    EXPECT_EQ(dropped[1].first.sBytes, be32(68) + std::string(4, '\0'));
    // With no handle there is only the flag to check, and nHandle means nothing.
    EXPECT_FALSE(dropped[2].first.bHasHandle);

    KovaSinkStatistics stats = m_pSink->getStatistics();
    EXPECT_EQ(stats.nDelivered, 1u);
    EXPECT_EQ(stats.dropped(KovaSinkDropReason::UnknownHandle), 1u);
    EXPECT_EQ(stats.dropped(KovaSinkDropReason::CallbackThrew), 1u);
    EXPECT_EQ(stats.dropped(KovaSinkDropReason::Malformed), 1u);
    // Three notifications of 16 bytes and the three stray bytes, 51 in all: bytes count even when
    // their message is dropped.
    EXPECT_EQ(stats.nBytesReceived, 3u * 16u + 3u);
    if (transport() == "udp") {
        EXPECT_EQ(stats.nDatagrams, 4u);
        EXPECT_EQ(stats.nConnectionsAccepted, 0u);
    } else {
        EXPECT_EQ(stats.nConnectionsAccepted, 4u);
        // The sink may close its last connection a little after it reports the drop, so the test
        // waits for the count to reach 0 and does not read it just once.
        EXPECT_TRUE(
            kvtest::waitUntil([&] { return m_pSink->getStatistics().nConnectionsOpen == 0; }));
    }
}

TEST_P(LoopTest, DropsAreLoggedAFewTimesASecondThenCounted) {
    kvtest::LogCapture log(1);
    for (int i = 0; i < 40; ++i) {
        // Handle 9 has nothing registered, so all 40 are dropped for the same reason and share one
        // allowance of log records.
        notify(m_sAddress, 9, i);
    }
    // The observer is told of all 40, since the limit applies to the log and not to what is
    // reported or counted.
    ASSERT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::UnknownHandle, 40));
    ASSERT_TRUE(log.waitFor("more notifications dropped (unknown handle) in the last second",
                            std::chrono::seconds(5)));
    std::size_t nRecords = 0;
    for (const auto& record : log.records()) {
        // Counts the records for single drops. The summary line says "notifications dropped", in
        // the plural, so it does not contain this text and is not counted.
        if (record.second.find("notification dropped (unknown handle)") != std::string::npos) {
            ++nRecords;
        }
    }
    EXPECT_LE(nRecords, 10u);
}

// ---- The callback's connection --------------------------------------------------------------

namespace {

// What a callback can ask of its connection.
struct Answers {
    KovaString sClass;
    bool bIsA = false;
    unsigned int iAccessRights = 0;
    bool bLocalAccess = false;
    KovaString sRemoteName;
    KovaString sServerName;
    KovaString sPortName;
    KovaString sReadText;
    // The -1 values stand for not set. If the read past the end did not throw, nReadCode would
    // keep its -1 and differ from the reference.
    int nReadCode = -1;
    bool bPeek = true;
    int nPeekSize = -1;
    int nPeekCode = -1;
};

// Puts the same questions in the same order to two connections, so that the answers can be
// compared. The connection must stand at the start of the 8-byte content, as the first read here
// is meant to use it up.
Answers ask(KovaConnection& connection, const KovaString& sClass) {
    Answers a;
    a.sClass = connection.getClassName();
    a.bIsA = connection.isA(sClass);
    a.iAccessRights = connection.getAccessRights();
    a.bLocalAccess = connection.getLocalAccess();
    a.sRemoteName = connection.getRemoteName();
    a.sServerName = connection.getServerName();
    a.sPortName = connection.getPortName();
    // The content is 8 bytes; a read past its end fails as one from a closed peer.
    connection.receiveLong();
    char peek[4];
    // In and out: the size of the buffer on the way in, and what peekBytes makes of it at the end
    // of the content on the way out.
    a.nPeekSize = sizeof peek;
    a.bPeek = connection.peekBytes(peek, a.nPeekSize, a.nPeekCode);
    // The exception is the expected result here. Its text and code are kept because a callback may
    // depend on both.
    try {
        connection.receiveLong();
    } catch (const KovaException& e) {
        a.sReadText = e.getText();
        a.nReadCode = e.getCode();
    }
    return a;
}

// Asks from inside the callback, while the connection is valid, and leaves the answers for the
// test thread.
class Asker : public KovaNotificationCallback {
public:
    Asker(int nId, const KovaString& sClass) : KovaNotificationCallback(nId), m_sClass(sClass) {}
    Answers m_answers;
    // Set as the callback's last step. The test reads m_answers only after waiting for it, so the
    // answers need no lock.
    KovaSupport::KovaEvent m_done;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        m_answers = ask(*spConnection, m_sClass);
        // Written before m_done is set, so the bytes have been handed to the connection by the
        // time the test starts to read them.
        spConnection->transfer(KovaString("back"));
        m_done.set();
    }

private:
    KovaString m_sClass;
};

// Uses EXPECT throughout, so one run reports all the answers that differ and not just the first.
void expectSame(const Answers& got, const Answers& want) {
    EXPECT_EQ(got.sClass, want.sClass);
    EXPECT_EQ(got.bIsA, want.bIsA);
    EXPECT_EQ(got.iAccessRights, want.iAccessRights);
    EXPECT_EQ(got.bLocalAccess, want.bLocalAccess);
    EXPECT_EQ(got.sRemoteName, want.sRemoteName);
    EXPECT_EQ(got.sServerName, want.sServerName);
    EXPECT_EQ(got.sPortName, want.sPortName);
    EXPECT_EQ(got.sReadText, want.sReadText);
    EXPECT_EQ(got.nReadCode, want.nReadCode);
    EXPECT_EQ(got.bPeek, want.bPeek);
    EXPECT_EQ(got.nPeekSize, want.nPeekSize);
    EXPECT_EQ(got.nPeekCode, want.nPeekCode);
}

} // namespace

// The expected answers are not written out but taken from a real server of the same transport,
// given the same kind of message. A change to the stream connection then changes what is asked of
// the sink's connection too.
TEST_P(StreamLoopTest, CallbacksConnectionAnswersAsTheStreamConnection) {
    // Today's stream connection: a server of the same transport accepts the same message
    // from a peer that then closes.
    const KovaString sClass =
        transport() == "pipe" ? "KovaNet::KovaPipeConnection" : "KovaNet::KovaSocketConnection";
    Answers want;
    {
        KovaSmartPointer<KovaIPCServer> spServer;
        KovaString sServerAddress;
        if (transport() == "pipe") {
            spServer = new KovaPipeServer("reference");
            sServerAddress = "pipe:reference";
        } else {
            // Port 0 lets the system choose a free port, which has to be asked for once the server
            // is listening.
            spServer = new KovaServerSocket(0, 5, "127.0.0.1");
        }
        KovaSmartPointer<KovaConnection> spAccepted;
        // waitForClient blocks until a client connects, and the client is made by this thread, so
        // the accept needs a thread of its own.
        std::thread server([&] { spAccepted = spServer->waitForClient(false); });
        if (transport() != "pipe") {
            // The bound port is known only once the server has set itself up. Reading it earlier
            // could give an address that nobody listens on.
            spServer->waitForInit();
            auto* pServer = dynamic_cast<KovaServerSocket*>(spServer.get());
            sServerAddress = "socket:127.0.0.1:" + std::to_string(pServer->getBoundPort());
        }
        {
            StreamPeer p(transport(), sServerAddress, m_pipeDir.dir());
            ASSERT_TRUE(p.connected());
            p.send(baseMessage(0, 1));
            p.shutdownWrite();
            // The join comes before spAccepted is looked at, since the server thread writes it.
            server.join();
            ASSERT_TRUE(spAccepted);
            // Takes the handle off, as the sink does before it calls a callback. Both connections
            // then stand at the content when ask begins.
            spAccepted->receiveLong();
            want = ask(*spAccepted, sClass);
        }
        spServer->close();
    }
    if (transport() != "pipe") {
        // The accepting server's port differs; the sink's is its own.
        want.sPortName = std::to_string(m_pSink->getCallbackSocket());
    }

    KovaSmartPointer<Asker> spAsker(new Asker(7, sClass));
    m_pSink->getCallbackContainer().add(spAsker.get());
    StreamPeer p(transport(), m_sAddress, m_pipeDir.dir());
    ASSERT_TRUE(p.send(baseMessage(7, 1)));
    // Ends the plain message but leaves the reading side open, so that what the callback writes
    // back can still arrive.
    p.shutdownWrite();
    ASSERT_TRUE(spAsker->m_done.wait(10000));
    expectSame(spAsker->m_answers, want);
    // Its writes reach the peer.
    std::string sBack;
    ASSERT_TRUE(readExactly(p.fd(), sBack, 8));
    // A string is sent as a 4-byte length and then its characters: 4 and "back", 8 bytes together.
    EXPECT_EQ(sBack, be32(4) + "back");
}

namespace {

// Writes to its peer, which never reads, again and again; records how long that took.
class Writer : public KovaNotificationCallback {
public:
    explicit Writer(int nId) : KovaNotificationCallback(nId) {}
    std::chrono::milliseconds m_elapsed{0};
    std::vector<long> m_errors;
    KovaSupport::KovaEvent m_done;

protected:
    // 20 blocks of 1 MiB are far more than the socket buffers normally take, so the writes soon
    // have to wait for a reader that does not come.
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        const std::string sBlock(1u << 20, 'w');
        auto start = Clock::now();
        for (int i = 0; i < 20; ++i) {
            // Reset for each write, so that an entry in m_errors belongs to its own write and not
            // to one before it.
            long nError = 0;
            spConnection->transfer(sBlock.data(), static_cast<long>(sBlock.size()), &nError);
            m_errors.push_back(nError);
        }
        m_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        m_done.set();
    }
};

} // namespace

TEST_P(StreamLoopTest, CallbackWritesShareOneBudget) {
    // 20 writes to a peer that never reads hold the sink about 1 s in all, not 1 s each.
    KovaSmartPointer<Writer> spWriter(new Writer(8));
    m_pSink->getCallbackContainer().add(spWriter.get());
    auto p = peer();
    ASSERT_TRUE(p->send(baseMessage(8, 1)));
    p->shutdownWrite();
    // Longer than the 20 seconds that 20 separate waits of 1 second would need. A budget that was
    // not shared would then fail on the elapsed time below and not on this wait.
    ASSERT_TRUE(spWriter->m_done.wait(60000));
    EXPECT_LT(spWriter->m_elapsed, std::chrono::seconds(5));
    // The lower limit shows that the writer really was held up. Without it, writes that failed at
    // once would pass as well.
    EXPECT_GE(spWriter->m_elapsed, std::chrono::milliseconds(900));
    ASSERT_EQ(spWriter->m_errors.size(), 20u);
    // The last write comes when the budget is spent and must fail with EAGAIN, not block again.
    EXPECT_EQ(spWriter->m_errors.back(), EAGAIN);
    expectDelivered("after the writer");
}

// ---- Plain senders as they have always been written -------------------------------------------

// The ways a sender of the plain form may end its message; the sink must deliver each and
// never write a byte back.
enum class PlainEnding { Close, HalfCloseThenWait, SeparateWritesThenClose, KeepOpen };

TEST_P(StreamLoopTest, PlainSendersOfEveryKindAreDeliveredAndGetNoAnswer) {
    // Needed for the sender that keeps its end open, as only silence can complete its message.
    m_pSink->setSettleTime(200);
    int nValue = 100;
    for (PlainEnding eEnding : {PlainEnding::Close, PlainEnding::HalfCloseThenWait,
                                PlainEnding::SeparateWritesThenClose, PlainEnding::KeepOpen}) {
        auto p = peer();
        std::string sMessage = baseMessage(0, static_cast<uint32_t>(nValue));
        if (eEnding == PlainEnding::SeparateWritesThenClose) {
            // Cut exactly between the handle and the content. The 20 ms gap is well under the
            // settle time of 200 ms, so the first part is not taken for a whole message.
            ASSERT_TRUE(p->send(sMessage.substr(0, 8)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20)); // a sender's gap
            ASSERT_TRUE(p->send(sMessage.substr(8)));
        } else {
            ASSERT_TRUE(p->send(sMessage));
        }
        if (eEnding == PlainEnding::HalfCloseThenWait) {
            p->shutdownWrite();
        }
        EXPECT_TRUE(m_spRecorder->waitFor(nValue)) << static_cast<int>(eEnding);
        if (eEnding != PlainEnding::Close && eEnding != PlainEnding::SeparateWritesThenClose) {
            // The sink closes after the callback, having written nothing.
            std::string sBack;
            // Asks for one byte and expects none. An answer meant for framed senders would show up
            // here, and an old sender would not know what to do with it.
            EXPECT_FALSE(readExactly(p->fd(), sBack, 1, std::chrono::seconds(5)));
            EXPECT_TRUE(sBack.empty()) << kvtest::hex(sBack);
        }
        ++nValue;
    }
    // Exactly one entry for each sender, in order, so no way of ending a message led to a second
    // dispatch.
    EXPECT_EQ(m_spRecorder->values(), (std::vector<long>{100, 101, 102, 103}));
}

// ---- Framed messages -------------------------------------------------------------------------

TEST_P(StreamLoopTest, FramedMessagesAreAnsweredInOrder) {
    auto p = peer();
    // Four messages in one write, with no end of stream. The sink has to find where each ends from
    // its head, and the two that fail in the middle must not disturb the one behind them.
    ASSERT_TRUE(p->send(framedA(0, be32(70) + std::string(4, '\0')) + framedA(9, "unregistered") +
                        framedA(4, "throws") + framedA(0, be32(71) + std::string(4, '\0'))));
    auto got = p->readAnswers(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].first, frame::Status::Delivered);
    EXPECT_EQ(got[1].first, frame::Status::UnknownHandle);
    EXPECT_EQ(got[2].first, frame::Status::CallbackFailed);
    EXPECT_EQ(got[3].first, frame::Status::Delivered);
    EXPECT_EQ(m_spRecorder->values(), (std::vector<long>{70, 71}));
    // The connection stays for more, without waiting for its end.
    ASSERT_TRUE(p->send(framedA(0, be32(72) + std::string(4, '\0'))));
    // Reads only the new answer, the first four having been taken already. It comes although the
    // peer has not ended its stream.
    got = p->readAnswers(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, frame::Status::Delivered);
    EXPECT_TRUE(m_observer.taken().back().bFramed);
}

TEST_P(StreamLoopTest, FramedRefusals) {
    m_pSink->setMaxMessageSize(1000);
    {
        auto p = peer();
        ASSERT_TRUE(p->send(framedA(0, std::string(2000, 'z'))));
        auto got = p->readAnswers(1);
        ASSERT_EQ(got.size(), 1u);
        // The refusal can be read because the sink does not hang up at once: closing a TCP
        // connection with unread data may send a reset, which can destroy an answer on its way.
        EXPECT_EQ(got[0].first, frame::Status::OverSize);
        // The sink reads on until the peer ends its stream, then closes.
        p->shutdownWrite();
        EXPECT_TRUE(closedBySink(p->fd(), std::chrono::seconds(5)));
    }
    {
        auto p = peer();
        std::string sBad = handle(0);
        // Changes the fifth byte of an otherwise proper handle. The sink cannot tell the length of
        // a form it does not know, so it gives up the stream after one Malformed answer.
        sBad[4] = '\x30'; // form 3
        ASSERT_TRUE(p->send(sBad));
        auto got = p->readAnswers(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, frame::Status::Malformed);
        p->shutdownWrite();
        EXPECT_TRUE(closedBySink(p->fd(), std::chrono::seconds(5)));
    }
    expectDelivered("after refusals");
}

namespace {

// Reads its content to the end, and tries to write back.
class ContentReader : public KovaNotificationCallback {
public:
    explicit ContentReader(int nId) : KovaNotificationCallback(nId) {}
    std::string m_sContent;
    int m_nWriteCode = -1;
    KovaSupport::KovaEvent m_done;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        char c;
        long nError = 0;
        // Reads one byte at a time until a read no longer gives one. For a framed message that
        // must be the end of its content and not the end of the stream, which is still open.
        while (spConnection->receive(&c, 1, &nError, true) == 1) {
            m_sContent += c;
        }
        spConnection->transfer("x", 1, &nError);
        // Kept for the test to compare, since the failed write is reported through nError.
        m_nWriteCode = static_cast<int>(nError);
        m_done.set();
    }
};

} // namespace

TEST_P(StreamLoopTest, FramedCallbackReadsTheContentOnlyAndCannotWrite) {
    KovaSmartPointer<ContentReader> spReader(new ContentReader(8));
    m_pSink->getCallbackContainer().add(spReader.get());
    auto p = peer();
    // The second frame follows directly, so a reader that ran past "abc" would swallow its head
    // and the second answer would be missing or wrong.
    ASSERT_TRUE(p->send(framedA(8, "abc") + framedA(0, be32(73) + std::string(4, '\0'))));
    auto got = p->readAnswers(2);
    ASSERT_TRUE(spReader->m_done.wait(10000));
    EXPECT_EQ(spReader->m_sContent, "abc");
    // The stream back to a framed sender carries the answers. Bytes written by a callback would be
    // taken for part of one, so the write is refused with EPIPE.
    EXPECT_EQ(spReader->m_nWriteCode, EPIPE);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, frame::Status::Delivered);
    EXPECT_EQ(got[1].first, frame::Status::Delivered);
}

TEST_P(StreamLoopTest, KeptDuplicatesAreAnsweredAndNotDispatchedAgain) {
    const uint64_t nSender = 0x1122334455667788ull;
    {
        auto p = peer();
        // Sequences 1 and 2 of one sender, each with a value of its own, so that a second dispatch
        // would show in the recorded values.
        ASSERT_TRUE(p->send(framedB(0, nSender, 1, be32(74) + std::string(4, '\0')) +
                            framedB(0, nSender, 2, be32(75) + std::string(4, '\0'))));
        auto got = p->readAnswers(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0], std::make_pair(frame::Status::Delivered, 1u));
        EXPECT_EQ(got[1], std::make_pair(frame::Status::Delivered, 2u));
    }
    // A new connection after a close without answers: the sender sends 2 again, then 3.
    auto p = peer();
    // The same sender on a new connection: 2 is a repeat and 3 is new. What the sink remembers
    // must therefore belong to the sender's number and not to the connection.
    ASSERT_TRUE(p->send(framedB(0, nSender, 2, be32(75) + std::string(4, '\0')) +
                        framedB(0, nSender, 3, be32(76) + std::string(4, '\0')) +
                        framedB(0, nSender + 1, 2, be32(77) + std::string(4, '\0'))));
    auto got = p->readAnswers(3);
    ASSERT_EQ(got.size(), 3u);
    // The repeat gets an answer of its own, carrying its sequence number, so the sender can stop
    // sending it. 75 still appears only once in the values below.
    EXPECT_EQ(got[0], std::make_pair(frame::Status::Duplicate, 2u));
    EXPECT_EQ(got[1], std::make_pair(frame::Status::Delivered, 3u));
    // Sequence 2 again, but from nSender + 1: numbers are compared within one sender, so this
    // message is new and its value 77 is delivered.
    EXPECT_EQ(got[2], std::make_pair(frame::Status::Delivered, 2u)); // another sender
    EXPECT_EQ(m_spRecorder->values(), (std::vector<long>{74, 75, 76, 77}));
    EXPECT_EQ(m_pSink->getStatistics().nDuplicates, 1u);
}

TEST_P(StreamLoopTest, IdleKeptConnectionIsClosedBetweenMessages) {
    m_pSink->setIdleLimit(200);
    auto p = peer();
    ASSERT_TRUE(p->send(framedA(0, be32(78) + std::string(4, '\0'))));
    // Reading the answer shows that the message is finished. The connection is then between
    // messages, which is where the idle limit applies.
    ASSERT_EQ(p->readAnswers(1).size(), 1u);
    EXPECT_TRUE(closedBySink(p->fd(), std::chrono::seconds(5)));
}

TEST_P(StreamLoopTest, PeerThatNeverReadsItsAnswersIsDisconnected) {
    if (transport() != "pipe") {
        // Over loopback TCP the buffers grow with the traffic, so when they fill is the
        // system's choice; the sink's cap is the same code on both.
        GTEST_SKIP() << "buffers of a size the test can rely on only on a Unix socket";
    }
    // The sink may hold 16 answers that the peer has not taken. Beyond that the peer is
    // disconnected, so that it cannot make the sink's memory grow.
    m_pSink->setMaxUnsentAnswers(16);
    // Plain framed messages, and a notifier's greeting repeated: each is answered, and neither
    // may grow what the sink holds for a peer that reads nothing.
    const std::string sGreeting = framedA(frame::kProbeHandle, "kvnet-id");
    for (const std::string& sMessage : {framedA(9, ""), sGreeting}) {
        SCOPED_TRACE(kvtest::hex(sMessage));
        auto p = peer();
        // A very small receive buffer on this side makes the answers back up into the sink sooner.
        // The system raises the value to its own minimum.
        int nSmall = 1;
        ::setsockopt(p->fd(), SOL_SOCKET, SO_RCVBUF, &nSmall, sizeof nSmall);
        // Far more answers than the system buffers between the two ends.
        std::string sBatch;
        for (int i = 0; i < 1000; ++i) {
            sBatch += sMessage;
        }
        bool bGone = false;
        // Up to 2000 rounds of 1000 messages, and the loop ends at the first sign that the sink
        // has stopped taking them. The bound keeps a sink that never hangs up from running the
        // test for ever.
        for (int nRound = 0; nRound < 2000 && !bGone; ++nRound) {
            pollfd pfd = {p->fd(), POLLOUT, 0};
            if (::poll(&pfd, 1, 5000) <= 0 || !p->send(sBatch)) {
                bGone = true;
            }
        }
        EXPECT_TRUE(bGone);
    }
    // Two drops, one for each kind of message. This is what shows that the peers were put out for
    // their unread answers, as a stalled socket alone would also have ended the loop.
    EXPECT_TRUE(m_observer.waitForDrops(KovaSinkDropReason::Evicted, 2))
        << m_pSink->getStatistics().nBytesReceived << " bytes received";
    expectDelivered("after a peer that reads no answers");
}

namespace {

// Holds the sink inside a callback so that a test can act at that moment: m_entered tells the test
// that it has begun, and m_release lets it return.
class Gate : public KovaNotificationCallback {
public:
    explicit Gate(int nId) : KovaNotificationCallback(nId) {}
    KovaSupport::KovaEvent m_entered;
    KovaSupport::KovaEvent m_release;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>&) override {
        m_entered.set();
        // The limit of 10 seconds lets the sink go on even if a failed test never opens the gate.
        m_release.wait(10000);
    }
};

} // namespace

TEST_P(StreamLoopTest, MessagesNotDispatchedAtDestructionAreAnsweredSinkClosing) {
    kvtest::LogCapture log(9);
    KovaSmartPointer<Gate> spGate(new Gate(6));
    m_pSink->getCallbackContainer().add(spGate.get());
    auto p = peer();
    // Both frames go in one write, so the second is normally already waiting at the sink while the
    // first is held in the gate.
    ASSERT_TRUE(p->send(framedA(6, "") + framedA(0, be32(79) + std::string(4, '\0'))));
    ASSERT_TRUE(spGate->m_entered.wait(10000));
    // Destroyed on another thread because the sink is still inside the gate's callback. This
    // thread has to stay free to open the gate.
    std::thread destroy([&] { m_pSink.reset(); });
    // The destructor's log line shows that closing has begun. If the gate opened before that, the
    // second message could be dispatched as usual and the test would prove nothing.
    EXPECT_TRUE(log.waitFor("KovaLibraryCallbackSink::~KovaLibraryCallbackSink: closing socket"));
    spGate->m_release.set();
    auto got = p->readAnswers(2);
    destroy.join();
    ASSERT_EQ(got.size(), 2u);
    // The message whose callback had begun is finished and answered as delivered. The one behind
    // it is told that the sink is closing, so its sender knows that it was not dispatched.
    EXPECT_EQ(got[0].first, frame::Status::Delivered);
    EXPECT_EQ(got[1].first, frame::Status::SinkClosing);
    EXPECT_EQ(m_spRecorder->values().size(), 0u);
    m_pSink = std::make_unique<KovaLibraryCallbackSink>("again"); // for TearDown
}

// The plain LoopTest cases hold for all three transports. The suites below name the ones their
// tests need: connections, source addresses or datagrams.
INSTANTIATE_TEST_SUITE_P(Transports, LoopTest, ::testing::Values("pipe", "socket", "udp"));
INSTANTIATE_TEST_SUITE_P(Transports, StreamLoopTest, ::testing::Values("pipe", "socket"));
INSTANTIATE_TEST_SUITE_P(Transports, CapsTest, ::testing::Values("socket"));
INSTANTIATE_TEST_SUITE_P(Transports, DatagramTest, ::testing::Values("udp"));

// ---- Who may notify a pipe sink -------------------------------------------------------------

TEST(SinkPermissions, RefusedPeersAreDroppedAndAnsweredNotPermitted) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    kvtest::ScopedEnv type("PXINTF_CALLB_CONN_TYPE", "pipe");
    KovaLibraryCallbackSink sink("permissions");
    KovaSmartPointer<Recorder> spRecorder(new Recorder(0));
    sink.getCallbackContainer().add(spRecorder.get());
    Observer observer;
    sink.setObserver(&observer);
    KovaString sAddress = sink.getCallbackAddress();

    // One user id that is not ours and no groups, so this process is refused as a peer.
    sink.setPermittedPeers({getuid() + 1}, {});
    {
        RawPeer p("pipe", sAddress, dir.dir());
        p.send(baseMessage(0, 80));
    }
    EXPECT_TRUE(observer.waitForDrops(KovaSinkDropReason::NotPermitted, 1));
    {
        StreamPeer p("pipe", sAddress, dir.dir());
        // A framed sender learns of the refusal from an answer. The plain one above can only be
        // seen as a drop in the observer.
        ASSERT_TRUE(p.send(framedA(0, be32(81) + std::string(4, '\0'))));
        auto got = p.readAnswers(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].first, frame::Status::NotPermitted);
    }
    EXPECT_EQ(sink.getStatistics().dropped(KovaSinkDropReason::NotPermitted), 2u);

    // Our own user, or our own group, lets the notifications in.
    sink.setPermittedPeers({getuid()}, {});
    notify(sAddress, 0, 82);
    EXPECT_TRUE(spRecorder->waitFor(82));
    // An empty list of users does not shut everyone out when a group is named: matching either
    // list is enough.
    sink.setPermittedPeers({}, {getgid()});
    notify(sAddress, 0, 83);
    EXPECT_TRUE(spRecorder->waitFor(83));
    // 80 and 81 are missing, so the refused messages were not kept and delivered when the
    // permission changed.
    EXPECT_EQ(spRecorder->values(), (std::vector<long>{82, 83}));
    // observer is declared after sink and so is destroyed before it. Clearing the pointer keeps
    // the sink from calling a dead object while it shuts down.
    sink.setObserver(nullptr);
}

// ---- A peer that opens connections up to the sink's descriptor limit ---------------------------

class FloodTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FloodTest, ConnectionsUpToTheDescriptorLimitDoNotStopNotifications) {
#ifdef KVNET_TEST_SANITIZED
    // Skipped in sanitizer builds, where a limit of 64 descriptors would not be left to the sink
    // alone.
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own in the sink process";
#endif
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    // The sink runs in a process of its own, so the limit of 64 descriptors applies to it and not
    // to the test, which needs 192 for its own ends.
    kvtest::ChildProcess child(SINK_CHILD, {},
                               {std::string("PXINTF_CALLB_CONN_TYPE=") + GetParam(),
                                "KVNET_PIPE_DIR=" + dir.path(), "SINK_CHILD_NOFILE=64"});
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine));
    // The child's first line gives the address after the 8 characters of "address ", which
    // substr(8) takes off. Waiting for it also makes sure that the sink is ready.
    ASSERT_EQ(sLine.rfind("address ", 0), 0u) << sLine;
    KovaString sAddress = sLine.substr(8);
    // Three times the sink's limit, as fast as they go.
    std::vector<std::unique_ptr<StreamPeer>> flood;
    // 192 connections, three for each descriptor the sink may have. The result of each connect is
    // not checked, as the sink may refuse or drop some of them, but all stay in the vector until
    // the test ends.
    for (int i = 0; i < 192; ++i) {
        flood.push_back(std::make_unique<StreamPeer>(GetParam(), sAddress, dir.dir()));
    }
    for (int i = 0; i < 5; ++i) {
        notify(sAddress, 0, 90 + i);
        // The child prints a line for each notification it gets. Reading it before sending the
        // next shows that each one came through while the flood was still held open.
        ASSERT_TRUE(child.readLine(sLine)) << "notification " << i;
        EXPECT_EQ(sLine, "base 0 " + std::to_string(90 + i));
    }
    child.kill(SIGTERM);
    // Exit status 0 after SIGTERM means that the child ended in order, even with the flood still
    // connected.
    EXPECT_EQ(child.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, FloodTest, ::testing::Values("pipe", "socket"));

// ---- Names taken by something else ---------------------------------------------------------

TEST(SinkSetUpNames, SquattedPipeNamesArePassedOver) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    kvtest::ScopedEnv type("PXINTF_CALLB_CONN_TYPE", "pipe");
    char szName[64];
    // The first name of the series is made from the process id in hexadecimal, so process 4660
    // gives "pxintf1234". The later names add _1, _2 and so on.
    std::snprintf(szName, sizeof szName, "pxintf%x", static_cast<unsigned>(getpid()));
    // Files that are not sockets of ours at the first names of the series.
    for (const std::string& sName :
         {std::string(szName), std::string(szName) + "_1", std::string(szName) + "_2"}) {
        // An ordinary file at the name is enough to make it unusable for a socket, since bind
        // fails where a file exists.
        FILE* pFile = std::fopen((dir.dir() + sName).c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fclose(pFile);
    }
    KovaLibraryCallbackSink sink("squatted");
    // The first free name is the one with _3. The address must show the name really used, or
    // notifiers would be sent to one of the files.
    EXPECT_EQ(sink.getCallbackAddress(), "pipe:" + std::string(szName) + "_3");
    KovaSmartPointer<Recorder> spRecorder(new Recorder(0));
    sink.getCallbackContainer().add(spRecorder.get());
    notify(sink.getCallbackAddress(), 0, 84);
    EXPECT_TRUE(spRecorder->waitFor(84));
    // The squatters' files are left alone.
    struct stat info;
    EXPECT_EQ(::stat((dir.dir() + szName).c_str(), &info), 0);
    // Still a regular file, so the sink did not clear the name by deleting what was there and put
    // a socket in its place.
    EXPECT_TRUE(S_ISREG(info.st_mode));
}
