// The bytes a callback reads are those the notifier sent, whatever the size of the message, its
// form and what shares its connection: the sink reads large messages straight into their own
// buffers, hands them on without copying and reuses a buffer for the next large message, so a
// byte misplaced or left over from an earlier message shows here.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaSocketConnection.hpp"
#include "NotificationFrame.hpp"
#include "TestSupport.hpp"
#include "hostile_peer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace KovaNet;
using hostile::be32;
using hostile::handle;
using hostile::RawPeer;
using KovaSupport::KovaException;
namespace frame = KovaNet::detail::frame;

namespace {

// Handles of the callbacks below.
constexpr uint32_t kPieces = 1;
constexpr uint32_t kString = 2;
constexpr uint32_t kScript = 3;
constexpr uint32_t kKeeper = 4;
constexpr uint32_t kMeddler = 5;

// Content bytes that differ from message to message and from place to place; none is zero, so
// that a string of them is read whole.
std::string pattern(uint32_t nSeed, std::size_t nSize) {
    std::string s(nSize, '\0');
    uint32_t x = nSeed * 2654435761u + 1;
    for (std::size_t i = 0; i < nSize; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>((x >> 24) | 1);
    }
    return s;
}

std::string framed(uint32_t nHandle, const std::string& sContent) {
    uint8_t head[frame::kHeadSize + frame::kKeptFieldsSize];
    std::size_t n = frame::encodeHead(head, nHandle, frame::kFormFramed,
                                      static_cast<uint32_t>(sContent.size()));
    return std::string(reinterpret_cast<char*>(head), n) + sContent;
}

std::string plain(uint32_t nHandle, const std::string& sContent) {
    return handle(nHandle) + sContent;
}

// What the callbacks saw, one entry per message, in order.
class Seen {
public:
    void add(std::string s) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_seen.push_back(std::move(s));
        m_cond.notify_all();
    }
    // The first n entries, once there are n; fewer after the time-out.
    std::vector<std::string> wait(std::size_t n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cond.wait_for(lock, std::chrono::seconds(20), [&] { return m_seen.size() >= n; });
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<std::string> m_seen;
};

// Reads the content as a length and that many bytes in 64 KiB pieces, then the end.
class PieceReader : public KovaNotificationCallback {
public:
    PieceReader(int nId, Seen& seen) : KovaNotificationCallback(nId), m_seen(seen) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        int nLength = spConnection->receiveInt();
        std::string sBytes;
        std::vector<char> piece(64 * 1024);
        while (sBytes.size() < static_cast<std::size_t>(nLength)) {
            int n = static_cast<int>(std::min<std::size_t>(
                piece.size(), static_cast<std::size_t>(nLength) - sBytes.size()));
            spConnection->get(piece.data(), n);
            sBytes.append(piece.data(), static_cast<std::size_t>(n));
        }
        char c = 0;
        long nError = 0;
        bool bEnd = spConnection->receive(&c, 1, &nError, true) < 1;
        m_seen.add(sBytes + (bEnd ? "" : "<more>"));
    }

private:
    Seen& m_seen;
};

// Reads the content as a string, then the end.
class StringReader : public KovaNotificationCallback {
public:
    StringReader(int nId, Seen& seen) : KovaNotificationCallback(nId), m_seen(seen) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        KovaString s = spConnection->receiveString();
        char c = 0;
        long nError = 0;
        bool bEnd = spConnection->receive(&c, 1, &nError, true) < 1;
        m_seen.add(s + (bEnd ? "" : "<more>"));
    }

private:
    Seen& m_seen;
};

// Reads a string, then an int, and tells what each gave: its value or the failure's code.
class ScriptReader : public KovaNotificationCallback {
public:
    ScriptReader(int nId, Seen& seen) : KovaNotificationCallback(nId), m_seen(seen) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        std::string sOut;
        try {
            sOut = "string " + kvtest::hex(spConnection->receiveString());
        } catch (const KovaException& e) {
            sOut = "string failed " + std::to_string(e.getCode());
        }
        try {
            sOut += ", int " + std::to_string(spConnection->receiveInt());
        } catch (const KovaException& e) {
            sOut += ", int failed " + std::to_string(e.getCode());
        }
        m_seen.add(sOut);
    }

private:
    Seen& m_seen;
};

// Reads a long, and keeps the connection when told to.
class Keeper : public KovaNotificationCallback {
public:
    Keeper(int nId, Seen& seen) : KovaNotificationCallback(nId), m_seen(seen) {}
    std::vector<KovaSmartPointer<KovaConnection>> m_kept;

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nValue = spConnection->receiveLong();
        if (nValue % 2 == 1) {
            m_kept.push_back(spConnection);
        }
        m_seen.add(std::to_string(nValue) + " " + spConnection->getClassName());
    }

private:
    Seen& m_seen;
};

// Tells what its connection answers, reads a long, then changes all it can of the connection
// and, told so by the value, empties or replaces the pointer it was given.
class Meddler : public KovaNotificationCallback {
public:
    Meddler(int nId, Seen& seen) : KovaNotificationCallback(nId), m_seen(seen) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        KovaConnection& c = *spConnection;
        std::string sSeen = c.getClassName() + " service '" + c.getServiceName() + "' remote '" +
                            c.getRemoteName() + "' local " + std::to_string(c.getLocalAccess()) +
                            " rights " + std::to_string(c.getAccessRights()) + " server '" +
                            c.getServerName() + "' port '" + c.getPortName() + "'";
        long nValue = c.receiveLong();
        sSeen += " value " + std::to_string(nValue);
        c.setServiceName("meddled");
        c.setRaw(true);
        c.setLocalAccess(!c.getLocalAccess());
        if (auto* pPipe = dynamic_cast<KovaPipeConnection*>(&c)) {
            pPipe->setConnectTimeout(5);
        }
        if (auto* pSocket = dynamic_cast<KovaSocketConnection*>(&c)) {
            pSocket->setConnectTimeout(5);
        }
        c.disconnect();
        if (nValue == 2) {
            spConnection = KovaSmartPointer<KovaConnection>();
        } else if (nValue == 3) {
            static char s_bytes[8] = {};
            spConnection = new KovaBufferConnection(s_bytes, sizeof s_bytes, KovaString());
        }
        m_seen.add(sSeen);
    }

private:
    Seen& m_seen;
};

class GatheringTest : public ::testing::TestWithParam<const char*> {
protected:
    GatheringTest()
        : m_transport("PXINTF_CALLB_CONN_TYPE", GetParam()),
          m_dir("KVNET_PIPE_DIR", m_pipeDir.path().c_str()) {}
    void SetUp() override {
        m_pSink = std::make_unique<KovaLibraryCallbackSink>("gathering");
        m_pSink->setMaxMessageSize(64u << 20);
        m_pSink->getCallbackContainer().add(new PieceReader(kPieces, m_seen));
        m_pSink->getCallbackContainer().add(new StringReader(kString, m_seen));
        m_pSink->getCallbackContainer().add(new ScriptReader(kScript, m_seen));
        m_spKeeper = new Keeper(kKeeper, m_seen);
        m_pSink->getCallbackContainer().add(m_spKeeper.get());
        m_pSink->getCallbackContainer().add(new Meddler(kMeddler, m_seen));
        m_sAddress = m_pSink->getCallbackAddress();
    }
    // One connection that carries sBytes and ends.
    void send(const std::string& sBytes) {
        RawPeer p(GetParam(), m_sAddress, m_pipeDir.dir());
        ASSERT_TRUE(p.connected());
        ASSERT_TRUE(p.send(sBytes));
    }

    kvtest::TempDir m_pipeDir;
    kvtest::ScopedEnv m_transport;
    kvtest::ScopedEnv m_dir;
    Seen m_seen;
    KovaSmartPointer<Keeper> m_spKeeper;
    std::unique_ptr<KovaLibraryCallbackSink> m_pSink;
    KovaString m_sAddress;
};

} // namespace

TEST_P(GatheringTest, LargeAndSmallMessagesArriveExactly) {
    // Sizes around the sink's read pieces and its buffer's doublings, large ones one after
    // the other so that a reused buffer carries the next; each message's bytes its own.
    struct Case {
        const char* pszName;
        bool bFramed;
        uint32_t nHandle;
        std::size_t nSize;
    };
    const Case cases[] = {
        {"plain, small", false, kPieces, 100},
        {"plain, one piece", false, kPieces, 64 * 1024 - 12},
        {"plain, 3 MiB and a byte", false, kPieces, (3u << 20) + 1},
        {"plain, 5 MiB after it", false, kPieces, 5u << 20},
        {"plain, 1 MiB after larger ones", false, kPieces, 1u << 20},
        {"framed, 2 MiB", true, kPieces, 2u << 20},
        {"framed, just over a piece", true, kPieces, 64 * 1024 + 1},
        {"plain string, 4 MiB", false, kString, 4u << 20},
        {"framed string, 300 KiB", true, kString, 300 * 1024},
    };
    std::vector<std::string> expected;
    uint32_t nSeed = 0;
    for (const Case& c : cases) {
        std::string sContent = pattern(++nSeed, c.nSize);
        std::string sBody = be32(static_cast<uint32_t>(c.nSize)) + sContent;
        send(c.bFramed ? framed(c.nHandle, sBody) : plain(c.nHandle, sBody));
        // One at a time, so that each finds the buffer the one before left.
        std::vector<std::string> seen = m_seen.wait(expected.size() + 1);
        ASSERT_EQ(seen.size(), expected.size() + 1) << c.pszName;
        EXPECT_TRUE(seen.back() == sContent) << c.pszName << ": " << seen.back().size() << " bytes";
        expected.push_back(sContent);
    }
}

TEST_P(GatheringTest, MessagesSharingAConnectionWithALargeOneKeepTheirBytes) {
    // Framed messages back to back on one connection, in one stream: a large one with small
    // ones before and after it in the same reads, and two large ones in a row.
    const std::size_t sizes[] = {10, 3u << 20, 7, 1u << 20, (2u << 20) + 3, 20};
    std::string sStream;
    std::vector<std::string> expected;
    uint32_t nSeed = 100;
    for (std::size_t nSize : sizes) {
        std::string sContent = pattern(++nSeed, nSize);
        sStream += framed(kPieces, be32(static_cast<uint32_t>(nSize)) + sContent);
        expected.push_back(sContent);
    }
    {
        RawPeer p(GetParam(), m_sAddress, m_pipeDir.dir());
        ASSERT_TRUE(p.connected());
        ASSERT_TRUE(p.send(sStream));
        std::vector<std::string> seen = m_seen.wait(expected.size());
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_TRUE(seen[i] == expected[i]) << i << ": " << seen[i].size() << " bytes";
        }
    }
}

TEST_P(GatheringTest, StringsReadAsFromAStream) {
    // A string, then an int, from the callback's connection: the value ends at its first zero
    // byte, a negative length is malformed, and one longer than the message takes all that is
    // left, so that nothing follows it.
    struct Case {
        const char* pszContent;
        const char* pszSeen;
    };
    const Case cases[] = {
        {"00 00 00 03 61 62 63 00 00 00 07", "string 61 62 63, int 7"},
        {"00 00 00 05 61 00 62 63 64 00 00 00 07", "string 61, int 7"},
        {"00 00 00 00 00 00 00 07", "string , int 7"},
        {"ff ff ff ff 00 00 00 07", "string failed 74, int 7"},
        {"00 00 00 09 61 62 63 00 00 00 07", "string failed 107, int failed 107"},
        {"00 00 00", "string failed 107, int failed 107"},
    };
    for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        send(plain(kScript, kvtest::unhex(cases[i].pszContent)));
        std::vector<std::string> seen = m_seen.wait(i + 1);
        ASSERT_EQ(seen.size(), i + 1) << cases[i].pszContent;
        EXPECT_EQ(seen[i], cases[i].pszSeen) << cases[i].pszContent;
    }
}

TEST_P(GatheringTest, ConnectionKeptByACallbackOutlivesItsDispatch) {
    // Odd values are kept by the callback; each later message gets a connection of its own,
    // and a kept one reads as disconnected, also after its sink has gone.
    const char* pszClass = std::string(GetParam()) == "pipe" ? "KovaNet::KovaPipeConnection"
                                                             : "KovaNet::KovaSocketConnection";
    std::vector<std::string> expected;
    for (uint32_t nValue : {1, 2, 3, 4, 6}) {
        send(plain(kKeeper, be32(nValue) + std::string(4, '\0')));
        expected.push_back(std::to_string(nValue) + " " + pszClass);
        std::vector<std::string> seen = m_seen.wait(expected.size());
        ASSERT_EQ(seen, expected);
    }
    m_pSink.reset();
    ASSERT_EQ(m_spKeeper->m_kept.size(), 2u);
    for (auto& spKept : m_spKeeper->m_kept) {
        EXPECT_EQ(spKept->getClassName(), pszClass);
        EXPECT_THROW(spKept->receiveLong(), KovaException);
    }
}

TEST_P(GatheringTest, EachMessagesConnectionIsAsNewWhateverTheLastCallbackDidToItsOwn) {
    // The first message's answers are those of a connection just made; every later one must
    // answer the same, after a callback that changed all it could, disconnected, emptied the
    // pointer it was given or put another connection in its place.
    std::vector<std::string> seen;
    std::string sFirst;
    for (uint32_t nValue : {1, 2, 4, 3, 5, 6}) {
        send(plain(kMeddler, be32(nValue) + std::string(4, '\0')));
        seen = m_seen.wait(seen.size() + 1);
        ASSERT_FALSE(seen.empty());
        const std::string sValue = " value " + std::to_string(nValue);
        ASSERT_GT(seen.back().size(), sValue.size());
        ASSERT_EQ(seen.back().substr(seen.back().size() - sValue.size()), sValue) << seen.back();
        const std::string sState = seen.back().substr(0, seen.back().size() - sValue.size());
        if (sFirst.empty()) {
            sFirst = sState;
            EXPECT_NE(sFirst.find("service '' remote ''"), std::string::npos) << sFirst;
        }
        EXPECT_EQ(sState, sFirst) << "value " << nValue;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, GatheringTest, ::testing::Values("pipe", "socket"));
