// Confirmed and kept delivery against raw sinks: sinks that do not answer (the plain form is
// all they know), and a sink that answers the framed form, refuses, closes in the middle of a
// window, is killed, and is shared by several threads and a forked child.
#include "KovaException.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaRefusalException.hpp"
#include "TestSupport.hpp"
#include "raw_sinks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <set>
#include <sys/wait.h>
#include <thread>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;
using rawsink::Delivery;
using rawsink::FramedSink;
using rawsink::Listener;
using rawsink::PlainSink;
namespace frame = KovaNet::detail::frame;

namespace {

// The base content of notification nId: the id as a typed long.
std::string baseContent(int nId) {
    uint8_t wire[8] = {};
    frame::putU32(wire, static_cast<uint32_t>(nId));
    return std::string(reinterpret_cast<const char*>(wire), sizeof wire);
}

int idOf(const Delivery& d) {
    return static_cast<int>(frame::getU32(reinterpret_cast<const uint8_t*>(d.sContent.data())));
}

class NotifyConfirm : public ::testing::TestWithParam<std::string> {
protected:
    NotifyConfirm() : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()) {}

    // Every sink gets a name of its own: what the process learns of an address outlives it.
    std::unique_ptr<Listener> listener() {
        return std::make_unique<Listener>(GetParam(), m_dir.dir(),
                                          "sink" + std::to_string(++s_nSinks));
    }

    static KovaSmartPointer<KovaProxyDependent> proxy(const std::string& sAddress, long hDependent,
                                                      KovaProxyDependent::Delivery eDelivery) {
        KovaSmartPointer<KovaProxyDependent> sp(new KovaProxyDependent(sAddress, hDependent));
        sp->setDelivery(eDelivery);
        return sp;
    }

    static bool waitForDeliveries(const rawsink::SinkBase& sink, size_t nCount) {
        return kvtest::waitUntil([&] { return sink.deliveries().size() >= nCount; });
    }

    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    static int s_nSinks;
};

int NotifyConfirm::s_nSinks = 0;

const KovaProxyDependent::Delivery kNewModes[] = {KovaProxyDependent::DeliveryConfirmed,
                                                  KovaProxyDependent::DeliveryKept};

} // namespace

// A sink that does not answer gets each notification once, the first framed (the handle and
// exactly the content), later ones plain, one connection each; the sender says unconfirmed.
TEST_P(NotifyConfirm, SinkWithoutAnswersGetsEachNotificationOnce) {
    for (PlainSink::Reading eReading : {PlainSink::ReadsEightBytes, PlainSink::ReadsToTheEnd}) {
        for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
            SCOPED_TRACE("reading " + std::to_string(eReading) + " delivery " +
                         std::to_string(eDelivery));
            PlainSink sink(listener(), eReading);
            sink.start();
            auto spProxy = proxy(sink.address(), 3, eDelivery);
            for (int nId : {5, 6, 7}) {
                EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(nId)));
                EXPECT_NO_THROW(spProxy->flush());
                EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Unconfirmed);
            }
            ASSERT_TRUE(waitForDeliveries(sink, 3));
            sink.stop();
            std::vector<Delivery> got = sink.deliveries();
            ASSERT_EQ(got.size(), 3u);
            // Plain notifications may be read in any order.
            std::sort(got.begin(), got.end(),
                      [](const Delivery& a, const Delivery& b) { return idOf(a) < idOf(b); });
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].nHandle, 3u);
                EXPECT_EQ(got[i].sContent, baseContent(5 + static_cast<int>(i)));
                EXPECT_EQ(got[i].nForm, i == 0 ? frame::kFormFramed : frame::kFormPlain);
            }
            EXPECT_EQ(sink.accepted(), 3);
        }
    }
}

// A sink that closes every connection at once: no hang and no false confirmation.
TEST_P(NotifyConfirm, SinkThatClosesAtOnceIsNeitherConfirmedNorWaitedFor) {
    for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
        PlainSink sink(listener(), PlainSink::ClosesAtOnce);
        sink.start();
        auto spProxy = proxy(sink.address(), 3, eDelivery);
        spProxy->setDeadline(5000);
        for (int nId : {5, 6}) {
            try {
                spProxy->remoteNotify(KovaNotification(nId));
                spProxy->flush();
                EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Unconfirmed);
            } catch (const KovaException& e) {
                EXPECT_TRUE(e.getCode() == EPIPE || e.getCode() == ECONNRESET)
                    << e.getCode() << " " << e.getText();
            }
        }
        sink.stop();
        EXPECT_TRUE(sink.deliveries().empty());
    }
}

TEST_P(NotifyConfirm, AnsweringSinkConfirmsEachNotification) {
    for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
        SCOPED_TRACE("delivery " + std::to_string(eDelivery));
        FramedSink sink(listener());
        sink.start();
        auto spProxy = proxy(sink.address(), 3, eDelivery);
        for (int nId = 1; nId <= 6; ++nId) {
            spProxy->remoteNotify(KovaNotification(nId));
        }
        spProxy->flush();
        EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
        sink.stop();
        std::vector<Delivery> got = sink.deliveries();
        ASSERT_EQ(got.size(), 6u);
        bool bKept = eDelivery == KovaProxyDependent::DeliveryKept;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(idOf(got[i]), static_cast<int>(i) + 1);
            // Kept: the first contact on a connection of its own, then one kept connection
            // with one sender id and consecutive sequence numbers.
            EXPECT_EQ(got[i].nForm, bKept && i > 0 ? frame::kFormKept : frame::kFormFramed);
            if (bKept && i > 1) {
                EXPECT_EQ(got[i].nSenderId, got[1].nSenderId);
                EXPECT_EQ(got[i].nSequence, got[i - 1].nSequence + 1);
                EXPECT_EQ(got[i].nConnection, got[1].nConnection);
            }
        }
        EXPECT_EQ(sink.accepted(), bKept ? 2 : 6);
    }
}

TEST_P(NotifyConfirm, RefusalsCarryTheHandleTheReasonAndACodeEach) {
    struct Case {
        frame::Status eStatus;
        int nCode; // 0: counts as delivered
        const char* pszReason;
    };
    const Case cases[] = {
        {frame::Status::CallbackFailed, EREMOTEIO, "callback failed"},
        {frame::Status::UnknownHandle, ENXIO, "unknown handle"},
        {frame::Status::NotPermitted, EACCES, "not permitted"},
        {frame::Status::OverSize, EMSGSIZE, "over the size limit"},
        {frame::Status::Malformed, EBADMSG, "malformed"},
        {frame::Status::SinkClosing, ESHUTDOWN, "sink closing"},
        {frame::Status::Duplicate, 0, ""},
    };
    for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
        FramedSink sink(listener());
        uint32_t nHandle = 20;
        for (const Case& c : cases) {
            sink.m_statusByHandle[nHandle++] = c.eStatus;
        }
        sink.start();
        // Kept: the first contact goes before, so that the refusals travel kept.
        auto spFirst = proxy(sink.address(), 1, eDelivery);
        spFirst->remoteNotify(KovaNotification(1));
        nHandle = 20;
        for (const Case& c : cases) {
            long hDependent = nHandle++;
            SCOPED_TRACE(std::string(c.pszReason) + " delivery " + std::to_string(eDelivery));
            auto spProxy = proxy(sink.address(), hDependent, eDelivery);
            try {
                spProxy->remoteNotify(KovaNotification(9));
                if (eDelivery == KovaProxyDependent::DeliveryKept) {
                    // Reported by a later call, which sends nothing, once the answer is in.
                    spFirst->flush();
                    spProxy->remoteNotify(KovaNotification(10));
                }
                EXPECT_EQ(c.nCode, 0) << "no refusal";
                spProxy->flush();
                EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
            } catch (const KovaException& e) {
                EXPECT_EQ(e.getCode(), c.nCode) << e.getText();
                EXPECT_NE(e.getText().find("handle " + std::to_string(hDependent)),
                          std::string::npos)
                    << e.getText();
                EXPECT_NE(e.getText().find(c.pszReason), std::string::npos) << e.getText();
            }
            // Reported once.
            EXPECT_NO_THROW(spProxy->flush());
        }
        sink.stop();
        // Only the first contact was delivered; a refused kept call sent nothing more.
        EXPECT_EQ(sink.deliveries().size(), 1u);
    }
}

// The sink ends the kept connection in the middle of a window without answering: what was not
// answered goes again on a new connection, and what the sink had delivered is discarded there
// by sender id and sequence.
TEST_P(NotifyConfirm, CloseWithoutAnswerResendsAndEachIsDeliveredOnce) {
    for (bool bAfterDelivering : {false, true}) {
        SCOPED_TRACE(bAfterDelivering ? "closed after delivering" : "closed before delivering");
        FramedSink sink(listener());
        sink.m_nInstanceId = 0x5eed;
        sink.m_nCloseOnMessage = 4;
        sink.m_bCloseAfterDelivering = bAfterDelivering;
        sink.start();
        auto spProxy = proxy(sink.address(), 3, KovaProxyDependent::DeliveryKept);
        for (int nId = 1; nId <= 12; ++nId) {
            spProxy->remoteNotify(KovaNotification(nId));
        }
        spProxy->flush();
        EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
        sink.stop();
        std::multiset<int> ids;
        for (const Delivery& d : sink.deliveries()) {
            ids.insert(idOf(d));
        }
        for (int nId = 1; nId <= 12; ++nId) {
            EXPECT_EQ(ids.count(nId), 1u) << nId;
        }
        EXPECT_EQ(sink.accepted(), 3);
    }
}

// The sink closes the kept connection between messages (as it does when the connection is
// idle): the notifications after it go on a new connection, each once.
TEST_P(NotifyConfirm, KeptConnectionClosedBetweenMessagesIsReplaced) {
    FramedSink sink(listener());
    sink.m_nInstanceId = 0x5eed;
    sink.m_nCloseAfterAnswer = 3;
    sink.start();
    auto spProxy = proxy(sink.address(), 3, KovaProxyDependent::DeliveryKept);
    spProxy->setWindow(1);
    for (int nId = 1; nId <= 6; ++nId) {
        spProxy->remoteNotify(KovaNotification(nId));
    }
    spProxy->flush();
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    sink.stop();
    std::vector<Delivery> got = sink.deliveries();
    ASSERT_EQ(got.size(), 6u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(idOf(got[i]), static_cast<int>(i) + 1);
    }
    EXPECT_EQ(sink.accepted(), 3);
}

// The sink closed the kept connection while it was idle, with nothing in flight: the next
// call sees the close before it writes, so its notification goes on a new connection and
// arrives, even from a sink that cannot tell a resend apart (no instance id), where a message
// written onto the closed connection would be lost.
TEST_P(NotifyConfirm, KeptConnectionClosedWhileIdleIsSeenBeforeTheNextWrite) {
    // The idle check at once instead of after a second.
    kvtest::ScopedEnv idle("KVNET_TEST_KEPT_IDLE_CHECK_MS", "0");
    FramedSink sink(listener());
    sink.m_nInstanceId = 0;
    sink.m_nCloseAfterAnswer = 2;
    sink.start();
    auto spProxy = proxy(sink.address(), 3, KovaProxyDependent::DeliveryKept);
    spProxy->remoteNotify(KovaNotification(1)); // first contact, a connection of its own
    spProxy->remoteNotify(KovaNotification(2)); // kept; the sink closes after answering it
    spProxy->flush();                           // its answer read: nothing in flight
    ASSERT_TRUE(kvtest::waitUntil([&] { return sink.open() == 0; }));
    EXPECT_NO_THROW({
        spProxy->remoteNotify(KovaNotification(3));
        spProxy->flush();
    });
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    ASSERT_TRUE(waitForDeliveries(sink, 3));
    sink.stop();
    std::vector<Delivery> got = sink.deliveries();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(idOf(got[i]), static_cast<int>(i) + 1);
    }
}

// Threads on one kept connection: the holder writes the others' messages with its own, so
// each must still arrive once, each thread's in the order it sent them, and the sequence
// numbers on the wire in the order written.
TEST_P(NotifyConfirm, ThreadsShareOneKeptConnection) {
    FramedSink sink(listener());
    sink.start();
    constexpr int kThreads = 8;
    constexpr int kEach = 300;
    // Three proxies shared by the threads, one with a small window; all have the same
    // address.
    std::vector<KovaSmartPointer<KovaProxyDependent>> proxies = {
        proxy(sink.address(), 100, KovaProxyDependent::DeliveryKept),
        proxy(sink.address(), 101, KovaProxyDependent::DeliveryKept),
        proxy(sink.address(), 102, KovaProxyDependent::DeliveryKept)};
    proxies[1]->setWindow(4);
    std::vector<std::thread> threads;
    std::atomic<int> nFailures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            KovaProxyDependent& p = *proxies[t < 2 ? 0 : (t - 1) % 3];
            for (int i = 0; i < kEach; ++i) {
                try {
                    p.remoteNotify(KovaNotification(t * 1000 + i));
                } catch (const KovaException&) {
                    ++nFailures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (auto& sp : proxies) {
        sp->flush();
        EXPECT_EQ(sp->getLastConfirmation(), KovaProxyDependent::Confirmed);
    }
    EXPECT_EQ(nFailures, 0);
    sink.stop();
    std::set<int> ids;
    std::map<int, int> lastOfThread;
    std::map<int, uint32_t> lastSequence; // by connection
    for (const Delivery& d : sink.deliveries()) {
        int nId = idOf(d);
        EXPECT_TRUE(ids.insert(nId).second) << "delivered twice: " << nId;
        auto it = lastOfThread.find(nId / 1000);
        EXPECT_TRUE(it == lastOfThread.end() || it->second < nId % 1000)
            << nId << " after " << it->second;
        lastOfThread[nId / 1000] = nId % 1000;
        if (d.nForm == frame::kFormKept) {
            auto itSequence = lastSequence.find(d.nConnection);
            EXPECT_TRUE(itSequence == lastSequence.end() || itSequence->second < d.nSequence)
                << "sequence " << d.nSequence << " after " << itSequence->second;
            lastSequence[d.nConnection] = d.nSequence;
        }
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(sink.accepted(), 2);
}

// The answer on a connection of its own is read whole however it comes; one that stops part
// way is reported as such, its outcome unknown.
TEST_P(NotifyConfirm, AnswerInPartsIsTakenWholeAndOneCutShortIsReported) {
    const struct {
        const char* pszCase;
        size_t nFirst; // bytes of the answer sent at once
        bool bRest;    // the rest follows after a pause
        int nCode;     // of the failure, 0 for none
    } cases[] = {
        {"whole", 8, false, 0}, {"in two parts", 3, true, 0}, {"cut short", 3, false, ECONNRESET}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        std::unique_ptr<Listener> spListener = listener();
        std::thread peer([&] {
            int fd = ::accept4(spListener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            // The notifier ends its side after the message.
            char buffer[64];
            while (::read(fd, buffer, sizeof buffer) > 0) {
            }
            const uint8_t answer[frame::kAnswerSize] = {0xac, 0, 0, 0, 0, 0, 0, 0};
            ::send(fd, answer, c.nFirst, MSG_NOSIGNAL);
            if (c.bRest) {
                // The pause under test, not a synchronisation.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                ::send(fd, answer + c.nFirst, sizeof answer - c.nFirst, MSG_NOSIGNAL);
            }
            ::close(fd);
        });
        auto spProxy = proxy(spListener->address(), 3, KovaProxyDependent::DeliveryConfirmed);
        spProxy->setDeadline(5000);
        try {
            spProxy->remoteNotify(KovaNotification(5));
            EXPECT_EQ(c.nCode, 0);
            EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getCode(), c.nCode) << e.getText();
            EXPECT_NE(e.getText().find("in the middle of its answer"), std::string::npos)
                << e.getText();
        }
        peer.join();
    }
}

// The last outcome is the last notification's, whichever way it went and whichever way the one
// before it went.
namespace {
void runOutcomeSteps(KovaProxyDependent& proxy, int& nId) {
    using P = KovaProxyDependent;
    const struct {
        P::Delivery eDelivery;
        P::Confirmation eLast;
    } steps[] = {{P::DeliveryPlain, P::Unconfirmed},   {P::DeliveryConfirmed, P::Confirmed},
                 {P::DeliveryConfirmed, P::Confirmed}, {P::DeliveryPlain, P::Unconfirmed},
                 {P::DeliveryPlain, P::Unconfirmed},   {P::DeliveryKept, P::Confirmed},
                 {P::DeliveryPlain, P::Unconfirmed},   {P::DeliveryKept, P::Confirmed},
                 {P::DeliveryConfirmed, P::Confirmed}, {P::DeliveryPlain, P::Unconfirmed}};
    for (const auto& step : steps) {
        SCOPED_TRACE("notification " + std::to_string(nId + 1));
        proxy.setDelivery(step.eDelivery);
        proxy.remoteNotify(KovaNotification(++nId));
        proxy.flush();
        EXPECT_EQ(proxy.getLastConfirmation(), step.eLast);
    }
}
} // namespace

TEST_P(NotifyConfirm, LastOutcomeIsTheLastNotifications) {
    FramedSink sink(listener());
    sink.start();
    auto spProxy = proxy(sink.address(), 3, KovaProxyDependent::DeliveryPlain);
    int nId = 0;
    runOutcomeSteps(*spProxy, nId);
    ASSERT_TRUE(waitForDeliveries(sink, static_cast<size_t>(nId)));
    sink.stop();
}

// A child after fork starts from none of its parent's outcomes, also when its first
// notification comes to what the parent's last one came to.
TEST_P(NotifyConfirm, ForkedChildStartsFromNoneOfItsParentsOutcomes) {
    using P = KovaProxyDependent;
    FramedSink sink(listener());
    sink.start();
    auto spProxy = proxy(sink.address(), 3, P::DeliveryPlain);
    int nId = 0;
    runOutcomeSteps(*spProxy, nId);
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int nRc = 1;
        try {
            // Plain, as the parent's last: the child records it as its own.
            spProxy->remoteNotify(KovaNotification(++nId));
            nRc = spProxy->getLastConfirmation() == P::Unconfirmed ? 0 : 2;
        } catch (...) {
        }
        _exit(nRc);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    EXPECT_EQ(spProxy->getLastConfirmation(), P::Unconfirmed);
    ASSERT_TRUE(waitForDeliveries(sink, static_cast<size_t>(nId) + 1));
    sink.stop();
}

TEST_P(NotifyConfirm, ForkedChildNeverUsesTheParentsConnection) {
    FramedSink sink(listener());
    sink.start();
    auto spProxy = proxy(sink.address(), 3, KovaProxyDependent::DeliveryKept);
    spProxy->remoteNotify(KovaNotification(1));
    spProxy->remoteNotify(KovaNotification(2));
    spProxy->flush();
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        int nRc = 1;
        try {
            spProxy->remoteNotify(KovaNotification(3));
            spProxy->remoteNotify(KovaNotification(4));
            spProxy->flush();
            nRc = spProxy->getLastConfirmation() == KovaProxyDependent::Confirmed ? 0 : 2;
        } catch (...) {
        }
        _exit(nRc);
    }
    int nStatus = 0;
    ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    spProxy->remoteNotify(KovaNotification(5));
    spProxy->flush();
    sink.stop();
    std::map<int, Delivery> byId;
    for (const Delivery& d : sink.deliveries()) {
        byId[idOf(d)] = d;
    }
    ASSERT_EQ(byId.size(), 5u);
    // The parent goes on with its connection and sender id; the child had its own.
    EXPECT_EQ(byId[5].nConnection, byId[2].nConnection);
    EXPECT_EQ(byId[5].nSenderId, byId[2].nSenderId);
    EXPECT_EQ(byId[5].nSequence, byId[2].nSequence + 1);
    EXPECT_NE(byId[3].nConnection, byId[2].nConnection);
    EXPECT_NE(byId[4].nConnection, byId[2].nConnection);
    EXPECT_NE(byId[4].nSenderId, byId[2].nSenderId);
}

TEST_P(NotifyConfirm, SinkKilledWithAWindowInFlightGivesAClearError) {
    std::unique_ptr<Listener> spListener = listener();
    std::string sAddress = spListener->address();
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::close(report[0]);
        FramedSink sink(std::move(spListener));
        // The first contact and the first kept message are answered, the rest only read.
        sink.m_nAnswerLimit = 2;
        sink.m_onMessage = [&](int) {
            char c = 1;
            (void)::write(report[1], &c, 1);
        };
        sink.run();
        _exit(0);
    }
    ::close(report[1]);
    spListener.reset();
    auto spProxy = proxy(sAddress, 3, KovaProxyDependent::DeliveryKept);
    constexpr int kCount = 10;
    for (int nId = 1; nId <= kCount; ++nId) {
        spProxy->remoteNotify(KovaNotification(nId));
    }
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::ConfirmationPending);
    int nRead = 0;
    while (nRead < kCount) {
        pollfd p = {report[0], POLLIN, 0};
        char buf[16];
        ssize_t n = ::poll(&p, 1, rawsink::kWaitMs) == 1 ? ::read(report[0], buf, sizeof buf) : 0;
        if (n <= 0) {
            break;
        }
        nRead += static_cast<int>(n);
    }
    EXPECT_EQ(nRead, kCount);
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    ::close(report[0]);

    auto start = std::chrono::steady_clock::now();
    // Each unanswered notification is reported once, oldest first, until flush returns.
    std::vector<long> reported;
    for (int i = 0; i < kCount + 1; ++i) {
        try {
            spProxy->flush();
            break;
        } catch (const KovaRefusalException& e) {
            EXPECT_EQ(e.getCode(), ECONNREFUSED) << e.getText();
            EXPECT_TRUE(e.isEarlier());
            EXPECT_NE(e.getText().find("outcome is unknown"), std::string::npos) << e.getText();
            reported.push_back(e.getNotificationId());
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The first contact and the first kept one were answered.
    std::vector<long> want;
    for (long nId = 3; nId <= kCount; ++nId) {
        want.push_back(nId);
    }
    EXPECT_EQ(reported, want);
    EXPECT_NO_THROW(spProxy->flush());
    EXPECT_NE(spProxy->getLastConfirmation(), KovaProxyDependent::ConfirmationPending);
}

#ifdef KVNET_TOOL
// kvnet notify --confirm and --keep: the sink's answer per id, exit status 1 on a refusal,
// exit status 0 and "unconfirmed" against a sink that does not answer.
TEST_P(NotifyConfirm, KvnetNotifyPrintsTheAnswerPerId) {
    struct Case {
        const char* pszOption;
        bool bAnswers;
        bool bRefuses;
        int nExit;
        const char* pszSays;
        int nAccepted;
    };
    const Case cases[] = {
        {"--confirm", false, false, 0, "delivery is unconfirmed", 3},
        {"--keep", false, false, 0, "delivery is unconfirmed", 3},
        {"--confirm", true, false, 0, "delivered id 7 to ", 3},
        {"--keep", true, false, 0, "(confirmed by the sink)", 2},
        // Each id is refused, and each is still sent.
        {"--confirm", true, true, 1, "handle 3: unknown handle", 3},
        {"--keep", true, true, 1, "handle 3: unknown handle", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pszOption) + (c.bAnswers ? " answering" : " plain") +
                     (c.bRefuses ? " refusing" : ""));
        std::unique_ptr<rawsink::SinkBase> sink;
        if (c.bAnswers) {
            auto framed = std::make_unique<FramedSink>(listener());
            if (c.bRefuses) {
                framed->m_statusByHandle[3] = frame::Status::UnknownHandle;
            }
            sink = std::move(framed);
        } else {
            sink = std::make_unique<PlainSink>(listener(), PlainSink::ReadsToTheEnd);
        }
        sink->start();
        kvtest::ChildProcess tool("/bin/sh",
                                  {"-c", "exec \"$0\" notify \"$@\" 2>&1", KVNET_TOOL, c.pszOption,
                                   sink->address(), "3", "5", "6", "7"},
                                  {"KVNET_PIPE_DIR=" + m_dir.path()});
        EXPECT_EQ(tool.wait(), c.nExit);
        std::string sOutput = tool.remainingOutput();
        EXPECT_NE(sOutput.find(c.pszSays), std::string::npos) << sOutput;
        EXPECT_TRUE(sink->waitFor(c.nAccepted, c.bRefuses ? 0u : 3u, 10000));
        sink->stop();
        EXPECT_EQ(sink->accepted(), c.nAccepted);
        EXPECT_EQ(sink->deliveries().size(), c.bRefuses ? 0u : 3u);
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Transports, NotifyConfirm, ::testing::Values("pipe", "socket"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

TEST(NotifyConfirmUdp, DatagramsInTheNewModesAreSentAsBeforeAndUnconfirmed) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
        KovaProxyDependent proxy("udp:127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), 3);
        proxy.setDelivery(eDelivery);
        proxy.remoteNotify(KovaNotification(7));
        proxy.flush();
        EXPECT_EQ(proxy.getLastConfirmation(), KovaProxyDependent::Unconfirmed);
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, rawsink::kWaitMs), 1);
        char buf[64];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        EXPECT_EQ(kvtest::hex(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0)),
                  "00 00 00 03 00 00 00 00 00 00 00 07 00 00 00 00");
    }
    ::close(fd);
}
