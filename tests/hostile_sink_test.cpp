// A running callback sink against hostile notifiers on each transport: wrong lengths, cut-off,
// corrupted and oversized messages, resets, and notifiers that are slow but keep sending. After
// every case the sink must be alive and deliver the next proper notification, without leaking
// descriptors or growing with the sizes the peer announced.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"
#include "hostile_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

using namespace KovaNet;
using hostile::be32;
using hostile::handle;
using hostile::RawPeer;
using hostile::typedString;
using KovaSupport::KovaNotification;

namespace {

constexpr int kTextHandle = 0;
// Values of proper notifications; no hostile message below produces one of them by chance.
constexpr int kProperBase = 0x5a000000;

// Reads a string and an int, so that the lengths a peer announces are acted on.
class TextRecorder : public KovaNotificationCallback {
public:
    TextRecorder() : KovaNotificationCallback(kTextHandle) {}

    bool waitFor(int nValue, const std::string& sText, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, timeout, [&] {
            auto it = m_received.find(nValue);
            return it != m_received.end() && it->second == sText;
        });
    }
    std::string textOf(int nValue) {
        std::lock_guard<std::mutex> guard(m_mutex);
        auto it = m_received.find(nValue);
        return it == m_received.end() ? std::string("(none)") : it->second;
    }

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        KovaString sText = spConnection->receiveString();
        int nValue = spConnection->receiveInt();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_received[nValue] = sText;
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::map<int, std::string> m_received;
};

// A notifier of the library that sends what TextRecorder reads.
class TextProxy : public KovaProxyDependent {
public:
    TextProxy(const KovaString& sAddress, const std::string& sText, int nValue)
        : KovaProxyDependent(sAddress, kTextHandle), m_sText(sText), m_nValue(nValue) {}

protected:
    void addContent(KovaConnection& connection, const KovaNotification&) override {
        connection.transfer(KovaString(m_sText));
        connection.transfer(m_nValue);
    }

private:
    std::string m_sText;
    int m_nValue;
};

// The peak resident memory of this process since the last resetPeakResident, in bytes: a
// string allocated whole for an announced length shows up here even after it is freed.
long peakResidentBytes() {
    std::ifstream status("/proc/self/status");
    std::string sLine;
    while (std::getline(status, sLine)) {
        if (sLine.rfind("VmHWM:", 0) == 0) {
            return std::atol(sLine.c_str() + 6) * 1024;
        }
    }
    return -1;
}

void resetPeakResident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The proper message: handle, "hello", 42 (21 bytes).
const std::string kValid = handle(kTextHandle) + typedString("hello") + be32(42);

enum class Ending { Close, Reset };

class HostileSinkTest : public ::testing::TestWithParam<const char*> {
protected:
    HostileSinkTest()
        : m_transport("PXINTF_CALLB_CONN_TYPE", GetParam()),
          m_dir("KVNET_PIPE_DIR", m_pipeDir.path().c_str()) {}

    void SetUp() override {
        m_pSink = std::make_unique<KovaLibraryCallbackSink>("hostile");
        m_spCallback = new TextRecorder;
        m_pSink->getCallbackContainer().add(m_spCallback.get());
        m_sAddress = m_pSink->getCallbackAddress();
        m_nBaseDescriptors = kvtest::openDescriptorCount();
    }
    void TearDown() override {
        // Whatever the cases did, nothing of theirs stays open.
        EXPECT_TRUE(
            kvtest::waitUntil([&] { return kvtest::openDescriptorCount() == m_nBaseDescriptors; },
                              std::chrono::seconds(5)))
            << kvtest::openDescriptorCount() << " descriptors open, " << m_nBaseDescriptors
            << " before";
        m_pSink.reset();
    }

    bool stream() const { return transport() != "udp"; }
    std::string transport() const { return GetParam(); }

    void sendHostile(const std::string& sBytes, Ending ending = Ending::Close) {
        RawPeer peer(transport(), m_sAddress, m_pipeDir.dir());
        ASSERT_TRUE(peer.connected());
        peer.send(sBytes);
        if (ending == Ending::Reset) {
            peer.reset();
        }
    }

    // The next proper notification arrives intact.
    void expectAlive(const std::string& sCase) {
        int nValue = kProperBase + m_nProper++;
        KovaSmartPointer<KovaProxyDependent> spProxy(new TextProxy(m_sAddress, "proper", nValue));
        spProxy->remoteNotify(KovaNotification(0));
        ASSERT_TRUE(m_spCallback->waitFor(nValue, "proper", std::chrono::seconds(10)))
            << "after " << sCase << ": got " << m_spCallback->textOf(nValue);
    }

    kvtest::TempDir m_pipeDir;
    kvtest::ScopedEnv m_transport;
    kvtest::ScopedEnv m_dir;
    std::unique_ptr<KovaLibraryCallbackSink> m_pSink;
    KovaSmartPointer<TextRecorder> m_spCallback;
    KovaString m_sAddress;
    int m_nBaseDescriptors = 0;
    int m_nProper = 0;
};

} // namespace

TEST_P(HostileSinkTest, AnnouncedLengthsAroundTheTrueOne) {
    for (int nDelta = -42; nDelta <= 30; ++nDelta) {
        std::string sCase =
            "string length 5" + std::string(nDelta < 0 ? "" : "+") + std::to_string(nDelta);
        sendHostile(handle(kTextHandle) + be32(static_cast<uint32_t>(5 + nDelta)) + "hello" +
                    be32(42));
        expectAlive(sCase);
    }
}

TEST_P(HostileSinkTest, EveryTruncationPoint) {
    for (std::size_t n = 0; n < kValid.size(); ++n) {
        sendHostile(kValid.substr(0, n));
        expectAlive("the first " + std::to_string(n) + " bytes");
        if (transport() == "socket") {
            sendHostile(kValid.substr(0, n), Ending::Reset);
            expectAlive("a reset after " + std::to_string(n) + " bytes");
        }
    }
}

TEST_P(HostileSinkTest, FlippedBytes) {
    for (std::size_t i = 0; i < kValid.size(); ++i) {
        for (unsigned char mask : {0x01, 0x80, 0xff}) {
            std::string sBytes = kValid;
            sBytes[i] = static_cast<char>(sBytes[i] ^ mask);
            sendHostile(sBytes);
            expectAlive("byte " + std::to_string(i) + " xor " + std::to_string(mask));
        }
    }
}

TEST_P(HostileSinkTest, GarbageAndOversizedMessages) {
    // A datagram holds at most 65507 bytes; a stream takes a whole MiB.
    const std::size_t nGarbage = stream() ? (1u << 20) : 65507;
    std::mt19937 random(20261218);
    for (int nRound = 0; nRound < 3; ++nRound) {
        std::string sGarbage(nGarbage, '\0');
        for (auto& c : sGarbage) {
            c = static_cast<char>(random());
        }
        sendHostile(sGarbage);
        expectAlive("random garbage");
        // The same behind the handle of a registered callback: its string length is garbage.
        sendHostile(handle(kTextHandle) + sGarbage);
        expectAlive("garbage behind a registered handle");
    }
    sendHostile(std::string(nGarbage, '\xff'));
    expectAlive("all bits set");
}

TEST_P(HostileSinkTest, AnnouncedHugeStringsCostOnlyWhatArrives) {
    const std::size_t nFollowing = stream() ? (1u << 20) : 60000;
    const std::string sBody(nFollowing, 'a');
    expectAlive("start");
    resetPeakResident();
    long nBefore = peakResidentBytes();
    ASSERT_GT(nBefore, 0);
    for (int nRound = 0; nRound < 4; ++nRound) {
        // 2 GiB - 1, the largest length there is, and 2 GiB itself, which reads as negative.
        sendHostile(handle(kTextHandle) + be32(0x7fffffffu) + sBody);
        expectAlive("an announced 2 GiB string");
        sendHostile(handle(kTextHandle) + be32(0x80000000u) + sBody);
        expectAlive("a length of -2 GiB");
        if (transport() == "socket") {
            sendHostile(handle(kTextHandle) + be32(0x7fffffffu) + sBody, Ending::Reset);
            expectAlive("an announced 2 GiB string, then a reset");
        }
    }
    long nGrowth = peakResidentBytes() - nBefore;
    EXPECT_LT(nGrowth, 64L << 20) << "the peak resident memory grew by " << nGrowth << " bytes";
}

TEST_P(HostileSinkTest, SlowNotifierWithinTheDeadlineIsNotCutOff) {
    if (!stream()) {
        GTEST_SKIP() << "a datagram arrives whole";
    }
    kvtest::LogCapture log(1);
    // The settle time bounds each pause inside a plain message, not the message as a whole.
    constexpr int kSettleMs = 400;
    constexpr auto kGap = std::chrono::milliseconds(25);
    m_pSink->setSettleTime(kSettleMs);
    const std::string sText(30, 's');
    const int nValue = kProperBase - 1;
    const std::string sMessage = handle(kTextHandle) + typedString(sText) + be32(nValue);
    // One byte at a time: the whole message takes well over the settle time, no gap comes near
    // it, and all of it stays well within the whole-message deadline (10 s).
    ASSERT_GT(kGap * sMessage.size(), std::chrono::milliseconds(2 * kSettleMs));
    RawPeer peer(transport(), m_sAddress, m_pipeDir.dir());
    ASSERT_TRUE(peer.connected());
    for (char c : sMessage) {
        ASSERT_TRUE(peer.send(std::string(1, c)));
        std::this_thread::sleep_for(kGap); // the pace of the slow notifier, not a synchronisation
    }
    EXPECT_TRUE(m_spCallback->waitFor(nValue, sText, std::chrono::seconds(10)))
        << "got " << m_spCallback->textOf(nValue);
    EXPECT_FALSE(log.contains("notification dropped"));
    peer.closeNow();
    expectAlive("a slow notifier");
}

INSTANTIATE_TEST_SUITE_P(Transports, HostileSinkTest, ::testing::Values("pipe", "socket", "udp"));
