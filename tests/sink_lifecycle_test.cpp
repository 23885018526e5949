// The sink's life from its own thread: a callback that destroys its sink or stops it, a thread
// object that its own run() frees, a thread that cannot be started, and a loop that fails
// inside (an allocation made to fail on the sink thread, through this program's own operator
// new): the sink never dies silently and nothing touches what was freed.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaSinkStateObserver.hpp"
#include "KovaThread.hpp"
#include "NotificationFrame.hpp"
#include "TestSupport.hpp"
#include "hostile_peer.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// ---- An allocation that fails on one thread, once, when armed ------------------------------

namespace {

std::atomic<bool> g_bFailArmed{false};
std::atomic<std::thread::id> g_failThread{};
std::atomic<int> g_nFailed{0};

// The allocation itself is left to the operator new this one stands in front of (the standard
// library's, or that of a sanitizer or valgrind), so that every delete matches it.
using NewFunction = void* (*)(std::size_t);

NewFunction nextNew(const char* pszSymbol) {
    void* p = ::dlsym(RTLD_NEXT, pszSymbol);
    if (!p) {
        std::abort();
    }
    return reinterpret_cast<NewFunction>(p);
}

// Or, on any thread, the next allocation of exactly this many bytes.
std::atomic<std::size_t> g_nFailSize{0};

void failIfArmed(std::size_t nSize) {
    if (g_bFailArmed.load(std::memory_order_acquire) &&
        g_failThread.load(std::memory_order_relaxed) == std::this_thread::get_id() &&
        g_bFailArmed.exchange(false)) {
        ++g_nFailed;
        throw std::bad_alloc();
    }
    std::size_t nArmed = g_nFailSize.load(std::memory_order_acquire);
    if (nArmed != 0 && nArmed == nSize && g_nFailSize.compare_exchange_strong(nArmed, 0)) {
        ++g_nFailed;
        throw std::bad_alloc();
    }
}

// The next allocation on thread `id` throws std::bad_alloc.
void failNextAllocationOn(std::thread::id id) {
    g_failThread.store(id, std::memory_order_relaxed);
    g_bFailArmed.store(true, std::memory_order_release);
}

// Whether this program's operator new is the one in use (valgrind puts its own in its place).
bool injectionWorks();

} // namespace

void* operator new(std::size_t nSize) {
    static const NewFunction next = nextNew("_Znwm");
    failIfArmed(nSize);
    return next(nSize);
}
void* operator new[](std::size_t nSize) {
    static const NewFunction next = nextNew("_Znam");
    failIfArmed(nSize);
    return next(nSize);
}

namespace {

bool injectionWorks() {
    failNextAllocationOn(std::this_thread::get_id());
    try {
        std::unique_ptr<int> p(new int(1));
        g_bFailArmed = false;
        return false;
    } catch (const std::bad_alloc&) {
        --g_nFailed;
        return true;
    }
}

} // namespace

using namespace KovaNet;
using hostile::handle;
using hostile::portOf;
using hostile::RawPeer;
using KovaSupport::KovaEvent;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;
namespace frame = KovaNet::detail::frame;

namespace {

using Clock = std::chrono::steady_clock;

// Remembers the thread it ran on and the value it read; then does what the test set up.
class Probe : public KovaNotificationCallback {
public:
    explicit Probe(int nId) : KovaNotificationCallback(nId) {}
    std::function<void()> m_then;
    std::atomic<long> m_nValue{-1};
    std::thread::id m_thread;
    KovaEvent m_done;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        m_thread = std::this_thread::get_id();
        m_nValue = spConnection->receiveLong();
        if (m_then) {
            m_then();
        }
        m_done.set();
    }
};

class StateObserver : public KovaSinkStateObserver {
public:
    void sinkDown(KovaSinkState eState, const KovaString& sReason) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_eState = eState;
        m_sReason = sReason;
        ++m_nCalls;
        m_cond.notify_all();
    }
    void messageDropped(const KovaSinkMessage&, KovaSinkDropReason eReason) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (eReason == KovaSinkDropReason::SinkClosing) {
            ++m_nClosingDrops;
        }
    }
    bool waitDown(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] { return m_nCalls > 0; });
    }
    std::mutex m_mutex;
    std::condition_variable m_cond;
    KovaSinkState m_eState = KovaSinkState::Serving;
    KovaString m_sReason;
    int m_nCalls = 0;
    int m_nClosingDrops = 0;
};

void notify(const KovaString& sAddress, long hHandle, int nId) {
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, hHandle));
    spProxy->remoteNotify(KovaNotification(nId));
}

// Whether a plain notification to sAddress can still be sent (connect and write succeed).
bool accepted(const KovaString& sAddress) {
    try {
        notify(sAddress, 0, 1);
        return true;
    } catch (const KovaException&) {
        return false;
    }
}

std::string framedHead(uint32_t h, uint32_t nLength) {
    uint8_t head[frame::kHeadSize + frame::kKeptFieldsSize];
    std::size_t n = frame::encodeHead(head, h, frame::kFormFramed, nLength);
    return std::string(reinterpret_cast<char*>(head), n);
}

// Reads one answer record from fd within the time-out; false when none came.
// A raw stream connection to the sink; -1 when it is refused.
int connectTo(const std::string& sTransport, const KovaString& sAddress, const std::string& sDir) {
    if (sTransport == "pipe") {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
                      (sDir + sAddress.substr(5)).c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(portOf(sAddress)));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool readAnswer(int fd, frame::Status& eStatus) {
    std::string sBytes;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (sBytes.size() < frame::kAnswerSize && Clock::now() < end) {
        pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0) {
            continue;
        }
        char buffer[64];
        ssize_t n = ::recv(fd, buffer, frame::kAnswerSize - sBytes.size(), 0);
        if (n <= 0) {
            return false;
        }
        sBytes.append(buffer, static_cast<std::size_t>(n));
    }
    uint32_t nSequence = 0;
    return sBytes.size() == frame::kAnswerSize &&
           frame::decodeAnswer(reinterpret_cast<const uint8_t*>(sBytes.data()), eStatus, nSequence);
}

class LifecycleTest : public ::testing::TestWithParam<const char*> {
protected:
    LifecycleTest()
        : m_transport("PXINTF_CALLB_CONN_TYPE", GetParam()),
          m_dir("KVNET_PIPE_DIR", m_pipeDir.path().c_str()) {}
    std::string transport() const { return GetParam(); }
    // Whether the sink's socket file (pipe) or port (TCP) still takes connections.
    bool listening(const KovaString& sAddress) {
        RawPeer p(transport(), sAddress, m_pipeDir.dir());
        return p.connected();
    }

    kvtest::TempDir m_pipeDir;
    kvtest::ScopedEnv m_transport;
    kvtest::ScopedEnv m_dir;
};

} // namespace

// ---- Destroyed or stopped by its own callback ------------------------------------------------

TEST_P(LifecycleTest, CallbackThatDestroysItsSink) {
    auto* pSink = new KovaLibraryCallbackSink("destroyed");
    KovaString sAddress = pSink->getCallbackAddress();
    KovaSmartPointer<Probe> spProbe(new Probe(0));
    spProbe->m_then = [pSink] { delete pSink; };
    pSink->getCallbackContainer().add(spProbe.get());
    notify(sAddress, 0, 5);
    ASSERT_TRUE(spProbe->m_done.wait(10000));
    EXPECT_EQ(spProbe->m_nValue.load(), 5);
    // The thread closes the server once its loop has ended.
    if (transport() != "udp") {
        EXPECT_TRUE(kvtest::waitUntil([&] { return !listening(sAddress); }));
    }
    if (transport() == "pipe") {
        struct stat info;
        EXPECT_NE(::stat((m_pipeDir.dir() + sAddress.substr(5)).c_str(), &info), 0);
    }
    // Only the test's reference is left: the registry let go of the callback.
    EXPECT_TRUE(kvtest::waitUntil([&] { return spProbe->refCount() == 1; }));
    // A new sink serves as before.
    KovaLibraryCallbackSink sink("after");
    KovaSmartPointer<Probe> spNext(new Probe(0));
    sink.getCallbackContainer().add(spNext.get());
    notify(sink.getCallbackAddress(), 0, 6);
    ASSERT_TRUE(spNext->m_done.wait(10000));
    EXPECT_EQ(spNext->m_nValue.load(), 6);
}

TEST_P(LifecycleTest, CallbackThatStopsItsSink) {
    KovaLibraryCallbackSink sink("stopped");
    StateObserver observer;
    sink.setObserver(&observer);
    KovaString sAddress = sink.getCallbackAddress();
    KovaSmartPointer<Probe> spProbe(new Probe(0));
    spProbe->m_then = [&sink] { sink.requestStop(); };
    sink.getCallbackContainer().add(spProbe.get());
    EXPECT_EQ(sink.getState(), KovaSinkState::Serving);
    notify(sAddress, 0, 7);
    ASSERT_TRUE(spProbe->m_done.wait(10000));
    EXPECT_TRUE(sink.wait(10000)) << "the sink thread did not end";
    EXPECT_FALSE(sink.isRunning());
    EXPECT_EQ(sink.getState(), KovaSinkState::Stopped);
    ASSERT_TRUE(observer.waitDown());
    EXPECT_EQ(observer.m_eState, KovaSinkState::Stopped);
    EXPECT_EQ(observer.m_sReason, "stopped");
    // The server is closed: a stream notifier fails instead of sending into nothing.
    if (transport() != "udp") {
        EXPECT_FALSE(listening(sAddress));
        EXPECT_FALSE(accepted(sAddress));
    }
    sink.setObserver(nullptr);
}

namespace {

// Writes to its peer, which never reads, until a write fails for the sink's closing.
class ClosingWriter : public KovaNotificationCallback {
public:
    explicit ClosingWriter(int nId) : KovaNotificationCallback(nId) {}
    KovaEvent m_writing;
    KovaEvent m_done;
    long m_nLastError = 0;
    std::chrono::milliseconds m_elapsed{0};

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        const std::string sBlock(1u << 20, 'w');
        auto start = Clock::now();
        m_writing.set();
        for (int i = 0; i < 20 && m_nLastError != ESHUTDOWN; ++i) {
            spConnection->transfer(sBlock.data(), static_cast<long>(sBlock.size()), &m_nLastError);
        }
        m_elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        m_done.set();
    }
};

} // namespace

TEST_P(LifecycleTest, StoppingCutsACallbacksWritesShort) {
    if (transport() == "udp") {
        GTEST_SKIP() << "a datagram's callback has no peer to write to";
    }
    KovaLibraryCallbackSink sink("writer");
    KovaSmartPointer<ClosingWriter> spWriter(new ClosingWriter(0));
    sink.getCallbackContainer().add(spWriter.get());
    kvtest::Fd peer(connectTo(transport(), sink.getCallbackAddress(), m_pipeDir.dir()));
    ASSERT_GE(peer.get(), 0);
    const std::string sMessage = handle(0) + std::string(8, '\0');
    ASSERT_EQ(::send(peer.get(), sMessage.data(), sMessage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sMessage.size()));
    ::shutdown(peer.get(), SHUT_WR); // and it never reads
    ASSERT_TRUE(spWriter->m_writing.wait(10000));
    sink.requestStop();
    ASSERT_TRUE(spWriter->m_done.wait(10000));
    EXPECT_EQ(spWriter->m_nLastError, ESHUTDOWN);
    EXPECT_LT(spWriter->m_elapsed, std::chrono::seconds(5));
    EXPECT_TRUE(sink.wait(10000));
}

INSTANTIATE_TEST_SUITE_P(Transports, LifecycleTest, ::testing::Values("pipe", "socket", "udp"));

// ---- A loop that fails inside ------------------------------------------------------------------

class LoopFailureTest : public LifecycleTest {};

TEST_P(LoopFailureTest, FailureIsLoggedAnsweredAndClosesTheListener) {
    if (!injectionWorks()) {
        GTEST_SKIP() << "another operator new is in use (valgrind): no failure can be injected";
    }
    kvtest::LogCapture log(1);
    KovaLibraryCallbackSink sink("failing");
    StateObserver observer;
    sink.setObserver(&observer);
    KovaString sAddress = sink.getCallbackAddress();
    KovaSmartPointer<Probe> spProbe(new Probe(0));
    sink.getCallbackContainer().add(spProbe.get());
    notify(sAddress, 0, 8);
    ASSERT_TRUE(spProbe->m_done.wait(10000));
    // A framed message of which the sink has read a part.
    kvtest::Fd framed(connectTo(transport(), sAddress, m_pipeDir.dir()));
    ASSERT_GE(framed.get(), 0);
    uint64_t nBefore = sink.getStatistics().nBytesReceived;
    const std::string sPart = framedHead(0, 100) + std::string(10, 'f');
    ASSERT_EQ(::send(framed.get(), sPart.data(), sPart.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sPart.size()));
    ASSERT_TRUE(kvtest::waitUntil(
        [&] { return sink.getStatistics().nBytesReceived >= nBefore + sPart.size(); }));
    // The next allocation of the sink thread fails: that of the next connection it accepts.
    int nFailedBefore = g_nFailed.load();
    failNextAllocationOn(spProbe->m_thread);
    kvtest::Fd trigger(connectTo(transport(), sAddress, m_pipeDir.dir()));
    ASSERT_TRUE(log.waitFor("KovaLibraryCallbackSink::run: the loop failed ("));
    EXPECT_EQ(g_nFailed.load(), nFailedBefore + 1);
    ASSERT_TRUE(observer.waitDown());
    EXPECT_EQ(observer.m_eState, KovaSinkState::Failed);
    EXPECT_EQ(observer.m_sReason, "std::bad_alloc");
    EXPECT_EQ(sink.getState(), KovaSinkState::Failed);
    EXPECT_TRUE(sink.wait(10000));
    // The framed message read is answered "sink closing"; notifiers now fail to connect.
    frame::Status eStatus = frame::Status::Delivered;
    ASSERT_TRUE(readAnswer(framed.get(), eStatus));
    EXPECT_EQ(eStatus, frame::Status::SinkClosing);
    EXPECT_FALSE(listening(sAddress));
    EXPECT_FALSE(accepted(sAddress));
    {
        std::lock_guard<std::mutex> guard(observer.m_mutex);
        EXPECT_GE(observer.m_nClosingDrops, 1);
    }
    for (const auto& record : log.records()) {
        if (record.second.find("the loop failed") != std::string::npos) {
            EXPECT_EQ(record.first, 1);
        }
    }
    sink.setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, LoopFailureTest, ::testing::Values("pipe", "socket"));

// ---- A loop that cannot be built -------------------------------------------------------------

TEST_P(LifecycleTest, ShortageWhileBuildingTheLoopFailsTheStart) {
    if (!injectionWorks()) {
        GTEST_SKIP() << "another operator new is in use (valgrind): no failure can be injected";
    }
    // The loop's read buffer, allocated on the sink thread as the loop is built, once the
    // server listens.
    constexpr std::size_t kReadBuffer = 64 * 1024;
    int nFailedBefore = g_nFailed.load();
    g_nFailSize = kReadBuffer;
    // Made on a thread of its own, so that a constructor that never returns fails the test
    // instead of hanging it.
    auto outcome = std::make_shared<std::promise<std::string>>();
    std::future<std::string> started = outcome->get_future();
    std::thread([outcome] {
        try {
            KovaLibraryCallbackSink sink("unbuilt");
            outcome->set_value("started");
        } catch (const KovaException& e) {
            outcome->set_value(e.getText());
        }
    }).detach();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the constructor did not return";
    g_nFailSize = 0;
    EXPECT_EQ(g_nFailed.load(), nFailedBefore + 1);
    EXPECT_EQ(started.get(), "KovaLibraryCallbackSink::run: std::bad_alloc");
    // Nothing is left listening.
    if (transport() == "pipe") {
        for (const auto& entry : std::filesystem::directory_iterator(m_pipeDir.path())) {
            std::string sName = entry.path().filename().string();
            EXPECT_FALSE(listening("pipe:" + sName)) << sName;
        }
    }
}

// ---- The thread object -------------------------------------------------------------------------

namespace {

// A thread whose run() releases the last reference to its own object.
class SelfReleasing : public KovaSupport::KovaThread {
public:
    explicit SelfReleasing(KovaEvent& done) : KovaThread("self-releasing"), m_done(done) {}
    ~SelfReleasing() override { m_done.set(); }
    int run() override {
        release();
        return 3;
    }

private:
    KovaEvent& m_done;
};

class Counting : public KovaSupport::KovaThread {
public:
    Counting() : KovaThread("counting") {}
    std::atomic<int> m_nRuns{0};
    int run() override { return ++m_nRuns; }
};

} // namespace

TEST(ThreadLife, RunThatFreesItsObject) {
    KovaEvent done;
    auto* pThread = new SelfReleasing(done);
    pThread->addRef();
    ASSERT_TRUE(pThread->start());
    // Freed on its own thread; threadMain then touches nothing of it (ASan, valgrind).
    EXPECT_TRUE(done.wait(10000));
}

TEST(ThreadLife, FailedStartLeavesItNotRunning) {
    if (!injectionWorks()) {
        GTEST_SKIP() << "another operator new is in use (valgrind): no failure can be injected";
    }
    Counting thread;
    failNextAllocationOn(std::this_thread::get_id());
    EXPECT_THROW(thread.start(), std::system_error);
    g_bFailArmed = false;
    EXPECT_FALSE(thread.isRunning());
    EXPECT_TRUE(thread.wait(0));
    // It can be started after all.
    ASSERT_TRUE(thread.start());
    thread.join();
    EXPECT_EQ(thread.getResult(), 1);
    EXPECT_FALSE(thread.isRunning());
}
