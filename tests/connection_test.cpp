// Typed wire encoding, establishment, get/put and the service request of KovaConnection.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaSmartPointer.hpp"
#include "SocketPairConnection.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using kvtest::hex;
using kvtest::unhex;

namespace {

// A connection to which nothing was written reports a size of -1, not 0, as later tests check. The
// guard turns that into an empty string; without it the cast would make -1 an enormous length.
std::string written(const KovaBufferConnection& c) {
    return c.size() <= 0
               ? std::string()
               : std::string(static_cast<const char*>(c.buf()), static_cast<std::size_t>(c.size()));
}

// The bytes not read yet, left in place.
std::string unread(KovaBufferConnection& c) {
    // A negative size is clamped to zero before the cast. n goes into peekBytes as the room
    // available and comes back as the number of bytes delivered, so the string is cut to n
    // afterwards. Since the bytes stay in place, a test can call this between reads without
    // disturbing them.
    std::string s(static_cast<std::size_t>(c.size() > 0 ? c.size() : 0), '\0');
    int n = static_cast<int>(s.size());
    int nError = 0;
    c.peekBytes(&s[0], n, nError);
    s.resize(static_cast<std::size_t>(n));
    return s;
}

// The caller owns the returned object; the tests hand it straight to a KovaSmartPointer. They also
// pass temporaries that die at the end of that statement and read from the connection later, so
// this helper depends on the connection not pointing into sBytes afterwards. The const_cast is
// there only because the constructor takes a char*.
KovaBufferConnection* filled(const std::string& sBytes) {
    return new KovaBufferConnection(const_cast<char*>(sBytes.data()),
                                    static_cast<int>(sBytes.size()), "peer");
}

// Runs f and returns the KovaException it throws; fails the test when it throws none.
KovaException thrownBy(const std::function<void()>& f) {
    // Only KovaException is caught. Another exception type leaves this helper and is reported by
    // the test framework as a failure of the running test.
    try {
        f();
    } catch (const KovaException& e) {
        return e;
    }
    ADD_FAILURE() << "no KovaException";
    // ADD_FAILURE records the failure but does not stop the function, so something must still be
    // returned. The code -12345 matches none of the codes the tests expect, which makes the
    // comparisons that follow fail too.
    return KovaException("", -12345);
}

// One row of the encoding table: write produces a value, pszHex is the exact wire form, and
// readBack holds its own expectations, because what is read may differ from what was written. For
// example, -1L comes back as 4294967295.
struct WriteCase {
    const char* pszName;
    std::function<void(KovaConnection&)> write;
    const char* pszHex;
    std::function<void(KovaConnection&)> readBack;
};

} // namespace

// Integers travel with the high byte first. A long takes eight bytes, but only its low 32 bits are
// carried, in the first four, followed by four zero bytes: 0x123456789abcdef0 becomes 9a bc de f0
// 00 00 00 00 and reads back as 0x9abcdef0. A string is a four-byte length and then its bytes. A
// bool is sent as a short, so it is read back with receiveShort.
TEST(TypedEncoding, WritesExactBytesAndReadsThemBack) {
    const std::vector<WriteCase> cases = {
        {"int 258", [](KovaConnection& c) { c.transfer(258); }, "00 00 01 02",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveInt(), 258); }},
        {"int -1", [](KovaConnection& c) { c.transfer(-1); }, "ff ff ff ff",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveInt(), -1); }},
        {"int min", [](KovaConnection& c) { c.transfer(INT_MIN); }, "80 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveInt(), INT_MIN); }},
        {"short -2", [](KovaConnection& c) { c.transfer(static_cast<short>(-2)); }, "ff fe",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveShort(), -2); }},
        {"short 0x1234", [](KovaConnection& c) { c.transfer(static_cast<short>(0x1234)); }, "12 34",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveShort(), 0x1234); }},
        {"long 258", [](KovaConnection& c) { c.transfer(258L); }, "00 00 01 02 00 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveLong(), 258L); }},
        {"long -1", [](KovaConnection& c) { c.transfer(-1L); }, "ff ff ff ff 00 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveLong(), 4294967295L); }},
        {"long 2^32", [](KovaConnection& c) { c.transfer(4294967296L); }, "00 00 00 00 00 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveLong(), 0L); }},
        {"long high bits dropped", [](KovaConnection& c) { c.transfer(0x123456789abcdef0L); },
         "9a bc de f0 00 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveLong(), 0x9abcdef0L); }},
        {"bool true", [](KovaConnection& c) { c.transfer(true); }, "00 01",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveShort(), 1); }},
        {"bool false", [](KovaConnection& c) { c.transfer(false); }, "00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveShort(), 0); }},
        {"string abc", [](KovaConnection& c) { c.transfer(KovaString("abc")); },
         "00 00 00 03 61 62 63", [](KovaConnection& c) { EXPECT_EQ(c.receiveString(), "abc"); }},
        {"string literal is a string", [](KovaConnection& c) { c.transfer("abc"); },
         "00 00 00 03 61 62 63", [](KovaConnection& c) { EXPECT_EQ(c.receiveString(), "abc"); }},
        {"empty string", [](KovaConnection& c) { c.transfer(KovaString()); }, "00 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveString(), ""); }},
        {"string with a zero byte", [](KovaConnection& c) { c.transfer(KovaString("a\0b", 3)); },
         "00 00 00 03 61 00 62", [](KovaConnection& c) { EXPECT_EQ(c.receiveString(), "a"); }},
        {"acknowledgement", [](KovaConnection& c) { c.transferACK(); }, "00 01 00 00",
         [](KovaConnection& c) {
             EXPECT_EQ(c.receiveShort(), 1);
             EXPECT_EQ(c.receiveShort(), 0);
         }},
        {"error record", [](KovaConnection& c) { c.transferError(); }, "00 01 ff ff",
         [](KovaConnection& c) {
             EXPECT_EQ(c.receiveShort(), 1);
             EXPECT_EQ(c.receiveShort(), -1);
         }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        // Each row gets a new connection, so bytes a failing row leaves behind cannot shift the
        // reads of the next one.
        KovaBufferConnection c;
        tc.write(c);
        EXPECT_EQ(hex(written(c)), tc.pszHex);
        tc.readBack(c);
        EXPECT_EQ(unread(c), "") << "every byte of the value is consumed";
    }
}

// The stream carries neither type tags nor padding, so the reader has to ask for the same types in
// the same order as the writer. Here that is four bytes for the int, four of length plus two of
// text for the string, and two for the short.
TEST(TypedEncoding, ValuesFollowEachOtherWithoutSeparators) {
    KovaBufferConnection c;
    c.transfer(1);
    c.transfer(KovaString("xy"));
    c.transfer(static_cast<short>(2));
    EXPECT_EQ(hex(written(c)), "00 00 00 01 00 00 00 02 78 79 00 02");
    EXPECT_EQ(c.receiveInt(), 1);
    EXPECT_EQ(c.receiveString(), "xy");
    EXPECT_EQ(c.receiveShort(), 2);
}

// These inputs are built by hand so that they can hold bytes the writer does not produce, such as
// a long whose last four bytes are not zero. Reading 00 00 00 05 ff ff ff ff still gives 5. The
// error record read as one int gives 0x0001ffff, which shows that a mismatched read is not
// detected.
TEST(TypedEncoding, ReadsAcceptWhateverBytesArrive) {
    struct ReadCase {
        const char* pszName;
        const char* pszHex;
        std::function<void(KovaConnection&)> read;
    };
    const std::vector<ReadCase> cases = {
        {"long ignores its last four bytes", "00 00 00 05 ff ff ff ff",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveLong(), 5L); }},
        {"long is unsigned 32 bits", "80 00 00 00 00 00 00 00",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveLong(), 2147483648L); }},
        {"string ends at its first zero byte", "00 00 00 03 61 00 62",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveString(), "a"); }},
        {"empty string reads nothing more", "00 00 00 00 00 00 00 09",
         [](KovaConnection& c) {
             EXPECT_EQ(c.receiveString(), "");
             EXPECT_EQ(c.receiveInt(), 9);
         }},
        {"an error record is two shorts", "00 01 ff ff",
         [](KovaConnection& c) { EXPECT_EQ(c.receiveInt(), 0x0001ffff); }},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        KovaSupport::KovaSmartPointer<KovaBufferConnection> sp = filled(unhex(tc.pszHex));
        tc.read(*sp);
        EXPECT_EQ(unread(*sp), "");
    }
}

namespace {

// Records which virtual operations the composite ones reach.
class RecordingConnection : public KovaBufferConnection {
public:
    using KovaBufferConnection::transfer;
    // The call is logged before it is passed on, so an outer operation appears ahead of the ones
    // it triggers: transfer(true) logs "short 1" and then "put 2". The qualified base call avoids
    // recursion into this override, while the base's own call to put still dispatches back to this
    // class.
    void transfer(short nValue) override {
        m_calls.push_back("short " + std::to_string(nValue));
        KovaBufferConnection::transfer(nValue);
    }
    void transfer(int nValue) override {
        m_calls.push_back("int " + std::to_string(nValue));
        KovaBufferConnection::transfer(nValue);
    }
    int receiveInt() override {
        m_calls.push_back("receiveInt");
        return KovaBufferConnection::receiveInt();
    }
    void put(void* pBuffer, int nSize) override {
        m_calls.push_back("put " + std::to_string(nSize));
        KovaBufferConnection::put(pBuffer, nSize);
    }
    int get(void* pBuffer, int nSize) override {
        m_calls.push_back("get " + std::to_string(nSize));
        return KovaBufferConnection::get(pBuffer, nSize);
    }
    std::vector<std::string> m_calls;
};

} // namespace

// Subclasses that override a simple operation must see the traffic of the composite ones, so the
// exact call sequence is pinned. A string goes through transfer(int) for its length and then one
// put for its bytes; an empty string stops after the length. A long does not pass through
// transfer(int) but is a single put of 8.
TEST(TypedEncoding, CompositeOperationsGoThroughTheVirtualSimpleOnes) {
    struct Case {
        const char* pszName;
        std::function<void(RecordingConnection&)> op;
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"bool", [](RecordingConnection& c) { c.transfer(true); }, {"short 1", "put 2"}},
        {"ack",
         [](RecordingConnection& c) { c.transferACK(); },
         {"short 1", "put 2", "short 0", "put 2"}},
        {"error",
         [](RecordingConnection& c) { c.transferError(); },
         {"short 1", "put 2", "short -1", "put 2"}},
        {"string",
         [](RecordingConnection& c) { c.transfer(KovaString("ab")); },
         {"int 2", "put 4", "put 2"}},
        {"empty string",
         [](RecordingConnection& c) { c.transfer(KovaString()); },
         {"int 0", "put 4"}},
        {"long", [](RecordingConnection& c) { c.transfer(7L); }, {"put 8"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        RecordingConnection c;
        tc.op(c);
        EXPECT_EQ(c.m_calls, tc.calls);
    }

    RecordingConnection c;
    c.transfer(KovaString("ab"));
    c.transfer(5L);
    // Dropping the calls logged while writing leaves only the reads in the comparison. The
    // string's length arrives through the virtual receiveInt, and its text and the long come
    // directly through get.
    c.m_calls.clear();
    EXPECT_EQ(c.receiveString(), "ab");
    EXPECT_EQ(c.receiveLong(), 5L);
    EXPECT_EQ(c.m_calls, (std::vector<std::string>{"receiveInt", "get 4", "get 2", "get 8"}));
}

namespace {

// Counts establishments and initialisations; can be told to fail establishing.
class EstablishingConnection : public KovaBufferConnection {
public:
    using KovaBufferConnection::transfer;
    int m_nEstablishCalls = 0;
    int m_nInitializeCalls = 0;
    // Settings for a refused establishment. A non-zero code or a non-empty message is enough on
    // its own, so a test can try code 0 with a text as well as a code without a text. m_bThrow is
    // checked first and overrides both.
    int m_nFailCode = 0;
    KovaString m_sFailMessage;
    bool m_bThrow = false;
    bool connected() const { return m_bConnected; }

protected:
    int establishImpl(KovaString& sExceptionMessage) override {
        ++m_nEstablishCalls;
        if (m_bThrow) {
            throw KovaException("KovaTestConnection::establishImpl: refused", 111);
        }
        if (m_nFailCode != 0 || !m_sFailMessage.empty()) {
            sExceptionMessage = m_sFailMessage;
            return m_nFailCode;
        }
        // With no failure configured, the real buffer implementation decides, so the connected
        // state seen by the tests is the one the base class keeps.
        return KovaBufferConnection::establishImpl(sExceptionMessage);
    }
    void initialize() override { ++m_nInitializeCalls; }
};

} // namespace

// The test calls four typed operations before checking for at least five establishment requests.
// The bound holds because composite operations run through simple ones that ask again; sending the
// string, for instance, also sends an int. Initialisation, by contrast, must happen just once per
// connection.
TEST(Establishment, FirstTypedOperationEstablishesAndInitializesOnce) {
    EstablishingConnection c;
    EXPECT_FALSE(c.connected());
    c.transfer(1);
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.m_nInitializeCalls, 1);
    c.transfer(KovaString("abc"));
    c.transferACK();
    EXPECT_EQ(c.receiveInt(), 1);
    EXPECT_EQ(c.m_nInitializeCalls, 1);
    // Every typed operation asks the transport again; it answers at once when connected.
    EXPECT_GE(c.m_nEstablishCalls, 5);

    // Disconnecting clears the connected state but keeps the buffered bytes, so "abc" can still be
    // read. That read establishes the connection again, which is why the initialisation count
    // moves from 1 to 2.
    c.disconnect();
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.receiveString(), "abc");
    EXPECT_EQ(c.m_nInitializeCalls, 2);
}

// put and get move bytes without asking for a connection. The connection handshake can therefore
// use raw transfers itself without starting another establishment.
TEST(Establishment, RawOperationsDoNotEstablish) {
    EstablishingConnection c;
    char cByte = 'x';
    c.put(&cByte, 1);
    EXPECT_EQ(c.get(&cByte, 1), 1);
    EXPECT_EQ(c.m_nEstablishCalls, 0);
    EXPECT_FALSE(c.connected());
}

TEST(Establishment, SetRawFalseInitializesEveryTime) {
    EstablishingConnection c;
    c.setRaw(true);
    EXPECT_EQ(c.m_nInitializeCalls, 0);
    // The second call does not change the flag, yet it initialises again: the count follows the
    // calls with false, not the transitions. None of this asks for establishment.
    c.setRaw(false);
    c.setRaw(false);
    EXPECT_EQ(c.m_nInitializeCalls, 2);
    EXPECT_EQ(c.m_nEstablishCalls, 0);
}

TEST(Establishment, FailureCarriesTheTransportsTextAndCode) {
    struct Case {
        int nCode;
        const char* pszMessage;
    };
    // Success means code 0 together with an empty message, so the rows cover each half alone, both
    // together, and a negative code. The pair {0, "only a message"} must throw with code 0, which
    // means a caller cannot take a zero code in an exception as success.
    const std::vector<Case> cases = {{5, "x"}, {0, "only a message"}, {7, ""}, {-1, "negative"}};
    const std::vector<std::function<void(KovaConnection&)>> ops = {
        [](KovaConnection& c) { c.transfer(1); },
        [](KovaConnection& c) { c.transfer(static_cast<short>(1)); },
        [](KovaConnection& c) { c.transfer(1L); },
        [](KovaConnection& c) { c.transfer(true); },
        [](KovaConnection& c) { c.transfer(KovaString("s")); },
        [](KovaConnection& c) { c.transferACK(); },
        [](KovaConnection& c) { c.transferError(); },
        [](KovaConnection& c) { c.receiveInt(); },
        [](KovaConnection& c) { c.receiveShort(); },
        [](KovaConnection& c) { c.receiveLong(); },
        [](KovaConnection& c) { c.receiveString(); },
        [](KovaConnection& c) { c.establish(); },
    };
    for (const auto& tc : cases) {
        for (std::size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE(std::string(tc.pszMessage) + ", operation " + std::to_string(i));
            // A new object for every pairing of failure and operation keeps the checks
            // independent: a size of -1 then proves that this one operation wrote nothing before
            // it failed.
            EstablishingConnection c;
            c.m_nFailCode = tc.nCode;
            c.m_sFailMessage = tc.pszMessage;
            KovaException e = thrownBy([&] { ops[i](c); });
            EXPECT_EQ(e.getText(), tc.pszMessage);
            EXPECT_EQ(e.getCode(), tc.nCode);
            EXPECT_EQ(c.size(), -1) << "nothing is written";
            EXPECT_EQ(c.m_nInitializeCalls, 0);
        }
    }
}

// When the transport throws instead of returning a code, the exception must reach the caller with
// its own text and code, not rewrapped, and still before anything is written.
TEST(Establishment, ExceptionFromTheTransportPassesUnchanged) {
    EstablishingConnection c;
    c.m_bThrow = true;
    KovaException e = thrownBy([&] { c.transfer(KovaString("abc")); });
    EXPECT_EQ(e.getText(), "KovaTestConnection::establishImpl: refused");
    EXPECT_EQ(e.getCode(), 111);
    EXPECT_EQ(c.size(), -1);
}

namespace {

// A transport whose raw operations do what the test tells them.
class ScriptedConnection : public KovaConnection {
public:
    using KovaConnection::transfer;
    // The marker for a full count is -2 because -1 and 0 are results the tests need to script as
    // real outcomes. The receive result below uses the same marker.
    long m_nTransferResult = -2; // -2: the full count
    long m_nTransferError = 0;
    long m_nReceiveResult = -2;
    long m_nReceiveError = 0;
    // The size of each receive request in call order. Tests use it to prove that the transport was
    // not reached, or to see how a long read was divided.
    std::vector<long> m_receiveRequests;

    void disconnect() override {}
    long transfer(const char*, long bufLen, long* error) override {
        *error = m_nTransferError;
        return m_nTransferResult == -2 ? bufLen : m_nTransferResult;
    }
    long receive(char* bufPtr, long toRead, long* error, bool) override {
        m_receiveRequests.push_back(toRead);
        *error = m_nReceiveError;
        // A scripted result of -1 skips the loop, leaving the caller's buffer untouched as a
        // failed read would. Positive results must not exceed toRead, since that many bytes are
        // written into the caller's buffer.
        long n = m_nReceiveResult == -2 ? toRead : m_nReceiveResult;
        for (long i = 0; i < n; ++i) {
            bufPtr[i] = 0;
        }
        return n;
    }
    bool peekBytes(void*, int& nSize, int& nErrorCode) override {
        nSize = 0;
        nErrorCode = 0;
        return false;
    }

protected:
    // Returning 0 and leaving the message alone counts as success, so typed operations go straight
    // on to the scripted raw operations.
    int establishImpl(KovaString&) override { return 0; }
};

} // namespace

TEST(GetPut, ShortReadThrowsWithTheTransportsCode) {
    struct Case {
        long nResult;
        long nError;
    };
    // Any count other than the four bytes requested is a failure, even when the transport reports
    // error 0, as in {3, 0}. The exception then carries 0, so the throw itself is the signal, not
    // its code. receiveInt repeats the check because it reads through get.
    for (const Case& tc : std::vector<Case>{{2, 104}, {-1, 107}, {0, 0}, {3, 0}}) {
        SCOPED_TRACE(tc.nResult);
        ScriptedConnection c;
        c.m_nReceiveResult = tc.nResult;
        c.m_nReceiveError = tc.nError;
        char buf[4];
        KovaException e = thrownBy([&] { c.get(buf, 4); });
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), tc.nError);
        e = thrownBy([&] { c.receiveInt(); });
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), tc.nError);
    }
}

// The counterpart of the short read: for get the count alone decides, and an error value left
// beside a complete read is ignored.
TEST(GetPut, FullReadReturnsTheCountWhateverTheErrorSays) {
    ScriptedConnection c;
    c.m_nReceiveError = 4;
    char buf[4];
    EXPECT_EQ(c.get(buf, 4), 4);
}

TEST(GetPut, PutFailsOnTheErrorCodeNotOnTheCount) {
    ScriptedConnection c;
    c.m_nTransferError = 32;
    KovaException e = thrownBy([&] { c.transfer(1); });
    EXPECT_EQ(e.getText(), "KovaConnection::put: transfer failed.");
    EXPECT_EQ(e.getCode(), 32);

    // put judges by the error value only. One byte reported out of four, or even -1, passes as
    // long as the error is 0. These two calls have no expectation around them because an exception
    // escaping from either would fail the test.
    c.m_nTransferError = 0;
    c.m_nTransferResult = 1; // a short count alone is not a failure
    c.transfer(1);
    c.m_nTransferResult = -1;
    c.transfer(KovaString("abc"));
}

// The scripted transport reports error 0 here, so EINVAL can only come from the check inside get
// and put. For get, the empty request list also proves that the transport was not called.
TEST(GetPut, NegativeCountsAreRefusedBeforeTheTransport) {
    ScriptedConnection c;
    char buf[4];
    KovaException e = thrownBy([&] { c.get(buf, -1); });
    EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
    EXPECT_EQ(e.getCode(), EINVAL);
    EXPECT_TRUE(c.m_receiveRequests.empty());
    e = thrownBy([&] { c.put(buf, -4); });
    EXPECT_EQ(e.getText(), "KovaConnection::put: transfer failed.");
    EXPECT_EQ(e.getCode(), EINVAL);
}

// The length is a signed int, so ff ff ff fe is -2 and 80 00 00 00 is the smallest int. The four
// length bytes are consumed and the following "abcd" stays unread. EBADMSG sets this case apart
// from a transport failure, although the text is the same.
TEST(ReceiveString, NegativeLengthIsAFailedReadThatConsumesNothingMore) {
    for (const char* pszLength : {"ff ff ff fe", "80 00 00 00", "ff ff ff ff"}) {
        SCOPED_TRACE(pszLength);
        KovaSupport::KovaSmartPointer<KovaBufferConnection> sp =
            filled(unhex(std::string(pszLength) + " 61 62 63 64"));
        KovaException e = thrownBy([&] { sp->receiveString(); });
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), EBADMSG);
        EXPECT_EQ(unread(*sp), "abcd");
    }
}

TEST(ReceiveString, MemoryFollowsTheBytesThatArriveNotTheAnnouncedLength) {
    // Announces 2 GiB - 1 and sends ten bytes.
    KovaSupport::KovaSmartPointer<KovaBufferConnection> sp =
        filled(unhex("7f ff ff ff") + "0123456789");
    KovaException e = thrownBy([&] { sp->receiveString(); });
    EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
    EXPECT_EQ(e.getCode(), 0);

    // No single read asks the transport for (and so allocates) more than a modest chunk. The
    // length prefix 0x7fffffff arrives first, then zero bytes, then the peer goes away.
    struct LengthFirst : ScriptedConnection {
        // The number of requests recorded so far selects the stage. The first call delivers the
        // length, the second and third fall through to the base, which fills the chunk with zeros
        // and records the request, and the fourth finds three entries and fails. Each path has to
        // record its request or the stages would not advance.
        long receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) override {
            if (m_receiveRequests.empty()) {
                m_receiveRequests.push_back(toRead);
                unsigned char length[4] = {0x7f, 0xff, 0xff, 0xff};
                for (long i = 0; i < toRead && i < 4; ++i) {
                    bufPtr[i] = static_cast<char>(length[i]);
                }
                *error = 0;
                return toRead;
            }
            if (m_receiveRequests.size() == 3) {
                m_receiveRequests.push_back(toRead);
                *error = ECONNRESET; // the peer gives up after two chunks
                return -1;
            }
            return ScriptedConnection::receive(bufPtr, toRead, error, bWaitForAll);
        }
    } limited;
    e = thrownBy([&] { limited.receiveString(); });
    EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
    EXPECT_EQ(e.getCode(), ECONNRESET);
    // This check must be fatal, because the code after it indexes the list. The four entries are
    // the length read, two full chunks and the failing one; each request after the first must lie
    // between 1 byte and 1 MiB.
    ASSERT_EQ(limited.m_receiveRequests.size(), 4u);
    EXPECT_EQ(limited.m_receiveRequests[0], 4);
    for (std::size_t i = 1; i < limited.m_receiveRequests.size(); ++i) {
        EXPECT_LE(limited.m_receiveRequests[i], 1024 * 1024);
        EXPECT_GT(limited.m_receiveRequests[i], 0);
    }
}

TEST(ReceiveString, LongStringsSpanningManyReadsComeBackWhole) {
    KovaString sValue;
    for (int i = 0; i < 300000; ++i) {
        sValue += static_cast<char>('a' + i % 26);
    }
    KovaBufferConnection c;
    c.transfer(sValue);
    // The int behind the string acts as a marker. If receiveString took one byte too few or too
    // many, the next receiveInt would not return 77.
    c.transfer(77);
    EXPECT_EQ(c.receiveString(), sValue);
    EXPECT_EQ(c.receiveInt(), 77);

    // A zero byte far into the value cuts it there, but the whole value is consumed.
    KovaString sCut = sValue;
    // The string is still sent with its full length of 300000. The result stops at 200000
    // characters, but the remaining bytes must be read off as well, or the following int would be
    // taken from the letters instead of giving 78.
    sCut[200000] = '\0';
    c.transfer(sCut);
    c.transfer(78);
    EXPECT_EQ(c.receiveString(), sValue.substr(0, 200000));
    EXPECT_EQ(c.receiveInt(), 78);
}

TEST(TransferString, LongerThanTheLengthFieldIsRefusedBeforeAnyByte) {
#ifdef KVNET_TEST_SANITIZED
    GTEST_SKIP() << "needs a 2 GiB string, too much under a sanitizer";
#else
    // The string alone takes 2 GiB, so the test is skipped when less than 6 GiB is free. With
    // 4096-byte pages that is fewer than 1572864 pages. If the system cannot tell, sysconf gives
    // -1 and the test runs anyway.
    long nPages = sysconf(_SC_AVPHYS_PAGES);
    if (nPages > 0 && nPages * sysconf(_SC_PAGESIZE) < 6L * 1024 * 1024 * 1024) {
        GTEST_SKIP() << "needs 6 GiB of free memory";
    }
    // The cast comes before the addition because INT_MAX + 1 would overflow as an int. The result,
    // 2147483648, is the first length that does not fit the signed four-byte field.
    KovaString sHuge(static_cast<std::size_t>(INT_MAX) + 1, 'x');
    RecordingConnection c;
    KovaException e = thrownBy([&] { c.transfer(sHuge); });
    EXPECT_EQ(e.getText(), "KovaConnection::put: transfer failed.");
    EXPECT_EQ(e.getCode(), EMSGSIZE);
    // An empty call list shows that not even the length was sent. A length without its text would
    // leave the reader out of step with the stream.
    EXPECT_TRUE(c.m_calls.empty());
    EXPECT_EQ(c.size(), -1);
#endif
}

// The request is the service name followed by 0d 0a, and the answer is a single byte, of which
// only '+' is accepted. A refusal must leave the connection unconnected and uninitialised, with
// the value that triggered it unsent.
TEST(ServiceRequest, SendsTheNameAndAcceptsOnlyPlus) {
    struct Case {
        const char* pszName;
        KovaString sService;
        std::string sAnswer; // empty: the peer closes without answering
        bool bAccepted;
        const char* pszSent;
    };
    const std::vector<Case> cases = {
        {"accepted", "svc", "+", true, "73 76 63 0d 0a"},
        {"refused with minus", "svc", "-", false, "73 76 63 0d 0a"},
        {"refused with another byte", "svc", "\x2a", false, "73 76 63 0d 0a"},
        {"no answer", "svc", "", false, "73 76 63 0d 0a"},
        {"name ends at a zero byte", KovaString("ab\0cd", 5), "+", true, "61 62 0d 0a"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        kvtest::SocketPairConnection c;
        ASSERT_TRUE(c.valid());
        c.setServiceName(tc.sService);
        // The getter returns the whole name, including what follows a zero byte. The cut happens
        // only when the request is sent, so "ab\0cd" goes out as 61 62 0d 0a.
        EXPECT_EQ(c.getServiceName(), tc.sService);
        // The peer is driven from the same thread, so its answer, or its closing, has to be in
        // place before the operation runs. Otherwise the operation would wait for a reply that
        // nobody is left to send.
        if (tc.sAnswer.empty()) {
            c.peerClose();
        } else {
            c.peerSend(tc.sAnswer);
        }
        if (tc.bAccepted) {
            c.transfer(1);
            EXPECT_EQ(hex(c.peerReceived()), std::string(tc.pszSent) + " 00 00 00 01");
            EXPECT_TRUE(c.connected());
            EXPECT_EQ(c.m_nInitializeCalls, 1);
            // Connected now: no second request.
            c.transfer(2);
            // peerReceived hands out only what has arrived since its previous call, so a repeated
            // request would show up in front of the int here.
            EXPECT_EQ(hex(c.peerReceived()), "00 00 00 02");
        } else {
            KovaException e = thrownBy([&] { c.transfer(1); });
            EXPECT_EQ(e.getText(),
                      "KovaConnection::connectToService: connection to remote service failed.");
            EXPECT_EQ(e.getCode(), 0);
            EXPECT_FALSE(c.connected());
            EXPECT_EQ(c.m_nInitializeCalls, 0);
            // After the peer has closed, its side can no longer be read, so the row without an
            // answer checks only the exception and the connection state.
            if (!tc.sAnswer.empty()) {
                EXPECT_EQ(hex(c.peerReceived()), tc.pszSent) << "the int was not sent";
            }
        }
    }
}

TEST(ServiceRequest, EmptyNameMeansNoRequest) {
    kvtest::SocketPairConnection c;
    ASSERT_TRUE(c.valid());
    // The '+' is queued as a probe. Had a request been made, the byte would have been consumed as
    // its answer; finding it with get at the end shows that no reply was awaited either.
    c.peerSend("+");
    c.connectToService();
    EXPECT_EQ(c.m_nTransfers, 0);
    c.transfer(static_cast<short>(3));
    EXPECT_EQ(hex(c.peerReceived()), "00 03");
    char cByte = 0;
    EXPECT_EQ(c.get(&cByte, 1), 1) << "the peer's byte is still unread";
    EXPECT_EQ(cByte, '+');
}

// A valid '+' is already waiting, so the failure can only come from the send. The byte must still
// be there afterwards, because reading it would pair an answer with a request that never went out.
TEST(ServiceRequest, UnsentRequestFails) {
    kvtest::SocketPairConnection c;
    ASSERT_TRUE(c.valid());
    c.setServiceName("svc");
    c.m_bFailSend = true;
    c.peerSend("+");
    KovaException e = thrownBy([&] { c.connectToService(); });
    EXPECT_EQ(e.getText(),
              "KovaConnection::connectToService: connection to remote service failed.");
    EXPECT_EQ(e.getCode(), 0);
    c.m_bFailSend = false;
    char cByte = 0;
    EXPECT_EQ(c.get(&cByte, 1), 1) << "no answer was read for a request that was not sent";
}

TEST(ServiceRequest, RefusedConnectionTriesAgainOnTheNextOperation) {
    kvtest::SocketPairConnection c;
    ASSERT_TRUE(c.valid());
    c.setServiceName("svc");
    // Both answers are queued in advance, one for each attempt. The first transfer reads '-' and
    // throws, leaving the connection unconnected, so the second sends the request again and reads
    // '+'. The peer therefore sees two requests but only one int.
    c.peerSend("-+");
    EXPECT_THROW(c.transfer(1), KovaException);
    c.transfer(1);
    EXPECT_EQ(hex(c.peerReceived()), "73 76 63 0d 0a 73 76 63 0d 0a 00 00 00 01");
}

namespace {

// The base alone, with its protected fields in view.
struct BareConnection : KovaConnection {
    using KovaConnection::KovaConnection;
    void disconnect() override {}
    long transfer(const char*, long, long* error) override {
        *error = 0;
        return 0;
    }
    long receive(char*, long, long* error, bool) override {
        *error = 0;
        return 0;
    }
    bool peekBytes(void*, int& nSize, int& nErrorCode) override {
        nSize = 0;
        nErrorCode = 0;
        return false;
    }
    int establishImpl(KovaString&) override { return 0; }
    // The base keeps these flags protected, and these accessors let the test compare them with the
    // constructor arguments.
    bool connected() const { return m_bConnected; }
    bool clientSide() const { return m_bClientConnection; }
    bool raw() const { return m_bRaw; }
};

} // namespace

TEST(ConnectionFields, ConstructorsAndAccessors) {
    struct Case {
        // Each row stores a factory because the constructor overload is what is being tested. With
        // one bool the argument is the client flag and raw stays false; with two, the order is
        // client and then raw. The test's smart pointer takes ownership of the result.
        std::function<BareConnection*()> make;
        bool bClient;
        bool bRaw;
        const char* pszRemote;
    };
    const std::vector<Case> cases = {
        {[] { return new BareConnection(); }, false, false, ""},
        {[] { return new BareConnection(true, "host1"); }, true, false, "host1"},
        {[] { return new BareConnection(true, true, "host2"); }, true, true, "host2"},
        {[] { return new BareConnection(false, true, "host3"); }, false, true, "host3"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszRemote);
        KovaSupport::KovaSmartPointer<BareConnection> sp = tc.make();
        BareConnection& c = *sp;
        EXPECT_EQ(c.clientSide(), tc.bClient);
        EXPECT_EQ(c.raw(), tc.bRaw);
        EXPECT_EQ(c.getRemoteName(), tc.pszRemote);
        EXPECT_FALSE(c.connected());
        EXPECT_FALSE(c.getLocalAccess());
        EXPECT_EQ(c.getServiceName(), "");
        EXPECT_EQ(c.getServerName(), "");
        EXPECT_EQ(c.getPortName(), "");
        EXPECT_EQ(c.getAccessRights(), 1u);
        c.setLocalAccess(true);
        EXPECT_TRUE(c.getLocalAccess());
        // Flipping the flag covers both directions across the rows, so a setter that could only
        // switch raw mode on would fail for the rows that start with it set.
        c.setRaw(!tc.bRaw);
        EXPECT_EQ(c.raw(), !tc.bRaw);
    }
}
