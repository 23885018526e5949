// Plain and confirmed notifications on a connection of their own, against bare sockets: large
// writes of addContent among small ones, a content cut short by an exception, the deadline or a
// sink that goes, reads of addContent, a proxy whose address changes, and threads sharing one
// proxy.
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"
#include "raw_sinks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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

// A plain message whose large write has gone out is not ended when addContent then throws, nor
// when the deadline cuts it short: the end of the stream would make the part a whole message
// to a sink that reads to the end. The caller gets addContent's exception, or ETIMEDOUT saying
// that the outcome is unknown.
TEST_P(OwnConnection, PlainMessageCutShortAfterALargeWriteIsNotEnded) {
    {
        SCOPED_TRACE("addContent throws");
        auto spListener = listener();
        KovaSmartPointer<ChunkProxy> spProxy(
            new ChunkProxy(spListener->address(), 4, {pattern(16, 'x'), pattern(kLarge, 'y')}));
        spProxy->m_bThrowAtEnd = true;
        Drained drained;
        std::thread reader([&] { drained = drainOne(*spListener, 300); });
        try {
            spProxy->remoteNotify(KovaNotification(1));
            ADD_FAILURE() << "addContent's exception did not reach the caller";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getCode(), 77);
        }
        reader.join();
        EXPECT_EQ(drained.sBytes, headOf(4) + spProxy->whole());
        EXPECT_FALSE(drained.bEnded);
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
        EXPECT_GT(drained.sBytes.size(), 0u);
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
