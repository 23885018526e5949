// Queued delivery: every ticket gets exactly one receipt, matched to its notification and true
// to what the sink did, against a sink process that refuses some and is killed in the middle;
// a full queue; flush; several threads; fork; a handler that throws; a plain sink.
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaReceipt.hpp"
#include "KovaReceiptHandler.hpp"
#include "KovaRefusalException.hpp"
#include "TestSupport.hpp"
#include "raw_sinks.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;
namespace frame = KovaNet::detail::frame;

namespace {

#ifdef KVNET_TEST_SANITIZED
constexpr long kMany = 5000;
#else
constexpr long kMany = 100000;
#endif

// Keeps every receipt; flush waits for them.
class Collector : public KovaReceiptHandler {
public:
    void onReceipt(const KovaReceipt& receipt) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_receipts.push_back(receipt);
    }
    std::vector<KovaReceipt> receipts() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_receipts;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<KovaReceipt> m_receipts;
};

KovaSmartPointer<KovaProxyDependent>
queuedProxy(const std::string& sAddress, KovaReceiptHandler* pHandler, int nDeadlineMs = 5000) {
    KovaSmartPointer<KovaProxyDependent> sp(new KovaProxyDependent(sAddress, 3));
    sp->setDelivery(KovaProxyDependent::DeliveryQueued);
    sp->setDeadline(nDeadlineMs);
    sp->setReceiptHandler(pHandler);
    return sp;
}

// A sink process of its own (the test's helper), on the transport given.
class SinkProcess {
public:
    SinkProcess(const std::string& sTransport, const std::string& sPipeDir)
        : m_child(QUEUED_SINK_CHILD, {},
                  {"PXINTF_CALLB_CONN_TYPE=" + sTransport, "KVNET_PIPE_DIR=" + sPipeDir}) {
        std::string sLine;
        if (m_child.readLine(sLine) && sLine.rfind("address ", 0) == 0) {
            m_sAddress = sLine.substr(8);
        }
    }
    const std::string& address() const { return m_sAddress; }
    // Reads lines until nLines notifications were dispatched (false on time-out).
    bool readDispatched(long nLines) {
        std::string sLine;
        while (m_nRead < nLines) {
            if (!m_child.readLine(sLine)) {
                return false;
            }
            take(sLine);
        }
        return true;
    }
    void kill() {
        m_child.kill(SIGKILL);
        m_child.wait();
        std::istringstream rest(m_child.remainingOutput());
        std::string sLine;
        while (std::getline(rest, sLine)) {
            take(sLine);
        }
    }
    std::set<long> m_got;
    std::set<long> m_refused;

private:
    void take(const std::string& sLine) {
        std::istringstream in(sLine);
        std::string sWhat;
        long nId = 0;
        in >> sWhat >> nId;
        ++m_nRead;
        (sWhat == "got" ? m_got : m_refused).insert(nId);
    }
    kvtest::ChildProcess m_child;
    std::string m_sAddress;
    long m_nRead = 0;
};

class QueuedDelivery : public ::testing::TestWithParam<std::string> {
protected:
    QueuedDelivery() : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()) {}
    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
};

// Receipts by ticket; each ticket once, each the enqueued notification's.
std::map<uint64_t, KovaReceipt> byTicket(const std::vector<KovaReceipt>& receipts,
                                         const std::map<uint64_t, long>& sent) {
    std::map<uint64_t, KovaReceipt> got;
    for (const KovaReceipt& r : receipts) {
        EXPECT_TRUE(got.emplace(r.getTicket(), r).second) << "twice: ticket " << r.getTicket();
        auto it = sent.find(r.getTicket());
        if (it == sent.end()) {
            ADD_FAILURE() << "a receipt for a ticket never given: " << r.getTicket();
        } else {
            EXPECT_EQ(r.getNotificationId(), it->second);
        }
    }
    EXPECT_EQ(got.size(), sent.size());
    return got;
}

} // namespace

// Many notifications, some refused by the callback, the sink killed half way: every ticket gets
// one receipt, in ticket order, and none says more than the sink did.
TEST_P(QueuedDelivery, EveryTicketOneTrueReceiptWhenTheSinkIsKilled) {
    SinkProcess sink(GetParam(), m_dir.path());
    ASSERT_FALSE(sink.address().empty());
    Collector collector;
    auto spProxy = queuedProxy(sink.address(), &collector, 1000);
    spProxy->setWindow(512);
    std::map<uint64_t, long> sent;
    std::thread killer([&] {
        EXPECT_TRUE(sink.readDispatched(kMany / 2));
        sink.kill();
    });
    uint64_t nLast = 0;
    for (long nId = 1; nId <= kMany; ++nId) {
        uint64_t nTicket = spProxy->enqueue(KovaNotification(static_cast<int>(nId)));
        EXPECT_GT(nTicket, nLast);
        nLast = nTicket;
        sent[nTicket] = nId;
    }
    killer.join();
    // Receipts for what the sink could not take come within the deadline's retries.
    for (int i = 0; i < 100; ++i) {
        try {
            spProxy->flush();
            break;
        } catch (const KovaException& e) {
            ASSERT_EQ(e.getCode(), ETIMEDOUT) << e.getText();
        }
    }
    std::vector<KovaReceipt> receipts = collector.receipts();
    for (size_t i = 1; i < receipts.size(); ++i) {
        ASSERT_LT(receipts[i - 1].getTicket(), receipts[i].getTicket()) << "out of order";
    }
    std::map<uint64_t, KovaReceipt> got = byTicket(receipts, sent);
    std::map<int, long> counts;
    for (const auto& item : got) {
        const KovaReceipt& r = item.second;
        long nId = r.getNotificationId();
        ++counts[r.getOutcome()];
        switch (r.getOutcome()) {
        case KovaReceipt::Delivered:
            EXPECT_TRUE(sink.m_got.count(nId)) << "delivered but not dispatched: " << nId;
            break;
        case KovaReceipt::Refused:
            EXPECT_TRUE(sink.m_refused.count(nId)) << nId;
            EXPECT_EQ(r.getReason(), "callback failed");
            break;
        case KovaReceipt::NotSent:
            EXPECT_FALSE(sink.m_got.count(nId) || sink.m_refused.count(nId))
                << "not sent but dispatched: " << nId;
            EXPECT_FALSE(r.getReason().empty());
            break;
        case KovaReceipt::OutcomeUnknown:
            EXPECT_FALSE(r.getReason().empty());
            break;
        default:
            ADD_FAILURE() << "outcome " << r.getOutcome() << " for " << nId;
        }
    }
    // The sink ran half of them before it was killed, and the rest could not have gone.
    EXPECT_GE(counts[KovaReceipt::Delivered] + counts[KovaReceipt::Refused], 1);
    EXPECT_GE(counts[KovaReceipt::NotSent] + counts[KovaReceipt::OutcomeUnknown], 1);
    for (long nId : sink.m_got) {
        EXPECT_LE(nId, kMany);
    }
}

// A plain sink (reads the handle and content, never answers) behind a queued proxy: each
// notification is taken once, on a connection of its own, and its receipt says Unconfirmed.
TEST_P(QueuedDelivery, PlainSinkGivesUnconfirmed) {
    auto listener = std::make_unique<rawsink::Listener>(GetParam(), m_dir.dir(), "plain");
    std::string sAddress = listener->address();
    rawsink::PlainSink sink(std::move(listener), rawsink::PlainSink::ReadsEightBytes);
    sink.start();
    Collector collector;
    auto spProxy = queuedProxy(sAddress, &collector);
    std::map<uint64_t, long> sent;
    for (long nId = 1; nId <= 20; ++nId) {
        sent[spProxy->enqueue(KovaNotification(static_cast<int>(nId)))] = nId;
    }
    spProxy->flush();
    std::map<uint64_t, KovaReceipt> got = byTicket(collector.receipts(), sent);
    for (const auto& item : got) {
        EXPECT_EQ(item.second.getOutcome(), KovaReceipt::Unconfirmed)
            << item.second.getNotificationId() << ": " << item.second.getReason();
    }
    ASSERT_TRUE(kvtest::waitUntil([&] { return sink.deliveries().size() >= 20; }));
    std::set<long> ids;
    for (const rawsink::Delivery& d : sink.deliveries()) {
        EXPECT_EQ(d.nHandle, 3u);
        long nId = frame::getU32(reinterpret_cast<const uint8_t*>(d.sContent.data()));
        EXPECT_TRUE(ids.insert(nId).second) << "twice: " << nId;
    }
    EXPECT_EQ(ids.size(), 20u);
}

// Proxies of several threads to one address share its writer; each gets its own receipts, in
// its own ticket order.
TEST_P(QueuedDelivery, SeveralThreadsProxiesToOneAddress) {
    SinkProcess sink(GetParam(), m_dir.path());
    ASSERT_FALSE(sink.address().empty());
    constexpr int kThreads = 4;
    constexpr long kEach = kMany / 20;
    std::vector<Collector> collectors(kThreads);
    std::vector<std::map<uint64_t, long>> sent(kThreads);
    // The sink's output is read meanwhile: a full pipe would stall its callback.
    bool bRead = false;
    std::thread reader([&] { bRead = sink.readDispatched(kThreads * kEach); });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto spProxy = queuedProxy(sink.address(), &collectors[t]);
            for (long n = 0; n < kEach; ++n) {
                long nId = t * kEach + n + 1;
                sent[t][spProxy->enqueue(KovaNotification(static_cast<int>(nId)))] = nId;
            }
            try {
                spProxy->flush();
            } catch (const KovaException& e) {
                ADD_FAILURE() << e.getText();
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    reader.join();
    ASSERT_TRUE(bRead);
    for (int t = 0; t < kThreads; ++t) {
        std::vector<KovaReceipt> receipts = collectors[t].receipts();
        for (size_t i = 1; i < receipts.size(); ++i) {
            ASSERT_LT(receipts[i - 1].getTicket(), receipts[i].getTicket());
        }
        for (const auto& item : byTicket(receipts, sent[t])) {
            long nId = item.second.getNotificationId();
            EXPECT_EQ(item.second.getOutcome(),
                      nId % 5 == 0 ? KovaReceipt::Refused : KovaReceipt::Delivered)
                << nId;
        }
    }
    sink.kill();
}

// Without a handler, a refusal is reported as in kept delivery: by the next call (which queues
// nothing) or by flush, each once.
TEST_P(QueuedDelivery, WithoutAHandlerRefusalsAreReportedByLaterCalls) {
    SinkProcess sink(GetParam(), m_dir.path());
    ASSERT_FALSE(sink.address().empty());
    auto spProxy = queuedProxy(sink.address(), nullptr);
    // A sink of an earlier test may have had this port, and this process's connection to it:
    // one notification first finds that out (its report, if any, is not this test's).
    spProxy->enqueue(KovaNotification(101));
    for (int i = 0; i < 3; ++i) {
        try {
            spProxy->flush();
            break;
        } catch (const KovaRefusalException&) {
        }
    }
    for (long nId = 1; nId <= 9; ++nId) {
        spProxy->remoteNotify(KovaNotification(static_cast<int>(nId)));
    }
    std::vector<long> reported;
    for (int i = 0; i < 10; ++i) {
        try {
            spProxy->flush();
            break;
        } catch (const KovaRefusalException& e) {
            EXPECT_TRUE(e.isEarlier());
            EXPECT_EQ(e.getCode(), EREMOTEIO) << e.getText();
            reported.push_back(e.getNotificationId());
        }
    }
    EXPECT_EQ(reported, (std::vector<long>{5}));
    ASSERT_TRUE(sink.readDispatched(9));
    ASSERT_TRUE(!sink.m_got.count(101) || sink.readDispatched(10));
    for (long nId = 1; nId <= 9; ++nId) {
        EXPECT_TRUE(sink.m_got.count(nId) || sink.m_refused.count(nId)) << nId;
    }
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    sink.kill();
}

INSTANTIATE_TEST_SUITE_P(Transports, QueuedDelivery, ::testing::Values("pipe", "socket"));

namespace {

// Holds every receipt until released: the proxy's queue stays full meanwhile.
class Gate : public KovaReceiptHandler {
public:
    void onReceipt(const KovaReceipt& receipt) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_bOpen; });
        m_tickets.push_back(receipt.getTicket());
        std::function<void()> onReceipt;
        onReceipt.swap(m_onReceipt);
        if (onReceipt) {
            onReceipt();
        }
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOpen = true;
        m_changed.notify_all();
    }
    std::vector<uint64_t> tickets() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tickets;
    }
    std::function<void()> m_onReceipt;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_bOpen = false;
    std::vector<uint64_t> m_tickets;
};

class QueuedLimits : public ::testing::Test {
protected:
    QueuedLimits()
        : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()),
          m_sink(std::make_unique<rawsink::Listener>("pipe", m_dir.dir(), "framed")) {
        m_sink.m_nInstanceId = 0x77;
        m_sink.start();
    }
    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    rawsink::FramedSink m_sink;
};

} // namespace

// A full queue: tryEnqueue says so at once, enqueue gives up at its deadline with nothing
// queued, and once receipts are given there is room again.
TEST_F(QueuedLimits, FullQueueRefusesWithoutQueuing) {
    Gate gate;
    auto spProxy = queuedProxy("pipe:framed", &gate, 300);
    spProxy->setQueueCapacity(3);
    EXPECT_EQ(spProxy->getQueueCapacity(), 3u);
    std::vector<uint64_t> tickets;
    for (int nId = 1; nId <= 3; ++nId) {
        tickets.push_back(spProxy->enqueue(KovaNotification(nId)));
    }
    uint64_t nTicket = 0;
    EXPECT_FALSE(spProxy->tryEnqueue(KovaNotification(4), nTicket));
    try {
        spProxy->enqueue(KovaNotification(5));
        ADD_FAILURE() << "enqueue did not time out";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getCode(), ETIMEDOUT) << e.getText();
    }
    gate.open();
    EXPECT_TRUE(spProxy->tryEnqueue(KovaNotification(6), nTicket) || kvtest::waitUntil([&] {
                    return spProxy->tryEnqueue(KovaNotification(6), nTicket);
                }));
    tickets.push_back(nTicket);
    spProxy->flush();
    EXPECT_EQ(gate.tickets(), tickets);
    ASSERT_TRUE(kvtest::waitUntil([&] { return m_sink.deliveries().size() == 4; }));
    EXPECT_THROW(spProxy->setQueueCapacity(0), KovaException);
}

// A handler that enqueues into its full queue fails at once instead of waiting for itself.
TEST_F(QueuedLimits, EnqueueFromAHandlerNeverWaits) {
    Gate gate;
    auto spProxy = queuedProxy("pipe:framed", &gate, 30000);
    spProxy->setQueueCapacity(1);
    int nCode = 0;
    gate.m_onReceipt = [&] {
        try {
            spProxy->enqueue(KovaNotification(2));
        } catch (const KovaException& e) {
            nCode = e.getCode();
        }
    };
    gate.open();
    spProxy->enqueue(KovaNotification(1));
    spProxy->flush();
    EXPECT_EQ(nCode, EAGAIN);
}

// flush with nothing queued returns at once, in every mode; a handler that throws is logged
// and its receipt counts as given.
TEST_F(QueuedLimits, FlushWithNothingQueuedAndAThrowingHandler) {
    class Thrower : public KovaReceiptHandler {
    public:
        void onReceipt(const KovaReceipt&) override {
            ++m_nCalls;
            throw std::runtime_error("handler trouble");
        }
        std::atomic<int> m_nCalls{0};
    } thrower;
    auto spProxy = queuedProxy("pipe:framed", &thrower);
    spProxy->flush();
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::ConfirmationNone);
    kvtest::LogCapture log(1);
    for (int nId = 1; nId <= 3; ++nId) {
        spProxy->enqueue(KovaNotification(nId));
    }
    spProxy->flush();
    EXPECT_EQ(thrower.m_nCalls, 3);
    EXPECT_TRUE(log.contains("handler trouble"));
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
}

// A proxy destroyed while its notifications wait for a sink that never answers: after its
// deadline every one has its receipt, before the destructor returns, and none says more than
// is known.
TEST_F(QueuedLimits, DestroyedProxyGivesEveryReceipt) {
    rawsink::FramedSink silent(std::make_unique<rawsink::Listener>("pipe", m_dir.dir(), "silent"));
    silent.m_nInstanceId = 0x78;
    // The first contact is answered; the kept connection after it never is.
    silent.m_nSilentFrom = 2;
    silent.start();
    Collector collector;
    {
        auto spProxy = queuedProxy("pipe:silent", &collector, 200);
        for (int nId = 1; nId <= 50; ++nId) {
            spProxy->enqueue(KovaNotification(nId));
        }
    }
    std::vector<KovaReceipt> receipts = collector.receipts();
    ASSERT_EQ(receipts.size(), 50u);
    for (const KovaReceipt& r : receipts) {
        if (r.getNotificationId() == 1) {
            EXPECT_EQ(r.getOutcome(), KovaReceipt::Delivered);
            continue;
        }
        EXPECT_TRUE(r.getOutcome() == KovaReceipt::NotSent ||
                    r.getOutcome() == KovaReceipt::OutcomeUnknown)
            << r.getNotificationId() << " " << r.getOutcome();
    }
}

// A proxy that stops waiting while its notifications are still on the way (its own wait is
// shorter than theirs): the answers that come after it went are read for nothing, no receipt
// is given twice, and the connection goes on for the next proxy.
TEST_F(QueuedLimits, AnswersAfterTheProxyWentAreReadForNothing) {
    std::mutex lock;
    std::condition_variable changed;
    bool bGone = false;
    rawsink::FramedSink late(std::make_unique<rawsink::Listener>("pipe", m_dir.dir(), "late"));
    late.m_nInstanceId = 0x79;
    // The first message on the kept connection is answered only once the proxy is gone.
    late.m_onMessage = [&](int nMessage) {
        if (nMessage == 2) {
            std::unique_lock<std::mutex> l(lock);
            changed.wait_for(l, std::chrono::seconds(10), [&] { return bGone; });
        }
    };
    late.start();
    constexpr int kCount = 30;
    Collector collector;
    {
        auto spProxy = queuedProxy("pipe:late", &collector, 5000);
        for (int nId = 1; nId <= kCount; ++nId) {
            spProxy->enqueue(KovaNotification(nId));
        }
        spProxy->setDeadline(100);
    }
    {
        std::lock_guard<std::mutex> l(lock);
        bGone = true;
    }
    changed.notify_all();
    std::vector<KovaReceipt> receipts = collector.receipts();
    ASSERT_EQ(receipts.size(), static_cast<size_t>(kCount));
    for (const KovaReceipt& r : receipts) {
        EXPECT_TRUE(r.getNotificationId() == 1 || r.getOutcome() == KovaReceipt::NotSent ||
                    r.getOutcome() == KovaReceipt::OutcomeUnknown)
            << r.getNotificationId() << " " << r.getOutcome();
    }
    // The next proxy's notification goes behind the answers that came late.
    Collector next;
    auto spNext = queuedProxy("pipe:late", &next, 5000);
    spNext->enqueue(KovaNotification(kCount + 1));
    ASSERT_NO_THROW(spNext->flush());
    ASSERT_EQ(next.receipts().size(), 1u);
    EXPECT_EQ(next.receipts()[0].getOutcome(), KovaReceipt::Delivered);
    EXPECT_EQ(collector.receipts().size(), static_cast<size_t>(kCount));
}

// After fork the child's queue is empty: the parent's notifications are the parent's to
// deliver (once), and the child's own go with receipts of their own.
TEST_F(QueuedLimits, ForkedChildStartsWithAnEmptyQueue) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the child runs library threads after fork, which ThreadSanitizer forbids";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "the child runs library threads after fork, which ThreadSanitizer forbids";
#endif
#endif
    Gate gate;
    auto spProxy = queuedProxy("pipe:framed", &gate);
    for (int nId = 1; nId <= 20; ++nId) {
        spProxy->enqueue(KovaNotification(nId));
    }
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The gate is shut in the child too: an empty queue flushes without a receipt.
        int nCode = 0;
        try {
            spProxy->flush();
            if (spProxy->getLastConfirmation() != KovaProxyDependent::ConfirmationNone) {
                nCode = 2;
            }
        } catch (...) {
            nCode = 3;
        }
        ::_exit(nCode);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    gate.open();
    spProxy->flush();
    EXPECT_EQ(gate.tickets().size(), 20u);
    ASSERT_TRUE(kvtest::waitUntil([&] { return m_sink.deliveries().size() >= 20; }));
    std::set<std::string> contents;
    for (const rawsink::Delivery& d : m_sink.deliveries()) {
        EXPECT_TRUE(contents.insert(d.sContent).second) << "twice";
    }
}

// A kept call that holds the address's connection writes, with its own, what a queued proxy
// queued there just before, and returns once its own is written: those queued notifications
// still have their answers read and their receipts given, though no kept call follows.
TEST_F(QueuedLimits, QueuedNotificationsWrittenByAKeptCallGetTheirReceipts) {
    Collector collector;
    auto spQueued = queuedProxy("pipe:framed", &collector, 3000);
    KovaSmartPointer<KovaProxyDependent> spKept(new KovaProxyDependent("pipe:framed", 3));
    spKept->setDelivery(KovaProxyDependent::DeliveryKept);
    spKept->setDeadline(3000);
    // The first contact, so that the next calls share the kept connection.
    spKept->remoteNotify(KovaNotification(1));
    spKept->flush();
    constexpr int kRounds = 40;
    for (int nRound = 0; nRound < kRounds; ++nRound) {
        spQueued->enqueue(KovaNotification(100 + nRound));
        spKept->remoteNotify(KovaNotification(200 + nRound));
        ASSERT_NO_THROW(spQueued->flush()) << "round " << nRound;
    }
    std::vector<KovaReceipt> receipts = collector.receipts();
    ASSERT_EQ(receipts.size(), static_cast<size_t>(kRounds));
    for (const KovaReceipt& r : receipts) {
        EXPECT_EQ(r.getOutcome(), KovaReceipt::Delivered) << r.getNotificationId();
    }
    spKept->flush();
}

// When the receipt thread cannot start, a receipt is not given on the thread that settled it
// (the writer, holding the kept channel): it waits, and comes once the thread can start.
TEST_F(QueuedLimits, ReceiptsWaitForAReceiptThreadThatCannotStart) {
#ifdef KVNET_TEST_SANITIZED
    GTEST_SKIP() << "a sanitizer's runtime needs more address space than the cap leaves";
#endif
    kvtest::ChildProcess child(QUEUED_NO_THREAD_CHILD, {},
                               {"PXINTF_CALLB_CONN_TYPE=pipe", "KVNET_PIPE_DIR=" + m_dir.path()});
    std::vector<std::string> lines;
    std::string sLine;
    while (child.readLine(sLine)) {
        lines.push_back(sLine);
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lines, (std::vector<std::string>{"capped", "flush timeout", "final ok",
                                               "receipts 1 capped 0"}));
}
