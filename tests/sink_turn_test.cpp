// The sink's loop driven a turn at a time by the test's own thread, with no sink and no thread
// of its own: over a real pipe listener, a notifier's message is dispatched on the caller's
// thread, a turn with nothing to do comes back after its time-out, and once the loop is told
// to close a turn drops and answers what it had not dispatched and no later turn serves.
#include "KovaCallbackContainer.hpp"
#include "KovaNotificationCallback.hpp"
#include "TestSupport.hpp"
#include "platform/Wake.hpp"
#include "sink/Dispatch.hpp"
#include "sink/Loop.hpp"
#include "wire/NotificationFrame.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVTEST_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVTEST_SANITIZED_HEAP 1
#endif
#ifdef KVTEST_SANITIZED_HEAP
// The sanitizer runtime's own count, as malloc's statistics do not see its allocator.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

using namespace KovaNet;
using namespace KovaNet::detail;

namespace {

constexpr int kHandle = 5;
// Turns at most while waiting for one thing to happen; each is bounded by its time-out.
constexpr int kTurns = 200;
constexpr int kTurnMs = 50;

class RecordingCallback : public KovaNotificationCallback {
public:
    RecordingCallback() : KovaNotificationCallback(kHandle) {}
    std::thread::id thread;
    long nValue = -1;
    int nCalls = 0;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        thread = std::this_thread::get_id();
        nValue = spConnection->receiveLong();
        ++nCalls;
    }
};

// A pipe listener in a directory of its own, and the loop over it.
class DrivenLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(m_dir.path().c_str(), 0770), 0);
        m_sPath = m_dir.dir() + "sink";
        m_pListener.reset(new kvtest::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        sockaddr_un address = addressOf(m_sPath);
        ASSERT_EQ(::bind(m_pListener->get(), reinterpret_cast<sockaddr*>(&address), sizeof address),
                  0);
        ASSERT_EQ(::listen(m_pListener->get(), 16), 0);
        m_spCallback = new RecordingCallback;
        m_container.add(KovaSmartPointer<KovaNotificationCallback>(m_spCallback.get()));
        SinkEndpoint endpoint;
        endpoint.eTransport = SinkTransport::Pipe;
        endpoint.nListener = m_pListener->get();
        endpoint.sAddress = "pipe:" + m_sPath;
        m_pLoop.reset(new SinkLoop(endpoint, m_container, m_limits, m_shared, m_waker, m_bClosing,
                                   m_dispatch));
    }

    static sockaddr_un addressOf(const std::string& sPath) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, sPath.c_str(), sizeof address.sun_path - 1);
        return address;
    }

    int connectNotifier() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = addressOf(m_sPath);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    static void sendAll(int fd, const std::string& sBytes) {
        ASSERT_EQ(::send(fd, sBytes.data(), sBytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(sBytes.size()));
    }

    // Turns until the condition holds; false when it never did.
    bool turnUntil(const std::function<bool()>& condition) {
        for (int i = 0; i < kTurns && !condition(); ++i) {
            if (!m_pLoop->turn(kTurnMs)) {
                return condition();
            }
        }
        return condition();
    }

    kvtest::TempDir m_dir{"kvnet-turn"};
    std::string m_sPath;
    std::unique_ptr<kvtest::Fd> m_pListener;
    KovaCallbackContainer m_container;
    KovaSmartPointer<RecordingCallback> m_spCallback;
    SinkLimits m_limits;
    SinkShared m_shared;
    Waker m_waker;
    std::atomic<bool> m_bClosing{false};
    DispatchState m_dispatch;
    std::unique_ptr<SinkLoop> m_pLoop;
};

std::string plainMessage(uint32_t nHandle, uint32_t nValue) {
    std::string s(16, '\0');
    auto* p = reinterpret_cast<uint8_t*>(&s[0]);
    frame::putU32(p, nHandle);
    frame::putU32(p + 8, nValue);
    return s;
}

std::string framedMessage(uint32_t nHandle, uint32_t nValue) {
    std::string s(16, '\0');
    auto* p = reinterpret_cast<uint8_t*>(&s[0]);
    frame::encodeHead(p, nHandle, frame::kFormFramed, 8);
    frame::putU32(p + 8, nValue);
    return s;
}

TEST_F(DrivenLoop, ATurnWithNothingToDoReturnsAfterItsTimeOut) {
    // Nothing is due: without the caller's time-out the wait would have no end.
    EXPECT_TRUE(m_pLoop->turn(20));
    EXPECT_TRUE(m_pLoop->turn(0));
    EXPECT_EQ(m_spCallback->nCalls, 0);
}

TEST_F(DrivenLoop, MessagesAreDispatchedOnTheCallersThread) {
    kvtest::Fd plain(connectNotifier());
    sendAll(plain.get(), plainMessage(kHandle, 41));
    ASSERT_EQ(::shutdown(plain.get(), SHUT_WR), 0);
    ASSERT_TRUE(turnUntil([&] { return m_spCallback->nCalls == 1; }));
    EXPECT_EQ(m_spCallback->thread, std::this_thread::get_id());
    EXPECT_EQ(m_spCallback->nValue, 41);

    // A framed message is answered once its callback has returned.
    kvtest::Fd framed(connectNotifier());
    sendAll(framed.get(), framedMessage(kHandle, 42));
    ASSERT_TRUE(turnUntil([&] { return kvtest::readable(framed.get(), 0); }));
    EXPECT_EQ(m_spCallback->nValue, 42);
    uint8_t answer[frame::kAnswerSize];
    ASSERT_EQ(::recv(framed.get(), answer, sizeof answer, MSG_DONTWAIT),
              static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(kvtest::hex(answer, sizeof answer), "ac 00 00 00 00 00 00 00");
    EXPECT_EQ(m_pLoop->result(), 0);
}

TEST_F(DrivenLoop, OnceClosingNoTurnServesAndWhatWasReadIsAnsweredSinkClosing) {
    kvtest::Fd framed(connectNotifier());
    // A framed head whose content never comes: read, never dispatched.
    sendAll(framed.get(), framedMessage(kHandle, 7).substr(0, 10));
    ASSERT_TRUE(turnUntil([&] { return m_shared.statistics().nBytesReceived == 10; }));
    m_bClosing.store(true);
    m_waker.wake();
    EXPECT_FALSE(m_pLoop->turn(kTurnMs));
    EXPECT_EQ(m_shared.statistics().anDropped[static_cast<int>(KovaSinkDropReason::SinkClosing)],
              1u);
    ASSERT_TRUE(kvtest::readable(framed.get(), 5000));
    uint8_t answer[frame::kAnswerSize];
    ASSERT_EQ(::recv(framed.get(), answer, sizeof answer, MSG_DONTWAIT),
              static_cast<ssize_t>(sizeof answer));
    EXPECT_EQ(kvtest::hex(answer, sizeof answer), "ac 06 00 00 00 00 00 00");

    // A notifier that comes now is not served: the loop has ended.
    kvtest::Fd late(connectNotifier());
    sendAll(late.get(), plainMessage(kHandle, 8));
    ASSERT_EQ(::shutdown(late.get(), SHUT_WR), 0);
    EXPECT_FALSE(m_pLoop->turn(kTurnMs));
    EXPECT_EQ(m_spCallback->nCalls, 0);
    EXPECT_EQ(m_shared.statistics().nConnectionsOpen, 0u);
}

TEST_F(DrivenLoop, AKeptConnectionsMessagesInPiecesAndItsEndAreSeenWithoutAnotherRead) {
    // Each piece is a read that drains the socket: the rest of a message, the next one and
    // the end of the stream are told by the poller, so none of them waits for more.
    kvtest::Fd kept(connectNotifier());
    uint8_t answer[frame::kAnswerSize];
    const std::string sFirst = framedMessage(kHandle, 1);
    sendAll(kept.get(), sFirst);
    ASSERT_TRUE(turnUntil([&] { return kvtest::readable(kept.get(), 0); }));
    ASSERT_EQ(::recv(kept.get(), answer, sizeof answer, MSG_DONTWAIT),
              static_cast<ssize_t>(sizeof answer));
    const std::string sTwo = framedMessage(kHandle, 2) + framedMessage(kHandle, 3);
    for (std::size_t nCut : {3u, 8u, 12u, 16u, 21u}) {
        const int nCalls = m_spCallback->nCalls;
        const uint64_t nBefore = m_shared.statistics().nBytesReceived;
        sendAll(kept.get(), sTwo.substr(0, nCut));
        ASSERT_TRUE(turnUntil([&] {
            return m_shared.statistics().nBytesReceived == nBefore + nCut;
        })) << nCut;
        sendAll(kept.get(), sTwo.substr(nCut));
        ASSERT_TRUE(turnUntil([&] { return m_spCallback->nCalls == nCalls + 2; })) << nCut;
        EXPECT_EQ(m_spCallback->nValue, 3) << nCut;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(kvtest::readable(kept.get(), 5000)) << nCut;
            ASSERT_EQ(::recv(kept.get(), answer, sizeof answer, MSG_DONTWAIT),
                      static_cast<ssize_t>(sizeof answer))
                << nCut;
            EXPECT_EQ(kvtest::hex(answer, sizeof answer), "ac 00 00 00 00 00 00 00") << nCut;
        }
    }
    ASSERT_EQ(m_shared.statistics().nConnectionsOpen, 1u);
    ASSERT_EQ(::shutdown(kept.get(), SHUT_WR), 0);
    ASSERT_TRUE(turnUntil([&] { return m_shared.statistics().nConnectionsOpen == 0; }));
    EXPECT_EQ(m_spCallback->nCalls, 11);
}

// The bytes the process has allocated and not freed.
std::size_t liveHeap() {
#ifdef KVTEST_SANITIZED_HEAP
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// A framed message of nSize bytes in all whose content begins with nValue.
std::string largeFramed(uint32_t nValue, std::size_t nSize) {
    std::string s(nSize, 'x');
    auto* p = reinterpret_cast<uint8_t*>(&s[0]);
    frame::encodeHead(p, kHandle, frame::kFormFramed,
                      static_cast<uint32_t>(nSize - frame::kHeadSize));
    frame::putU32(p + 8, nValue);
    return s;
}

// What a connection's buffer takes in memory follows the bytes that arrived, whatever a head
// claims and whatever buffer the loop has spare from an earlier large message.
class DrivenLoopMemory : public DrivenLoop {
protected:
    // Sends a framed message of nSize bytes on a connection of its own from another thread
    // (it is larger than the socket holds) and turns until it is answered.
    void sendLarge(std::size_t nSize) {
        const int nCalls = m_spCallback->nCalls;
        kvtest::Fd fd(connectNotifier());
        std::string sMessage = largeFramed(static_cast<uint32_t>(nSize), nSize);
        std::thread writer([&] { sendAll(fd.get(), sMessage); });
        bool bAnswered = turnUntil([&] { return kvtest::readable(fd.get(), 0); });
        writer.join();
        ASSERT_TRUE(bAnswered);
        EXPECT_EQ(m_spCallback->nCalls, nCalls + 1);
        uint8_t answer[frame::kAnswerSize];
        ASSERT_EQ(::recv(fd.get(), answer, sizeof answer, MSG_DONTWAIT),
                  static_cast<ssize_t>(sizeof answer));
        EXPECT_EQ(kvtest::hex(answer, sizeof answer), "ac 00 00 00 00 00 00 00");
    }

    // Connections that send the first nBytes of a framed message claiming nClaimed bytes of
    // content, in nReads sends, and stall; turns until the loop has read all of it.
    void stall(int nConnections, std::size_t nClaimed, std::size_t nBytes, int nReads) {
        std::string sBytes(nBytes, 'y');
        frame::encodeHead(reinterpret_cast<uint8_t*>(&sBytes[0]), kHandle, frame::kFormFramed,
                          static_cast<uint32_t>(nClaimed));
        for (int i = 0; i < nConnections; ++i) {
            m_stalled.emplace_back(new kvtest::Fd(connectNotifier()));
            const int fd = m_stalled.back()->get();
            std::size_t nSent = 0;
            for (int r = 0; r < nReads; ++r) {
                const std::size_t nPart =
                    r + 1 == nReads ? nBytes - nSent : nBytes / static_cast<std::size_t>(nReads);
                const uint64_t nBefore = m_shared.statistics().nBytesReceived;
                sendAll(fd, sBytes.substr(nSent, nPart));
                nSent += nPart;
                // Each part is read on its own.
                ASSERT_TRUE(turnUntil(
                    [&] { return m_shared.statistics().nBytesReceived == nBefore + nPart; }));
            }
        }
    }

    std::vector<std::unique_ptr<kvtest::Fd>> m_stalled;
};

TEST_F(DrivenLoopMemory, StalledConnectionsDoNotKeepTheSpareBufferOfALargeMessage) {
    constexpr std::size_t kLarge = 4u << 20;
    sendLarge(kLarge); // its buffer is now the loop's spare
    const std::size_t nBefore = liveHeap();
    for (int i = 0; i < 8; ++i) {
        stall(1, 1000, 40, 1);
        sendLarge(kLarge);
    }
    EXPECT_EQ(m_spCallback->nCalls, 9);
    EXPECT_LT(liveHeap(), nBefore + kLarge) << "stalled connections hold large buffers";
}

TEST_F(DrivenLoopMemory, AConnectionThatTookTheSpareBufferIsCountedForAllOfIt) {
    constexpr std::size_t kLarge = 4u << 20;
    m_limits.nMaxHeldBytes.store(10u << 20);
    sendLarge(kLarge); // its buffer is now the loop's spare
    // More than a read has arrived: the rest would be read straight into the spare.
    stall(1, kLarge, 3 * 40000, 3);
    const auto evicted = [&] {
        return m_shared.statistics().anDropped[static_cast<int>(KovaSinkDropReason::Evicted)];
    };
    EXPECT_EQ(evicted(), 0u);
    // Another's bytes, within the cap beside what the first has arrived but not beside the
    // spare it holds: the first, the oldest, goes.
    stall(1, 8u << 20, 5500000, 55);
    EXPECT_EQ(evicted(), 1u);
    EXPECT_TRUE(kvtest::readable(m_stalled.front()->get(), 0));
}

// The same when the spare is no larger than twice the room asked for, and the held cap is too
// near for a larger one: it is counted whole all the same.
TEST_F(DrivenLoopMemory, ASpareBufferTakenForItsSizeIsCountedWhole) {
    m_limits.nMaxHeldBytes.store(3u << 19);
    sendLarge(1000000); // the spare: about twice the room the next connection asks for
    stall(1, 8u << 20, 4 * 65536, 4);
    const auto evicted = [&] {
        return m_shared.statistics().anDropped[static_cast<int>(KovaSinkDropReason::Evicted)];
    };
    EXPECT_EQ(evicted(), 0u);
    // Within the cap beside the bytes the first has had, not beside the spare it holds.
    stall(1, 8u << 20, 700000, 7);
    EXPECT_EQ(evicted(), 1u);
    EXPECT_TRUE(kvtest::readable(m_stalled.front()->get(), 0));
}

TEST_F(DrivenLoopMemory, ABufferGrowsByWhatArrivedNotByWhatAHeadClaims) {
    constexpr int kConnections = 16;
    // Entries, peer cells and timers of the connections themselves, generously.
    constexpr std::size_t kPerConnection = 4096;
    struct Case {
        const char* pszName;
        std::size_t nClaimed;
        std::size_t nBytes;
        int nReads;
    };
    const Case cases[] = {
        {"head and a few bytes", 1u << 20, 40, 1},
        {"a few bytes at a time", 1u << 20, 200, 5},
        {"less than a read", 8u << 20, 40000, 4},
        {"more than a read", 8u << 20, 100000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        m_stalled.clear();
        const std::size_t nBefore = liveHeap();
        stall(kConnections, c.nClaimed, c.nBytes, c.nReads);
        const std::size_t nPerRead = c.nBytes / static_cast<std::size_t>(c.nReads);
        EXPECT_LE(liveHeap(), nBefore + kConnections * (2 * c.nBytes + nPerRead + kPerConnection));
    }
    m_stalled.clear();
    EXPECT_EQ(m_spCallback->nCalls, 0);
}

TEST_F(DrivenLoopMemory, AFramedMessageIsHandedOnInABufferOfItsOwnSize) {
    // Read straight into a buffer sized to the message's end: the last read fills it exactly.
    constexpr std::size_t kSize = 3u << 20;
    const std::size_t nBefore = liveHeap();
    sendLarge(kSize);
    // What stays is its buffer, kept as the spare.
    EXPECT_LE(liveHeap(), nBefore + kSize + 64 * 1024);
}

} // namespace
