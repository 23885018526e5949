// Plain and confirmed notifications on a connection of their own, against bare sockets and the
// library's sink: large writes of addContent among small ones, a pause inside addContent, a
// content cut short by an exception, the deadline or a sink that goes, reads of addContent, a
// proxy whose address changes, and threads sharing one proxy.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaSinkOptions.hpp"
#include "TestSupport.hpp"
#include "raw_sinks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;
using rawsink::FramedSink;
using rawsink::Listener;
using rawsink::PlainSink;
namespace frame = KovaNet::detail::frame;

namespace {

constexpr std::size_t kLarge = 256 * 1024;

// Writes its chunks in order (each as raw bytes, through put), then throws when asked to.
class ChunkProxy : public KovaProxyDependent {
public:
    ChunkProxy(const std::string& sAddress, long hDependent, std::vector<std::string> chunks)
        : KovaProxyDependent(sAddress, hDependent), m_chunks(std::move(chunks)) {}
    bool m_bThrowAtEnd = false;
    bool m_bReachedEnd = false;
    void addContent(KovaConnection& client, const KovaNotification&) override {
        for (std::string& s : m_chunks) {
            client.put(&s[0], static_cast<int>(s.size()));
        }
        m_bReachedEnd = true;
        if (m_bThrowAtEnd) {
            throw KovaException("ChunkProxy::addContent: refused", 77);
        }
    }
    std::string whole() const {
        std::string s;
        for (const std::string& c : m_chunks) {
            s += c;
        }
        return s;
    }

private:
    std::vector<std::string> m_chunks;
};

std::string pattern(std::size_t nSize, char cSeed) {
    std::string s(nSize, '\0');
    for (std::size_t i = 0; i < nSize; ++i) {
        s[i] = static_cast<char>(cSeed + i % 251);
    }
    return s;
}

std::string headOf(uint32_t nHandle) {
    uint8_t wire[8] = {};
    frame::putU32(wire, nHandle);
    return std::string(reinterpret_cast<const char*>(wire), sizeof wire);
}

// One connection taken from a listener and read until its end or until nothing has come for
// nQuietMs: what came, and whether the stream ended.
struct Drained {
    std::string sBytes;
    bool bEnded = false;
};

Drained drainOne(const Listener& listener, int nQuietMs) {
    Drained d;
    pollfd p{listener.fd(), POLLIN, 0};
    if (::poll(&p, 1, rawsink::kWaitMs) != 1) {
        return d;
    }
    kvtest::Fd connection(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    char buf[65536];
    for (;;) {
        pollfd c{connection.get(), POLLIN, 0};
        if (::poll(&c, 1, nQuietMs) != 1) {
            return d;
        }
        ssize_t n = ::recv(connection.get(), buf, sizeof buf, 0);
        if (n <= 0) {
            d.bEnded = true;
            return d;
        }
        d.sBytes.append(buf, static_cast<std::size_t>(n));
    }
}

class OwnConnection : public ::testing::TestWithParam<std::string> {
protected:
    OwnConnection() : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()) {}

    // Every sink gets a name of its own: what the process learns of an address outlives it.
    std::unique_ptr<Listener> listener() {
        return std::make_unique<Listener>(GetParam(), m_dir.dir(),
                                          "own" + std::to_string(++s_nSinks));
    }

    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    static int s_nSinks;
};

int OwnConnection::s_nSinks = 0;

} // namespace

// Whatever mix of small and large writes addContent makes, the sink gets the handle and exactly
// those bytes in order, plain and confirmed, and again on the proxy's next notification.
TEST_P(OwnConnection, LargeAndSmallWritesArriveExactlyInOrder) {
    struct Case {
        const char* pszName;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {"small", {8}},
        {"one large", {kLarge}},
        {"small large small", {8, kLarge, 3}},
        {"large large small", {kLarge, 4 * kLarge + 1, 5}},
        {"just under the large size, twice", {64 * 1024 - 1, 64 * 1024 - 1}},
    };
    for (KovaProxyDependent::Delivery eDelivery :
         {KovaProxyDependent::DeliveryPlain, KovaProxyDependent::DeliveryConfirmed}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.pszName) + (eDelivery == KovaProxyDependent::DeliveryPlain
                                                       ? ", plain"
                                                       : ", confirmed"));
            std::vector<std::string> chunks;
            char cSeed = 'a';
            for (std::size_t nSize : c.sizes) {
                chunks.push_back(pattern(nSize, cSeed++));
            }
            std::unique_ptr<rawsink::SinkBase> spSink;
            if (eDelivery == KovaProxyDependent::DeliveryPlain) {
                spSink = std::make_unique<PlainSink>(listener(), PlainSink::ReadsToTheEnd);
            } else {
                spSink = std::make_unique<FramedSink>(listener());
            }
            spSink->start();
            KovaSmartPointer<ChunkProxy> spProxy(new ChunkProxy(spSink->address(), 9, chunks));
            spProxy->setDelivery(eDelivery);
            spProxy->remoteNotify(KovaNotification(1));
            spProxy->remoteNotify(KovaNotification(2));
            ASSERT_TRUE(spSink->waitFor(2, 2, rawsink::kWaitMs));
            for (const rawsink::Delivery& d : spSink->deliveries()) {
                EXPECT_EQ(d.nHandle, 9u);
                EXPECT_EQ(d.sContent.size(), spProxy->whole().size());
                EXPECT_TRUE(d.sContent == spProxy->whole());
            }
            if (eDelivery == KovaProxyDependent::DeliveryConfirmed) {
                EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
            }
        }
    }
}

// A plain message goes out only once addContent has returned. When addContent throws after a
// large write, nothing was sent and the connection simply ends: a sink reads nothing. When the
// deadline cuts the message short, the part is not ended: the end of the stream would make it
// a whole message to a sink that reads to the end. The caller gets addContent's exception, or
// ETIMEDOUT saying that the outcome is unknown.
TEST_P(OwnConnection, PlainMessageCutShortIsNeverEnded) {
    {
        SCOPED_TRACE("addContent throws");
        auto spListener = listener();
        KovaSmartPointer<ChunkProxy> spProxy(
            new ChunkProxy(spListener->address(), 4, {pattern(16, 'x'), pattern(kLarge, 'y')}));
        spProxy->m_bThrowAtEnd = true;
        Drained drained;
        std::thread reader([&] { drained = drainOne(*spListener, rawsink::kWaitMs); });
        try {
            spProxy->remoteNotify(KovaNotification(1));
            ADD_FAILURE() << "addContent's exception did not reach the caller";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getCode(), 77);
        }
        reader.join();
        EXPECT_EQ(drained.sBytes.size(), 0u);
        EXPECT_TRUE(drained.bEnded);
    }
    {
        SCOPED_TRACE("the deadline passes");
        auto spListener = listener();
        // Far more than the socket buffers hold, and nobody reads until the deadline has passed.
        KovaSmartPointer<ChunkProxy> spProxy(
            new ChunkProxy(spListener->address(), 4, {pattern(64u << 20, 'z')}));
        spProxy->setDeadline(200);
        try {
            spProxy->remoteNotify(KovaNotification(1));
            ADD_FAILURE() << "no time-out";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getCode(), ETIMEDOUT);
            EXPECT_NE(e.getText().find("the outcome is unknown"), std::string::npos) << e.getText();
        }
        EXPECT_TRUE(spProxy->m_bReachedEnd);
        Drained drained = drainOne(*spListener, 300);
        EXPECT_EQ(drained.sBytes.substr(0, 8), headOf(4));
        EXPECT_LT(drained.sBytes.size(), 8 + spProxy->whole().size());
        EXPECT_FALSE(drained.bEnded);
    }
}

// A sink that goes after the handle: the failed send is reported once addContent has returned,
// as the failure to send the notification, never as a failure of addContent's own writes.
TEST_P(OwnConnection, SinkGoneDuringALargeWriteFailsTheSendNotAddContent) {
    PlainSink sink(listener(), PlainSink::ReadsEightBytes);
    sink.start();
    KovaSmartPointer<ChunkProxy> spProxy(
        new ChunkProxy(sink.address(), 4, {pattern(64u << 20, 'q'), pattern(8, 'r')}));
    try {
        spProxy->remoteNotify(KovaNotification(1));
        ADD_FAILURE() << "the send did not fail";
    } catch (const KovaException& e) {
        EXPECT_NE(e.getText().find("KovaProxyDependent::remoteNotify: failed to send the "
                                   "notification to " +
                                   sink.address()),
                  std::string::npos)
            << e.getText();
        EXPECT_TRUE(e.getCode() == EPIPE || e.getCode() == ECONNRESET) << e.getCode();
    }
    EXPECT_TRUE(spProxy->m_bReachedEnd);
}

namespace {

constexpr int kContentHandle = 11;
constexpr int kMarkHandle = 12;

// What a sink's callbacks read, in order: each content dispatch's bytes ("(read failed)" when
// the content was not all there), and whether the marker that follows the case has come.
class Reads {
public:
    void add(std::string s) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_contents.push_back(std::move(s));
        m_cond.notify_all();
    }
    void mark() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bMarked = true;
        m_cond.notify_all();
    }
    // Waits for the marker and at least nContents dispatches of content; returns what was read.
    bool waitFor(std::size_t nContents, std::vector<std::string>& contents) {
        std::unique_lock<std::mutex> lock(m_mutex);
        bool bDone = m_cond.wait_for(lock, std::chrono::milliseconds(rawsink::kWaitMs),
                                     [&] { return m_bMarked && m_contents.size() >= nContents; });
        contents = m_contents;
        return bDone;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_contents;
    bool m_bMarked = false;
};

// Reads exactly nSize bytes of content.
class ContentReader : public KovaNotificationCallback {
public:
    ContentReader(Reads& reads, std::size_t nSize)
        : KovaNotificationCallback(kContentHandle), m_reads(reads), m_nSize(nSize) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        std::string s(m_nSize, '\0');
        long nError = 0;
        long nGot = -1;
        try {
            nGot = spConnection->receive(&s[0], static_cast<long>(m_nSize), &nError, true);
        } catch (const KovaException&) {
        }
        m_reads.add(nError == 0 && nGot == static_cast<long>(m_nSize) ? s : "(read failed)");
    }

private:
    Reads& m_reads;
    std::size_t m_nSize;
};

class MarkReader : public KovaNotificationCallback {
public:
    explicit MarkReader(Reads& reads) : KovaNotificationCallback(kMarkHandle), m_reads(reads) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>&) override { m_reads.mark(); }

private:
    Reads& m_reads;
};

// Writes a large part, pauses for longer than the sink's settle time, then writes the rest or
// throws.
class PausingProxy : public KovaProxyDependent {
public:
    PausingProxy(const std::string& sAddress, std::string sFirst, std::string sRest, bool bThrow)
        : KovaProxyDependent(sAddress, kContentHandle), m_sFirst(std::move(sFirst)),
          m_sRest(std::move(sRest)), m_bThrow(bThrow) {}
    static constexpr std::chrono::milliseconds kPause{600};

    void addContent(KovaConnection& client, const KovaNotification&) override {
        client.put(&m_sFirst[0], static_cast<int>(m_sFirst.size()));
        std::this_thread::sleep_for(kPause); // the pause under test, not a synchronisation
        if (m_bThrow) {
            throw KovaException("PausingProxy::addContent: refused", 78);
        }
        client.put(&m_sRest[0], static_cast<int>(m_sRest.size()));
    }

private:
    std::string m_sFirst;
    std::string m_sRest;
    bool m_bThrow;
};

} // namespace

// A sink with a settle time takes a silence inside a plain message for its end, so no part of
// the message may go out while addContent is still running: a pause after a large write still
// gets the whole content dispatched once, and an exception after it gets nothing dispatched.
TEST_P(OwnConnection, PlainMessageGoesOutWholeAfterAddContent) {
    constexpr int kSettleMs = 300;
    ASSERT_GT(PausingProxy::kPause.count(), kSettleMs);
    const std::string sFirst = pattern(100000, 'f');
    const std::string sRest = pattern(10, 'r');
    struct Case {
        const char* pszName;
        bool bThrow;
    };
    const Case cases[] = {{"pause, then the rest", false}, {"pause, then an exception", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        KovaSinkOptions options;
        options.setTransport(GetParam()).setSettleTime(kSettleMs);
        if (GetParam() == "socket") {
            options.setPort(0).setBindAddress("127.0.0.1");
        }
        KovaLibraryCallbackSink sink("own" + std::to_string(++s_nSinks), options);
        Reads reads;
        KovaSmartPointer<ContentReader> spContent(
            new ContentReader(reads, sFirst.size() + sRest.size()));
        KovaSmartPointer<MarkReader> spMark(new MarkReader(reads));
        sink.getCallbackContainer().add(spContent.get());
        sink.getCallbackContainer().add(spMark.get());

        KovaSmartPointer<PausingProxy> spProxy(
            new PausingProxy(sink.getCallbackAddress(), sFirst, sRest, c.bThrow));
        if (c.bThrow) {
            try {
                spProxy->remoteNotify(KovaNotification(1));
                ADD_FAILURE() << "addContent's exception did not reach the caller";
            } catch (const KovaException& e) {
                EXPECT_EQ(e.getCode(), 78) << e.getText();
            }
        } else {
            EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(1)));
        }
        // A part sent early would have been dispatched during the pause, before the marker.
        KovaSmartPointer<KovaProxyDependent> spMarker(
            new KovaProxyDependent(sink.getCallbackAddress(), kMarkHandle));
        spMarker->remoteNotify(KovaNotification(2));
        std::vector<std::string> contents;
        EXPECT_TRUE(reads.waitFor(c.bThrow ? 0 : 1, contents));
        if (c.bThrow) {
            EXPECT_TRUE(contents.empty()) << contents.front().substr(0, 40);
        } else {
            ASSERT_EQ(contents.size(), 1u);
            EXPECT_TRUE(contents[0] == sFirst + sRest) << contents[0].substr(0, 40);
        }
    }
}

namespace {

// Reads an int from the peer before it writes the content: that int plus one. Says when it is
// about to read.
class AskingProxy : public KovaProxyDependent {
public:
    using KovaProxyDependent::KovaProxyDependent;
    std::promise<void> m_reading;
    void addContent(KovaConnection& client, const KovaNotification&) override {
        m_reading.set_value();
        client.transfer(client.receiveInt() + 1);
    }
};

} // namespace

// Reads of addContent wait for the peer, as on the transport's own connection, although the
// notifier's connection does not block.
TEST_P(OwnConnection, ReadsOfAddContentWaitForThePeer) {
    auto spListener = listener();
    KovaSmartPointer<AskingProxy> spProxy(new AskingProxy(spListener->address(), 6));
    std::future<void> reading = spProxy->m_reading.get_future();
    std::string sGot;
    std::thread sink([&] {
        pollfd p{spListener->fd(), POLLIN, 0};
        if (::poll(&p, 1, rawsink::kWaitMs) != 1) {
            return;
        }
        kvtest::Fd connection(::accept4(spListener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
        // Only once addContent is about to read: nothing is there for it yet.
        if (reading.wait_for(std::chrono::milliseconds(rawsink::kWaitMs)) !=
            std::future_status::ready) {
            return;
        }
        const uint8_t question[4] = {0, 0, 0, 41};
        (void)::send(connection.get(), question, sizeof question, MSG_NOSIGNAL);
        char buf[64];
        ssize_t n;
        while ((n = ::recv(connection.get(), buf, sizeof buf, 0)) > 0) {
            sGot.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(1)));
    spProxy = nullptr;
    sink.join();
    EXPECT_EQ(kvtest::hex(sGot), "00 00 00 06 00 00 00 00 00 00 00 2a");
}

namespace {

// Moves itself to another address after its first notification.
class MovingProxy : public KovaProxyDependent {
public:
    MovingProxy(const std::string& sFirst, const std::string& sThen)
        : KovaProxyDependent(sFirst, 5), m_sThen(sThen) {}
    void move() { m_sRemoteName = m_sThen; }

private:
    std::string m_sThen;
};

} // namespace

// A subclass may change the address between notifications: each goes where the address then
// says, with the sink facts of that address.
TEST_P(OwnConnection, NotificationGoesWhereTheAddressSaysNow) {
    FramedSink first(listener());
    PlainSink then(listener(), PlainSink::ReadsEightBytes);
    first.start();
    then.start();
    KovaSmartPointer<MovingProxy> spProxy(new MovingProxy(first.address(), then.address()));
    spProxy->setDelivery(KovaProxyDependent::DeliveryConfirmed);
    spProxy->remoteNotify(KovaNotification(1));
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    spProxy->move();
    spProxy->remoteNotify(KovaNotification(2));
    spProxy->remoteNotify(KovaNotification(3));
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Unconfirmed);
    ASSERT_TRUE(then.waitFor(2, 2, rawsink::kWaitMs));
    EXPECT_EQ(first.deliveries().size(), 1u);
    // The first to the new address goes framed, the second plain: learnt of that sink alone.
    EXPECT_EQ(then.deliveries()[0].nForm, frame::kFormFramed);
    EXPECT_EQ(then.deliveries()[1].nForm, frame::kFormPlain);
}

// Threads notifying through one proxy at once each get their own connection and message: every
// notification arrives whole, once.
TEST_P(OwnConnection, ThreadsOnOneProxyEachSendWholeMessages) {
    constexpr int kThreads = 6;
    constexpr int kEach = 40;
    for (KovaProxyDependent::Delivery eDelivery :
         {KovaProxyDependent::DeliveryPlain, KovaProxyDependent::DeliveryConfirmed}) {
        SCOPED_TRACE(eDelivery == KovaProxyDependent::DeliveryPlain ? "plain" : "confirmed");
        FramedSink sink(listener());
        sink.start();
        KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sink.address(), 8));
        spProxy->setDelivery(eDelivery);
        std::vector<std::thread> threads;
        std::atomic<int> nErrors{0};
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kEach; ++i) {
                    try {
                        spProxy->remoteNotify(KovaNotification(t * kEach + i));
                    } catch (const KovaException&) {
                        ++nErrors;
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(nErrors.load(), 0);
        ASSERT_TRUE(sink.waitFor(kThreads * kEach, kThreads * kEach, rawsink::kWaitMs));
        std::set<uint32_t> ids;
        for (const rawsink::Delivery& d : sink.deliveries()) {
            ASSERT_EQ(d.sContent.size(), 8u);
            ids.insert(frame::getU32(reinterpret_cast<const uint8_t*>(d.sContent.data())));
        }
        EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kEach));
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, OwnConnection, ::testing::Values("pipe", "socket"));
