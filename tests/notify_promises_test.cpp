// What a kept or plain notifier promises when its sink is replaced, restarted, refuses, stays
// silent or cannot take a message in time: no kept form to a sink that reads only the plain
// form, no resend to a sink that did not have the message, no sequence that wraps, no part
// of a message taken as the whole, and every refusal reported once, by the right call.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaRefusalException.hpp"
#include "KovaSinkObserver.hpp"
#include "KovaSocketConnection.hpp"
#include "TestSupport.hpp"
#include "raw_sinks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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

std::string baseContent(long nId) {
    uint8_t wire[8] = {};
    frame::putU32(wire, static_cast<uint32_t>(nId));
    return std::string(reinterpret_cast<const char*>(wire), sizeof wire);
}

long idOf(const Delivery& d) {
    return d.sContent.size() < 4 ? -1
                                 : static_cast<long>(frame::getU32(
                                       reinterpret_cast<const uint8_t*>(d.sContent.data())));
}

const std::string kProbe(frame::kProbeContent, frame::kProbeContentSize);

KovaSmartPointer<KovaProxyDependent> keptProxy(const std::string& sAddress, long hDependent,
                                               int nDeadlineMs = 10000) {
    KovaSmartPointer<KovaProxyDependent> sp(new KovaProxyDependent(sAddress, hDependent));
    sp->setDelivery(KovaProxyDependent::DeliveryKept);
    sp->setDeadline(nDeadlineMs);
    return sp;
}

// Calls flush until it returns, and gives the ids of what it reported (each must name an
// earlier notification).
std::vector<long> drainReports(KovaProxyDependent& proxy, std::vector<int>* pCodes = nullptr) {
    std::vector<long> ids;
    for (int i = 0; i < 200; ++i) {
        try {
            proxy.flush();
            return ids;
        } catch (const KovaRefusalException& e) {
            EXPECT_TRUE(e.isEarlier()) << e.getText();
            ids.push_back(e.getNotificationId());
            if (pCodes) {
                pCodes->push_back(e.getCode());
            }
        }
    }
    ADD_FAILURE() << "flush never returned";
    return ids;
}

class KeptPromises : public ::testing::TestWithParam<std::string> {
protected:
    KeptPromises() : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()) {}

    // A listener on a name of its own, or (nPort) on the port of an earlier one.
    std::unique_ptr<Listener> listener(int nPort = 0, const std::string& sName = std::string()) {
        return std::make_unique<Listener>(
            GetParam(), m_dir.dir(), sName.empty() ? "sink" + std::to_string(++s_nSinks) : sName,
            nPort);
    }
    // One on the same address as l, after l is gone.
    std::unique_ptr<Listener> sameAddress(std::unique_ptr<Listener> l) {
        int nPort = l->port();
        std::string sName = l->address().substr(5);
        l.reset();
        return listener(nPort, sName);
    }

    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_env;
    static int s_nSinks;
};

int KeptPromises::s_nSinks = 0;

} // namespace

// The kept sink goes while the sender is idle, and one that reads only the plain form takes
// its address. What it receives is plain or form 0xA with exact content (never a sender id
// as content), no notification twice; what the sender cannot know it reports.
TEST_P(KeptPromises, SinkReplacedByAPlainSinkSeesNoKeptForm) {
    for (PlainSink::Reading eReading : {PlainSink::ReadsEightBytes, PlainSink::ReadsToTheEnd}) {
        SCOPED_TRACE("reading " + std::to_string(eReading));
        std::unique_ptr<Listener> first = listener();
        std::string sAddress = first->address();
        int nPort = first->port();
        std::string sName = sAddress.substr(5);
        auto spProxy = keptProxy(sAddress, 3, 1500);
        {
            FramedSink sink(std::move(first));
            sink.m_nInstanceId = 0x1111;
            sink.start();
            for (long nId = 1; nId <= 3; ++nId) {
                spProxy->remoteNotify(KovaNotification(static_cast<int>(nId)));
            }
            spProxy->flush();
            EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
            ASSERT_EQ(sink.deliveries().size(), 3u);
        }
        PlainSink plain(listener(nPort, sName), eReading);
        plain.start();
        std::set<long> reported;
        std::set<long> thrownBy; // calls that threw: they sent nothing of their own
        for (long nId = 4; nId <= 7; ++nId) {
            try {
                spProxy->remoteNotify(KovaNotification(static_cast<int>(nId)));
            } catch (const KovaRefusalException& e) {
                EXPECT_TRUE(e.isEarlier()) << e.getText();
                EXPECT_TRUE(reported.insert(e.getNotificationId()).second) << e.getText();
                thrownBy.insert(nId);
            } catch (const KovaException& e) {
                // Its own notification, not sent or of unknown outcome.
                EXPECT_TRUE(reported.insert(nId).second) << e.getText();
            }
        }
        for (long nId : drainReports(*spProxy)) {
            EXPECT_TRUE(reported.insert(nId).second) << nId;
        }
        // Every notification that went is delivered or reported; the sink may still read.
        EXPECT_TRUE(kvtest::waitUntil([&] {
            std::set<long> got;
            for (const Delivery& d : plain.deliveries()) {
                got.insert(idOf(d));
            }
            for (long nId = 4; nId <= 7; ++nId) {
                if (!thrownBy.count(nId) && !reported.count(nId) && !got.count(nId)) {
                    return false;
                }
            }
            return true;
        }));
        plain.stop();
        std::set<long> delivered;
        for (const Delivery& d : plain.deliveries()) {
            EXPECT_TRUE(d.nForm == frame::kFormPlain || d.nForm == frame::kFormFramed) << d.nForm;
            if (d.nHandle == frame::kProbeHandle) {
                // The greeting: a notification to a handle nothing is registered under.
                EXPECT_EQ(d.nForm, frame::kFormFramed);
                EXPECT_EQ(d.sContent.substr(0, kProbe.size()), kProbe);
                continue;
            }
            EXPECT_EQ(d.nHandle, 3u);
            EXPECT_EQ(d.sContent, baseContent(idOf(d))) << kvtest::hex(d.sContent);
            EXPECT_TRUE(delivered.insert(idOf(d)).second) << "twice: " << idOf(d);
        }
        for (long nId = 4; nId <= 7; ++nId) {
            if (thrownBy.count(nId)) {
                EXPECT_EQ(delivered.count(nId), 0u) << nId;
                continue;
            }
            // Delivered, or reported as unknown: never silently lost.
            EXPECT_TRUE(delivered.count(nId) || reported.count(nId)) << nId;
        }
        EXPECT_FALSE(delivered.empty());
    }
}

// The sink restarts with notifications in flight: the new one did not have them, so they are
// reported unknown, each once, never resent; later notifications go kept to the new sink.
// One that restarts with the same instance id is the same process (a lost connection only):
// that case resends (see the confirm tests).
TEST_P(KeptPromises, SinkRestartedWithNotificationsInFlightGetsNoResend) {
    for (uint64_t nNewId : {uint64_t(0x2222), uint64_t(0)}) {
        SCOPED_TRACE(nNewId ? "another instance id" : "a sink that tells no instance id");
        std::unique_ptr<Listener> first = listener();
        std::string sAddress = first->address();
        int nPort = first->port();
        std::string sName = sAddress.substr(5);
        auto spProxy = keptProxy(sAddress, 3, 3000);
        std::unique_ptr<FramedSink> old = std::make_unique<FramedSink>(std::move(first));
        old->m_nInstanceId = 0x1111;
        // The first contact and one kept notification are answered, the rest only read.
        old->m_nAnswerLimit = 2;
        old->start();
        for (long nId = 1; nId <= 5; ++nId) {
            spProxy->remoteNotify(KovaNotification(static_cast<int>(nId)));
        }
        ASSERT_TRUE(old->waitFor(2, 5, 5000));
        // The listener goes with the sink; the new one takes the same address.
        old.reset();
        FramedSink restarted(listener(nPort, sName));
        restarted.m_nInstanceId = nNewId;
        restarted.start();
        std::vector<int> codes;
        std::vector<long> reported = drainReports(*spProxy, &codes);
        EXPECT_EQ(reported, (std::vector<long>{3, 4, 5}));
        spProxy->remoteNotify(KovaNotification(6));
        spProxy->flush();
        EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
        restarted.stop();
        std::vector<Delivery> got = restarted.deliveries();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(idOf(got[0]), 6);
        EXPECT_EQ(got[0].nForm, frame::kFormKept);
        EXPECT_EQ(restarted.greetings(), 1);
    }
}

// A callback that refuses some notifications: each refusal is reported once, naming its
// notification, oldest first, by a later call (which sent nothing) or by flush; no call that
// threw was delivered, every call that returned was delivered or refused.
TEST_P(KeptPromises, EachRefusalOnceByACallThatSentNothing) {
    FramedSink sink(listener());
    sink.m_nInstanceId = 0x3333;
    const std::set<long> refusedIds = {101, 105, 110, 111, 112, 113, 114};
    for (long nId : refusedIds) {
        sink.m_statusByContent[baseContent(nId)] = frame::Status::CallbackFailed;
    }
    sink.start();
    auto spProxy = keptProxy(sink.address(), 3);
    std::set<long> returned;
    std::set<long> threw;
    std::vector<long> reports;
    for (long nId = 100; nId <= 140; ++nId) {
        try {
            spProxy->remoteNotify(KovaNotification(static_cast<int>(nId)));
            returned.insert(nId);
        } catch (const KovaRefusalException& e) {
            EXPECT_TRUE(e.isEarlier()) << e.getText();
            EXPECT_EQ(e.getCode(), EREMOTEIO);
            EXPECT_NE(e.getText().find("notification " + std::to_string(e.getNotificationId())),
                      std::string::npos)
                << e.getText();
            reports.push_back(e.getNotificationId());
            threw.insert(nId);
        }
    }
    for (long nId : drainReports(*spProxy)) {
        reports.push_back(nId);
    }
    sink.stop();
    EXPECT_EQ(std::set<long>(reports.begin(), reports.end()), refusedIds);
    EXPECT_EQ(reports.size(), refusedIds.size());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    std::set<long> seen;
    for (const Delivery& d : sink.deliveries()) {
        EXPECT_TRUE(seen.insert(idOf(d)).second) << idOf(d);
    }
    for (const Delivery& d : sink.refused()) {
        EXPECT_TRUE(seen.insert(idOf(d)).second) << idOf(d);
    }
    for (long nId : threw) {
        EXPECT_EQ(seen.count(nId), 0u) << "a call that threw was sent: " << nId;
    }
    for (long nId : returned) {
        EXPECT_EQ(seen.count(nId), 1u) << nId;
    }
}

// Confirmed delivery throws the call's own refusal.
TEST_P(KeptPromises, ConfirmedRefusalIsTheCallsOwn) {
    FramedSink sink(listener());
    sink.m_statusByContent[baseContent(8)] = frame::Status::UnknownHandle;
    sink.start();
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sink.address(), 3));
    spProxy->setDelivery(KovaProxyDependent::DeliveryConfirmed);
    spProxy->remoteNotify(KovaNotification(7));
    try {
        spProxy->remoteNotify(KovaNotification(8));
        ADD_FAILURE() << "no refusal";
    } catch (const KovaRefusalException& e) {
        EXPECT_FALSE(e.isEarlier());
        EXPECT_EQ(e.getNotificationId(), 8);
        EXPECT_EQ(e.getCode(), ENXIO);
    }
    EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(9)));
}

// A sink that never answers one kept notification: the next call waits no longer than that
// notification's deadline, drops the connection, connects again and sends; the silent one is
// reported unknown once.
TEST_P(KeptPromises, SilentSinkDropsTheConnectionAndTheNextCallConnectsAgain) {
    FramedSink sink(listener());
    sink.m_nInstanceId = 0x4444;
    // The third message (the second kept one) and all after it on that connection stay
    // unanswered.
    sink.m_nSilentFrom = 3;
    sink.start();
    auto spProxy = keptProxy(sink.address(), 3, 300);
    spProxy->setWindow(1);
    for (int nId = 1; nId <= 3; ++nId) {
        EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(nId))) << nId;
    }
    // A later call with a longer deadline waits for 3's answer only within 3's deadline, then
    // goes on a new connection.
    spProxy->setDeadline(5000);
    auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(4)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    std::vector<int> codes;
    EXPECT_EQ(drainReports(*spProxy, &codes), (std::vector<long>{3}));
    EXPECT_EQ(codes, (std::vector<int>{ETIMEDOUT}));
    EXPECT_NO_THROW(spProxy->remoteNotify(KovaNotification(5)));
    EXPECT_NO_THROW(spProxy->flush());
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    sink.stop();
    std::vector<long> ids;
    for (const Delivery& d : sink.deliveries()) {
        ids.push_back(idOf(d));
    }
    EXPECT_EQ(ids, (std::vector<long>{1, 2, 3, 4, 5}));
    EXPECT_EQ(sink.accepted(), 3);
}

// Answers that came while nobody read them count, however late they are read: a call long
// after the deadline of the notifications in flight finds them answered, not unknown.
TEST_P(KeptPromises, AnswersReadLateAreNotTakenForSilence) {
    FramedSink sink(listener());
    sink.m_nInstanceId = 0x5555;
    sink.start();
    auto spProxy = keptProxy(sink.address(), 3, 300);
    for (int nId = 1; nId <= 4; ++nId) {
        spProxy->remoteNotify(KovaNotification(nId));
    }
    ASSERT_TRUE(sink.waitFor(2, 4, 5000));
    // The deadline of what is in flight passes (the behaviour under test, not a wait for it).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    spProxy->remoteNotify(KovaNotification(5));
    EXPECT_EQ(drainReports(*spProxy), std::vector<long>());
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    sink.stop();
    EXPECT_EQ(sink.deliveries().size(), 5u);
    EXPECT_EQ(sink.accepted(), 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, KeptPromises, ::testing::Values("pipe", "socket"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// ---- Against the library's own sink -----------------------------------------------------------

namespace {

class Recording : public KovaNotificationCallback {
public:
    explicit Recording(int nId) : KovaNotificationCallback(nId) {}
    std::vector<long> values() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nValue = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_values.push_back(nValue);
    }

private:
    std::mutex m_mutex;
    std::vector<long> m_values;
};

// A callback that holds the sink's loop until released, so that a notifier's content waits.
class Holding : public KovaNotificationCallback {
public:
    explicit Holding(int nId) : KovaNotificationCallback(nId) {}
    KovaSupport::KovaEvent m_entered;
    KovaSupport::KovaEvent m_release;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>&) override {
        m_entered.set();
        m_release.wait(20000);
    }
};

class Drops : public KovaSinkObserver {
public:
    void messageTaken(const KovaSinkMessage&) override {}
    void messageDropped(const KovaSinkMessage&, KovaSinkDropReason eReason) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_reasons.push_back(eReason);
    }
    std::vector<KovaSinkDropReason> reasons() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_reasons;
    }

private:
    std::mutex m_mutex;
    std::vector<KovaSinkDropReason> m_reasons;
};

class LibrarySink : public ::testing::TestWithParam<std::string> {
protected:
    LibrarySink()
        : m_pipeDir("KVNET_PIPE_DIR", m_dir.path().c_str()),
          m_transport("PXINTF_CALLB_CONN_TYPE", GetParam().c_str()) {}

    std::unique_ptr<KovaLibraryCallbackSink> sink() {
        return std::make_unique<KovaLibraryCallbackSink>("promises");
    }
    template <class T>
    T* add(KovaLibraryCallbackSink& sink) {
        KovaCallbackContainer& container = sink.getCallbackContainer();
        T* p = new T(container.getNewId());
        container.add(p);
        return p;
    }

    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_pipeDir;
    kvtest::ScopedEnv m_transport;
};

// Connects to a sink's address with a bare socket.
std::unique_ptr<kvtest::Fd> connectTo(const std::string& sAddress, const std::string& sPipeDir) {
    if (sAddress.compare(0, 5, "pipe:") == 0) {
        auto fd = std::make_unique<kvtest::Fd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        (sPipeDir + sAddress.substr(5)).copy(addr.sun_path, sizeof addr.sun_path - 1);
        EXPECT_EQ(::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        return fd;
    }
    auto fd = std::make_unique<kvtest::Fd>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port =
        htons(static_cast<uint16_t>(std::stoi(sAddress.substr(sAddress.rfind(':') + 1))));
    EXPECT_EQ(::connect(fd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

std::string readBytes(int fd, size_t nSize) {
    std::string s;
    while (s.size() < nSize && kvtest::readable(fd, 5000)) {
        char buf[64];
        ssize_t n = ::recv(fd, buf, std::min(sizeof buf, nSize - s.size()), 0);
        if (n <= 0) {
            break;
        }
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

std::string probeMessage() {
    uint8_t head[frame::kHeadSize];
    frame::encodeHead(head, frame::kProbeHandle, frame::kFormFramed,
                      static_cast<uint32_t>(frame::kProbeContentSize));
    return std::string(reinterpret_cast<const char*>(head), sizeof head) + kProbe;
}

} // namespace

// The greeting is answered with the sink's instance id, the same on every connection of one
// sink and another for another sink; it is neither dispatched nor dropped, and the connection
// goes on to carry notifications.
TEST_P(LibrarySink, GreetingIsAnsweredWithTheInstanceIdAndNeverDispatched) {
    std::vector<uint64_t> ids;
    for (int nSink = 0; nSink < 2; ++nSink) {
        std::unique_ptr<KovaLibraryCallbackSink> spSink = sink();
        Drops drops;
        spSink->setObserver(&drops);
        Recording* pCallback = add<Recording>(*spSink);
        for (int nConnection = 0; nConnection < 2; ++nConnection) {
            std::unique_ptr<kvtest::Fd> spFd = connectTo(spSink->getCallbackAddress(), m_dir.dir());
            kvtest::Fd& fd = *spFd;
            ASSERT_EQ(::send(fd.get(), probeMessage().data(), probeMessage().size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(probeMessage().size()));
            std::string sAnswer = readBytes(fd.get(), frame::kIdentifiedAnswerSize);
            ASSERT_EQ(sAnswer.size(), frame::kIdentifiedAnswerSize) << kvtest::hex(sAnswer);
            EXPECT_EQ(kvtest::hex(sAnswer.substr(0, 8)), "ac 00 00 08 00 00 00 00");
            ids.push_back(frame::getU64(reinterpret_cast<const uint8_t*>(sAnswer.data()) + 8));
            // Then a framed notification on the same connection.
            uint8_t head[frame::kHeadSize];
            frame::encodeHead(head, static_cast<uint32_t>(pCallback->getId()), frame::kFormFramed,
                              8);
            std::string sMessage =
                std::string(reinterpret_cast<const char*>(head), sizeof head) + baseContent(40);
            ASSERT_EQ(::send(fd.get(), sMessage.data(), sMessage.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(sMessage.size()));
            EXPECT_EQ(kvtest::hex(readBytes(fd.get(), 8)), "ac 00 00 00 00 00 00 00");
        }
        EXPECT_EQ(pCallback->values(), (std::vector<long>{40, 40}));
        EXPECT_TRUE(drops.reasons().empty());
        {
            // The same handle with other content is an ordinary notification to it.
            std::unique_ptr<kvtest::Fd> spFd = connectTo(spSink->getCallbackAddress(), m_dir.dir());
            uint8_t head[frame::kHeadSize];
            frame::encodeHead(head, frame::kProbeHandle, frame::kFormFramed, 8);
            std::string sMessage =
                std::string(reinterpret_cast<const char*>(head), sizeof head) + "kvnet-ix";
            ASSERT_EQ(::send(spFd->get(), sMessage.data(), sMessage.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(sMessage.size()));
            EXPECT_EQ(kvtest::hex(readBytes(spFd->get(), 8)), "ac 02 00 00 00 00 00 00");
            EXPECT_EQ(drops.reasons(),
                      (std::vector<KovaSinkDropReason>{KovaSinkDropReason::UnknownHandle}));
        }
        KovaSinkStatistics stats = spSink->getStatistics();
        EXPECT_EQ(stats.nDelivered, 2u);
        spSink->setObserver(nullptr);
    }
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[2], ids[3]);
    EXPECT_NE(ids[0], ids[2]);
}

// A kept sender whose sequence starts near its end takes a new sender id before it would
// wrap: the sink, which takes a sequence not above its sender's last as a duplicate,
// dispatches every notification.
TEST_P(LibrarySink, SequenceNearItsEndTakesANewSenderIdInsteadOfWrapping) {
    kvtest::ScopedEnv start("KVNET_TEST_KEPT_FIRST_SEQUENCE", "0xfffffffd");
    std::unique_ptr<KovaLibraryCallbackSink> spSink = sink();
    Recording* pCallback = add<Recording>(*spSink);
    auto spProxy = keptProxy(spSink->getCallbackAddress(), pCallback->getId());
    std::vector<long> want;
    for (int nId = 1; nId <= 8; ++nId) {
        spProxy->remoteNotify(KovaNotification(nId));
        want.push_back(nId);
    }
    spProxy->flush();
    EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
    EXPECT_TRUE(kvtest::waitUntil([&] { return pCallback->values().size() >= want.size(); }));
    EXPECT_EQ(pCallback->values(), want);
    EXPECT_EQ(spSink->getStatistics().nDuplicates, 0u);
}

// A plain notifier whose content cannot be written within its deadline: the error says the
// outcome is unknown, and the sink, which gets the rest of the connection only after its
// whole-message deadline, drops the part instead of dispatching it.
TEST_P(LibrarySink, PlainContentCutShortIsNotDispatched) {
    std::unique_ptr<KovaLibraryCallbackSink> spSink = sink();
    spSink->setReceiveTimeout(1000);
    // A connection left open is not taken as complete before its deadline.
    spSink->setSettleTime(5000);
    Drops drops;
    spSink->setObserver(&drops);
    Holding* pHolding = add<Holding>(*spSink);
    Recording* pCallback = add<Recording>(*spSink);
    // Holds the loop, so that nothing more is read.
    KovaProxyDependent holder(spSink->getCallbackAddress(), pHolding->getId());
    holder.remoteNotify(KovaNotification(1));
    ASSERT_TRUE(pHolding->m_entered.wait(10000));
    class Big : public KovaProxyDependent {
    public:
        using KovaProxyDependent::KovaProxyDependent;
        void addContent(KovaConnection& client, const KovaNotification& n) override {
            client.transfer(static_cast<long>(n.getId()));
            std::string sFill(16 * 1024 * 1024, 'x');
            client.transfer(sFill);
        }
    };
    KovaSmartPointer<KovaProxyDependent> spBig(
        new Big(spSink->getCallbackAddress(), pCallback->getId()));
    spBig->setDeadline(300);
    try {
        spBig->remoteNotify(KovaNotification(77));
        ADD_FAILURE() << "the content went whole";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getCode(), ETIMEDOUT);
        EXPECT_NE(e.getText().find("outcome is unknown"), std::string::npos) << e.getText();
        EXPECT_NE(e.getText().find("part of the notification may have been received"),
                  std::string::npos)
            << e.getText();
    }
    pHolding->m_release.set();
    EXPECT_TRUE(kvtest::waitUntil([&] {
        auto reasons = drops.reasons();
        return std::find(reasons.begin(), reasons.end(), KovaSinkDropReason::Deadline) !=
               reasons.end();
    }));
    EXPECT_TRUE(pCallback->values().empty());
    spSink->setObserver(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, LibrarySink, ::testing::Values("pipe", "socket"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             return info.param;
                         });

// Against a sink that reads only the plain form: the connection of a content cut short is
// kept open, sending nothing more, past the library sink's whole-message deadline, and then
// ends with an orderly close, never a reset.
TEST(PlainCutShort, RawSinkSeesTheConnectionHeldAndThenAnOrderlyClose) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", dir.path().c_str());
    struct Open {
        std::unique_ptr<Listener> listener;
        std::unique_ptr<kvtest::Fd> fd;
        std::chrono::steady_clock::time_point returned;
    };
    std::vector<Open> opens;
    for (const char* pszTransport : {"pipe", "socket"}) {
        Open o;
        o.listener = std::make_unique<Listener>(pszTransport, dir.dir(), "cut");
        class Big : public KovaProxyDependent {
        public:
            using KovaProxyDependent::KovaProxyDependent;
            void addContent(KovaConnection& client, const KovaNotification&) override {
                client.transfer(std::string(16 * 1024 * 1024, 'x'));
            }
        };
        Big proxy(o.listener->address(), 3);
        proxy.setDeadline(200);
        EXPECT_THROW(proxy.remoteNotify(KovaNotification(1)), KovaException) << pszTransport;
        o.returned = std::chrono::steady_clock::now();
        o.fd = std::make_unique<kvtest::Fd>(
            ::accept4(o.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(o.fd->get(), 0);
        opens.push_back(std::move(o));
    }
    for (Open& o : opens) {
        // Reads what came; the end must not come before the sink's deadline of 10 s.
        char buf[65536];
        ssize_t n = 0;
        size_t nTotal = 0;
        int nError = 0;
        while (kvtest::readable(o.fd->get(), 20000)) {
            n = ::recv(o.fd->get(), buf, sizeof buf, 0);
            if (n <= 0) {
                nError = n < 0 ? errno : 0;
                break;
            }
            nTotal += static_cast<size_t>(n);
        }
        EXPECT_EQ(n, 0) << "error " << nError;
        EXPECT_GT(nTotal, 0u);
        EXPECT_LT(nTotal, 16u * 1024 * 1024 + 8);
        EXPECT_GE(std::chrono::steady_clock::now() - o.returned, std::chrono::seconds(10));
    }
}

// A child after fork never waits on a lock that another thread of its parent held: a thread
// keeps using a proxy while the test forks, and each child uses the proxy at once.
TEST(NotifyFork, ChildNeverWaitsOnALockAnotherThreadHeld) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not run a forked child of a threaded process that "
                    "does not exec";
#else
    kvtest::TempDir dir;
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", dir.path().c_str());
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent("pipe:nobody", 3));
    spProxy->setDelivery(KovaProxyDependent::DeliveryKept);
    std::atomic<bool> bStop{false};
    std::thread busy([&] {
        while (!bStop) {
            (void)spProxy->getLastConfirmation();
        }
    });
    int nHung = 0;
    for (int i = 0; i < 40; ++i) {
        pid_t pid = ::fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            // A child that hangs ends by the alarm's signal.
            ::alarm(2);
            (void)spProxy->getLastConfirmation();
            try {
                spProxy->remoteNotify(KovaNotification(1));
            } catch (const KovaException&) {
                // Nobody listens there.
            }
            _exit(0);
        }
        int nStatus = 0;
        ASSERT_EQ(::waitpid(pid, &nStatus, 0), pid);
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
            ++nHung;
        }
    }
    bStop = true;
    busy.join();
    EXPECT_EQ(nHung, 0);
#endif
}

// The process's map of kept and confirmed channels drops a channel that no proxy holds, with
// nothing in flight, once it has been idle for the idle time (60 s; shortened here): its kept
// connection closes. The channel of a live proxy stays.
TEST(NotifyChannels, IdleChannelOfAGoneProxyIsDropped) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", dir.path().c_str());
    kvtest::ScopedEnv idle("KVNET_TEST_CHANNEL_IDLE_MS", "200");
    FramedSink gone(std::make_unique<Listener>("pipe", dir.dir(), "gone"));
    FramedSink live(std::make_unique<Listener>("pipe", dir.dir(), "live"));
    FramedSink other(std::make_unique<Listener>("pipe", dir.dir(), "other"));
    for (FramedSink* p : {&gone, &live, &other}) {
        p->start();
    }
    auto spLive = keptProxy(live.address(), 3);
    {
        auto spGone = keptProxy(gone.address(), 3);
        for (int nId = 1; nId <= 3; ++nId) {
            spGone->remoteNotify(KovaNotification(nId));
            spLive->remoteNotify(KovaNotification(nId));
        }
        spGone->flush();
        spLive->flush();
    }
    EXPECT_EQ(gone.open(), 1u);
    EXPECT_EQ(live.open(), 1u);
    // Lookups of channels (here by confirmed notifications elsewhere) look the map over.
    KovaSmartPointer<KovaProxyDependent> spOther(new KovaProxyDependent(other.address(), 3));
    spOther->setDelivery(KovaProxyDependent::DeliveryConfirmed);
    int nId = 0;
    EXPECT_TRUE(kvtest::waitUntil([&] {
        spOther->remoteNotify(KovaNotification(++nId));
        return gone.open() == 0;
    }));
    EXPECT_EQ(live.open(), 1u);
    spLive->remoteNotify(KovaNotification(4));
    spLive->flush();
    EXPECT_EQ(live.accepted(), 2);
}

namespace {

// Records how addContent was called: how often, and on which connection class.
class InspectingProxy : public KovaProxyDependent {
public:
    using KovaProxyDependent::KovaProxyDependent;
    int m_nCalls = 0;
    std::string m_sClass;
    bool m_bCast = false;
    std::string m_sServer;
    void addContent(KovaConnection& client, const KovaNotification& notification) override {
        ++m_nCalls;
        m_sClass = client.getClassName();
        if (auto* pSocket = dynamic_cast<KovaSocketConnection*>(&client)) {
            m_bCast = m_sClass == "KovaNet::KovaSocketConnection" &&
                      client.isA("KovaNet::KovaSocketConnection");
            m_sServer = pSocket->getServerName();
        } else if (dynamic_cast<KovaPipeConnection*>(&client)) {
            m_bCast = m_sClass == "KovaNet::KovaPipeConnection" &&
                      client.isA("KovaNet::KovaPipeConnection");
        }
        client.transfer(static_cast<long>(notification.getId()));
        client.transfer(KovaString("tail"));
    }
};

} // namespace

// addContent gets a connection of the transport's own class, and on a connection of its own
// runs only once the sink is there: against an absent sink it is not called.
TEST(NotifyContent, AddContentGetsTheTransportsConnectionOnceTheSinkIsThere) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", dir.path().c_str());
    for (const char* pszTransport : {"pipe", "socket"}) {
        for (KovaProxyDependent::Delivery eDelivery :
             {KovaProxyDependent::DeliveryPlain, KovaProxyDependent::DeliveryConfirmed}) {
            SCOPED_TRACE(std::string(pszTransport) + " delivery " + std::to_string(eDelivery));
            std::string sAbsent;
            {
                Listener gone(pszTransport, dir.dir(), "absent");
                sAbsent = gone.address();
            }
            if (std::string(pszTransport) == "pipe") {
                ::unlink((dir.dir() + "absent").c_str());
            }
            KovaSmartPointer<InspectingProxy> spAbsent(new InspectingProxy(sAbsent, 3));
            spAbsent->setDelivery(eDelivery);
            spAbsent->setDeadline(2000);
            EXPECT_THROW(spAbsent->remoteNotify(KovaNotification(1)), KovaException);
            EXPECT_EQ(spAbsent->m_nCalls, 0);

            FramedSink sink(std::make_unique<Listener>(pszTransport, dir.dir(), "present"));
            sink.start();
            KovaSmartPointer<InspectingProxy> spProxy(new InspectingProxy(sink.address(), 3));
            spProxy->setDelivery(eDelivery);
            spProxy->remoteNotify(KovaNotification(9));
            EXPECT_EQ(spProxy->m_nCalls, 1);
            EXPECT_TRUE(spProxy->m_bCast) << spProxy->m_sClass;
            if (std::string(pszTransport) == "socket") {
                EXPECT_EQ(spProxy->m_sServer, "127.0.0.1");
            }
            ASSERT_TRUE(sink.waitFor(1, 1, 5000));
            sink.stop();
            ASSERT_EQ(sink.deliveries().size(), 1u);
            EXPECT_EQ(kvtest::hex(sink.deliveries()[0].sContent),
                      "00 00 00 09 00 00 00 00 00 00 00 04 74 61 69 6c");
        }
    }
}
