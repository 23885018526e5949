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

} // namespace
