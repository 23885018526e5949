// CR LF line reading of KovaConnection: peekLine and getLine over a buffer and a stream.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaSmartPointer.hpp"
#include "SocketPairConnection.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;

namespace {

// A buffer connection that counts its peeks and stops a runaway caller: a line reader that
// kept asking an exhausted connection would otherwise never return.
class PeekCountingConnection : public KovaBufferConnection {
public:
    PeekCountingConnection() = default;
    explicit PeekCountingConnection(const std::string& sBytes)
        : KovaBufferConnection(const_cast<char*>(sBytes.data()), static_cast<int>(sBytes.size()),
                               "peer") {}
    using KovaBufferConnection::transfer;

    // Counts the call before anything else, so failed peeks count too and the 31st throws. With
    // m_nPeekError set it delivers no bytes and reports that code, without asking the buffer.
    bool peekBytes(void* pBuffer, int& nSize, int& nErrorCode) override {
        if (++m_nPeeks > 30) {
            throw KovaException("PeekCountingConnection::peekBytes: peeked for ever", -1);
        }
        if (m_nPeekError != 0) {
            nSize = 0;
            nErrorCode = m_nPeekError;
            return false;
        }
        return KovaBufferConnection::peekBytes(pBuffer, nSize, nErrorCode);
    }

    // Returns the bytes still to be read without consuming them. It calls the base class's
    // peekBytes directly, so looking neither raises m_nPeeks nor meets the injected error.
    std::string unread() {
        std::string s(static_cast<std::size_t>(size() > 0 ? size() : 0), '\0');
        // Goes in as the room available and comes back as the number of bytes delivered, to which
        // the string is then cut.
        int n = static_cast<int>(s.size());
        int nError = 0;
        KovaBufferConnection::peekBytes(&s[0], n, nError);
        s.resize(static_cast<std::size_t>(n));
        return s;
    }

    int m_nPeeks = 0;
    int m_nPeekError = 0;
};

const char* const kNoPair = " without a <CRLF> pair";

std::string noPairRecord(int n) {
    return "KovaConnection::peekLine: read " + std::to_string(n) + kNoPair;
}

} // namespace

TEST(LineReading, PeekAndGetAgreeOnEveryKindOfInput) {
    struct Case {
        const char* pszName;
        std::string sBytes;
        // Size of the caller's buffer. One byte is kept for the terminating zero, so at most nSize
        // - 1 bytes are peeked.
        int nSize;
        bool bLine;
        // What peekLine reports in its size argument: all bytes seen, not the line's length.
        // "AB\r\nC" gives 5 although the line has 2 characters.
        int nPeeked;
        std::string sLine;      // when bLine
        std::string sLogRecord; // the level-4 record, when not bLine
        std::string sLeftByGet; // what getLine leaves unread
    };
    const std::string s100(100, 'x');
    // Rows worth tracing: 100 characters in a buffer of 64 are cut to 63, with no pair among them.
    // "ABC\r\n" has 5 bytes, so it fits a buffer of 6, while a buffer of 5 shows only "ABC\r".
    // Space and '~' are the outermost characters accepted; a tab, 0x7f or 0xc3 stops the scan and
    // ends up in the record. The strings with a zero byte need an explicit length, or they would
    // end at that byte.
    const std::vector<Case> cases = {
        {"line then more", "AB\r\nC", 64, true, 5, "AB", "", "C"},
        {"empty line", "\r\n", 64, true, 2, "", "", ""},
        {"printable edges", " ~\r\n", 64, true, 4, " ~", "", ""},
        {"only the first line", "A\r\nB\r\n", 64, true, 6, "A", "", "B\r\n"},
        {"tab", "A\tB\r\n", 64, false, 5, "", "HTTPRequest::PeekLine: break on character = \t",
         "A\tB\r\n"},
        {"delete byte", "A\x7f\r\n", 64, false, 4, "",
         "HTTPRequest::PeekLine: break on character = \x7f", "A\x7f\r\n"},
        {"high byte", "\xc3\xa4\r\n", 64, false, 4, "",
         "HTTPRequest::PeekLine: break on character = \xc3", "\xc3\xa4\r\n"},
        {"too long for the window", s100, 64, false, 63, "", noPairRecord(63), s100},
        {"LF CR is no line end", "AB\n\rC", 64, false, 5, "", noPairRecord(5), "AB\n\rC"},
        {"zero byte before the pair", std::string("A\0B\r\n", 5), 64, false, 5, "", noPairRecord(5),
         std::string("A\0B\r\n", 5)},
        {"CR alone", "AB\r", 64, false, 3, "", noPairRecord(3), "AB\r"},
        {"line just fits", "ABC\r\n", 6, true, 5, "ABC", "", ""},
        {"line one byte too long", "ABC\r\n", 5, false, 4, "", noPairRecord(4), "ABC\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        kvtest::LogCapture capture(4);
        KovaSupport::KovaSmartPointer<PeekCountingConnection> sp =
            new PeekCountingConnection(tc.sBytes);
        // Filled with '#', so that a line left without its terminating zero would show up as extra
        // characters in the comparison.
        std::vector<char> buf(static_cast<std::size_t>(tc.nSize), '#');
        int nSize = tc.nSize;
        // Starts at -1 to prove that the call itself stores 0, even when it finds no line.
        int nError = -1;
        EXPECT_EQ(sp->peekLine(buf.data(), nSize, nError), tc.bLine);
        EXPECT_EQ(nSize, tc.nPeeked);
        EXPECT_EQ(nError, 0);
        EXPECT_EQ(sp->unread(), tc.sBytes) << "peeking consumes nothing";
        if (tc.bLine) {
            EXPECT_EQ(std::string(buf.data()), tc.sLine);
            EXPECT_TRUE(capture.records().empty());
        } else {
            ASSERT_EQ(capture.records().size(), 1u);
            EXPECT_EQ(capture.records()[0].first, 4);
            EXPECT_EQ(capture.records()[0].second, tc.sLogRecord);
        }

        std::vector<char> line(static_cast<std::size_t>(tc.nSize), '#');
        nError = -1;
        // Runs on the same connection right after peekLine and has to find the same bytes.
        char* pResult = sp->getLine(line.data(), tc.nSize, nError);
        EXPECT_EQ(nError, 0);
        if (tc.bLine) {
            // On success getLine returns the caller's own buffer; a null pointer with error 0
            // means that no line was there.
            ASSERT_EQ(pResult, line.data());
            EXPECT_EQ(std::string(pResult), tc.sLine);
        } else {
            EXPECT_EQ(pResult, nullptr);
        }
        // getLine consumes the line and its CR LF and nothing beyond: "A\r\nB\r\n" leaves "B\r\n".
        // Without a line everything stays unread.
        EXPECT_EQ(sp->unread(), tc.sLeftByGet);
    }
}

TEST(LineReading, RecordsOnlyFromLevelFour) {
    kvtest::LogCapture capture(3);
    // The tab would cause a record at level 4, as in the table above, so an empty capture shows
    // that level 3 holds it back.
    KovaSupport::KovaSmartPointer<PeekCountingConnection> sp = new PeekCountingConnection("A\tB");
    char buf[16];
    int nSize = sizeof buf;
    int nError = 0;
    EXPECT_FALSE(sp->peekLine(buf, nSize, nError));
    EXPECT_TRUE(capture.records().empty());
}

TEST(LineReading, NothingAvailablePeeksThreeTimes) {
    struct Case {
        const char* pszName;
        std::string sBytes;
        int nSize;
    };
    // Two ways to get no bytes: a buffer that was never written, and a buffer size of 1, where the
    // terminating zero takes the only place although "AB\r\n" is waiting. Both give up after three
    // peeks without an error.
    for (const Case& tc :
         std::vector<Case>{{"never written", "", 64}, {"empty window", "AB\r\n", 1}}) {
        SCOPED_TRACE(tc.pszName);
        kvtest::LogCapture capture(4);
        PeekCountingConnection c;
        if (!tc.sBytes.empty()) {
            c.put(const_cast<char*>(tc.sBytes.data()), static_cast<int>(tc.sBytes.size()));
        }
        std::vector<char> buf(static_cast<std::size_t>(tc.nSize));
        int nSize = tc.nSize;
        int nError = -1;
        EXPECT_FALSE(c.peekLine(buf.data(), nSize, nError));
        EXPECT_EQ(nSize, 0);
        EXPECT_EQ(nError, 0);
        EXPECT_EQ(c.m_nPeeks, 3);
        EXPECT_TRUE(capture.has(noPairRecord(0)));
    }
}

TEST(LineReading, GetLineEndsOnAnExhaustedBuffer) {
    PeekCountingConnection c;
    int nError = -1;
    char buf[64];
    EXPECT_EQ(c.getLine(buf, sizeof buf, nError), nullptr) << "nothing ever written";
    EXPECT_EQ(nError, 0);

    c.transfer(KovaString("x"));
    c.put(const_cast<char*>("AB\r\n"), 4);
    // Reading the typed string moves the read position to the start of the raw line.
    EXPECT_EQ(c.receiveString(), "x");
    c.m_nPeeks = 0;
    ASSERT_NE(c.getLine(buf, sizeof buf, nError), nullptr);
    EXPECT_STREQ(buf, "AB");
    EXPECT_EQ(c.getLine(buf, sizeof buf, nError), nullptr) << "read to its end";
    EXPECT_EQ(nError, 0);
    // Leaves room for one peek that finds the line and three empty ones before the second call
    // gives up.
    EXPECT_LE(c.m_nPeeks, 4);
}

TEST(LineReading, PeekErrorEndsBothWithTheCode) {
    kvtest::LogCapture capture(4);
    PeekCountingConnection c("AB\r\n");
    c.m_nPeekError = ECONNRESET;
    char buf[64];
    int nSize = sizeof buf;
    int nError = 0;
    EXPECT_FALSE(c.peekLine(buf, nSize, nError));
    EXPECT_EQ(nError, ECONNRESET);
    EXPECT_EQ(nSize, 0);
    EXPECT_EQ(c.m_nPeeks, 1) << "an error ends the peeking at once";
    EXPECT_TRUE(capture.has(noPairRecord(0)));
    // Cleared so that getLine has to report the code itself.
    nError = 0;
    EXPECT_EQ(c.getLine(buf, sizeof buf, nError), nullptr);
    EXPECT_EQ(nError, ECONNRESET);
    EXPECT_EQ(c.unread(), "AB\r\n");
}

TEST(LineReading, BufferWithoutRoomIsRefused) {
    PeekCountingConnection c("AB\r\n");
    char buf[4] = {'#', '#', '#', '#'};
    for (int nSize : {0, -5}) {
        SCOPED_TRACE(nSize);
        // peekLine overwrites its size argument, so it gets a copy and getLine below still sees
        // the original value.
        int n = nSize;
        int nError = 0;
        EXPECT_FALSE(c.peekLine(buf, n, nError));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(nError, EINVAL);
        nError = 0;
        EXPECT_EQ(c.getLine(buf, nSize, nError), nullptr);
        EXPECT_EQ(nError, EINVAL);
    }
    // The size is checked before any peek, so the connection isn't touched.
    EXPECT_EQ(c.m_nPeeks, 0);
    // The buffer holds no terminating zero, hence the explicit length.
    EXPECT_EQ(std::string(buf, 4), "####");
    EXPECT_EQ(c.unread(), "AB\r\n");
}

namespace {

// Delivers fewer bytes than a peek promised.
class ShortReadConnection : public PeekCountingConnection {
public:
    explicit ShortReadConnection(const std::string& sBytes) : PeekCountingConnection(sBytes) {}
    // Asks for one byte less than wanted, so a request for 4 bytes yields at most 3, and always
    // reports EIO. Peeks are unaffected: the line is found and only consuming it comes up short.
    long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override {
        long n = PeekCountingConnection::receive(bufPtr, toRead > 1 ? toRead - 1 : toRead, error,
                                                 bWaitForAll);
        *error = EIO;
        return n;
    }
};

} // namespace

TEST(LineReading, ShortConsumeThrowsFailedRead) {
    KovaSupport::KovaSmartPointer<ShortReadConnection> sp = new ShortReadConnection("AB\r\n");
    char buf[64];
    int nError = 0;
    try {
        sp->getLine(buf, sizeof buf, nError);
        FAIL() << "no exception";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        // The exception carries the code that receive stored.
        EXPECT_EQ(e.getCode(), EIO);
    }
}

TEST(LineReading, StreamLinesAndAClosedPeer) {
    kvtest::SocketPairConnection c;
    ASSERT_TRUE(c.valid());
    c.peerSend("HELLO\r\nWORLD\r\n");
    // The number 7 as four bytes, most significant first; the explicit length keeps the zero
    // bytes. They follow the lines directly, so a getLine that consumed too much would spoil
    // receiveInt below.
    c.peerSend(std::string("\x00\x00\x00\x07", 4));
    char buf[64];
    int nError = -1;
    ASSERT_NE(c.getLine(buf, sizeof buf, nError), nullptr);
    EXPECT_STREQ(buf, "HELLO");
    ASSERT_NE(c.getLine(buf, sizeof buf, nError), nullptr);
    EXPECT_STREQ(buf, "WORLD");
    EXPECT_EQ(c.receiveInt(), 7) << "typed reads continue after the lines";

    c.peerClose();
    c.m_nPeeks = 0;
    c.m_nPeekLimit = 30;
    // A closed peer counts as no line and not as an error: the result is null with code 0, after
    // the same three peeks as on an empty buffer.
    EXPECT_EQ(c.getLine(buf, sizeof buf, nError), nullptr);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(c.m_nPeeks, 3);
}
