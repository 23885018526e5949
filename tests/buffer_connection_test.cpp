// The in-memory buffer connection: growth, reads past the end, peeking, the constructor from
// received bytes, and writes the storage cannot take.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "KovaSmartPointer.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using kvtest::hex;

namespace {

// Shows the protected state next to what the accessors give.
class InspectedBuffer : public KovaBufferConnection {
public:
    InspectedBuffer() = default;
    InspectedBuffer(void* pData, int nSize, const KovaString& sName)
        : KovaBufferConnection(pData, nSize, sName) {}
    using KovaBufferConnection::transfer;

    int capacity() const { return m_nBufferSize; }
    int inIndex() const { return m_nInIndex; }
    bool clientSide() const { return m_bClientConnection; }
    bool connected() const { return m_bConnected; }
    // Peeks instead of reading, so the read position stays where it was. size() is -1 on a fresh
    // object and is raised to 0 here. As size() counts written bytes, including those already
    // read, the string is first made that long and then cut to what peekBytes() reports.
    std::string unread() {
        std::string s(static_cast<std::size_t>(size() > 0 ? size() : 0), '\0');
        int n = static_cast<int>(s.size());
        int nError = 0;
        peekBytes(&s[0], n, nError);
        s.resize(static_cast<std::size_t>(n));
        return s;
    }
    int m_nInitializeCalls = 0;

protected:
    // Counts calls, so a test can tell a first use from a renewed one after disconnect().
    void initialize() override { ++m_nInitializeCalls; }
};

// Builds n bytes that depend on the seed, so the parts of separate writes differ. Seed 1 starts
// with 1, 32, 63; as 31 is odd, the values repeat only after 256 bytes.
std::string pattern(std::size_t n, std::size_t nSeed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 31 + nSeed) & 0xff);
    }
    return s;
}

} // namespace

TEST(BufferConnection, FreshObjectIsEmpty) {
    InspectedBuffer c;
    // -1 means that nothing was ever written, as opposed to 0 after a zero-length write.
    EXPECT_EQ(c.size(), -1);
    EXPECT_EQ(c.buf(), nullptr);
    EXPECT_EQ(c.capacity(), 0);
    EXPECT_EQ(c.getRemoteName(), "");
    EXPECT_TRUE(c.clientSide());
    EXPECT_FALSE(c.connected());
    char buf[8];
    // Starting from -1 shows that the call itself stored the zero expected below.
    long nError = -1;
    EXPECT_EQ(c.receive(buf, 8, &nError, true), 0);
    EXPECT_EQ(nError, 0);
    int nSize = 8;
    int nPeekError = -1;
    EXPECT_FALSE(c.peekBytes(buf, nSize, nPeekError));
    EXPECT_EQ(nSize, 0);
    EXPECT_EQ(nPeekError, 0);
    // receive() reports an empty buffer as 0 bytes without an error, while get() insists on the
    // full count and throws. The code is 0 because no system error lies behind it.
    try {
        c.get(buf, 1);
        FAIL() << "no exception";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), 0);
    }
}

TEST(BufferConnection, FirstIntFillsTheFirstBlock) {
    InspectedBuffer c;
    c.transfer(7);
    EXPECT_EQ(c.size(), 4);
    // An int travels as four bytes, the most significant first.
    EXPECT_EQ(hex(c.buf(), 4), "00 00 00 07");
    EXPECT_EQ(c.capacity(), 8192);
    EXPECT_EQ(c.receiveInt(), 7);
}

// A write that does not fit enlarges the storage by its own length, rounded up to a multiple of
// 8192. After 8000 bytes only 192 are free, so 500 more add one block and give 16384. After 100
// bytes, 16384 more do not fit into the 8092 left, so two blocks are added to the first and give
// 24576.
TEST(BufferConnection, GrowsByTheWriteRoundedUpAndKeepsTheContents) {
    struct Case {
        const char* pszName;
        std::vector<long> writes;
        std::vector<int> capacities; // after each write
    };
    const std::vector<Case> cases = {
        {"exactly one block", {8192}, {8192}},
        {"one byte more", {8192, 1}, {8192, 16384}},
        {"first write of a block and a byte", {8193}, {16384}},
        {"increment from the write alone", {8000, 500}, {8192, 16384}},
        {"small writes fill the block", {1, 8191, 1}, {8192, 8192, 16384}},
        {"large write", {20000}, {24576}},
        {"zero-length first write", {0, 0, 3}, {0, 0, 8192}},
        {"large write into a partly used block", {100, 16384}, {8192, 24576}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.pszName);
        InspectedBuffer c;
        std::string sAll;
        for (std::size_t i = 0; i < tc.writes.size(); ++i) {
            // The index serves as the seed, so a part that growth lost or moved shows up in the
            // final comparison.
            std::string sPart = pattern(static_cast<std::size_t>(tc.writes[i]), i);
            long nError = -1;
            EXPECT_EQ(c.transfer(sPart.data(), tc.writes[i], &nError), tc.writes[i]);
            EXPECT_EQ(nError, 0);
            sAll += sPart;
            EXPECT_EQ(c.capacity(), tc.capacities[i]);
            EXPECT_EQ(c.capacity() % 8192, 0);
        }
        EXPECT_EQ(c.size(), static_cast<int>(sAll.size()));
        EXPECT_EQ(c.unread(), sAll);
    }
}

// A get() that asks for too much still copies the rest before it throws. With 4 of 10 bytes read,
// a request for 10 delivers "456789", and those six count as consumed, so the next receive() finds
// nothing.
TEST(BufferConnection, ReadPastTheEndConsumesWhatWasThere) {
    InspectedBuffer c;
    std::string sTen = "0123456789";
    c.put(&sTen[0], 10);
    char buf[16];
    EXPECT_EQ(c.get(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    try {
        c.get(buf, 10);
        FAIL() << "no exception";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaConnection::get: failed read");
        EXPECT_EQ(e.getCode(), 0);
    }
    EXPECT_EQ(std::string(buf, 6), "456789");
    long nError = -1;
    EXPECT_EQ(c.receive(buf, 4, &nError, true), 0);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(c.size(), 10) << "bytes are never discarded";
}

TEST(BufferConnection, PeekCopiesWhatIsThereWithoutConsuming) {
    InspectedBuffer c;
    c.put(const_cast<char*>("abcdefghij"), 10);
    char buf[100];
    // nSize carries the buffer's length in and the number of bytes copied out, so it has to be set
    // again before another peek.
    int nSize = 100;
    int nError = -1;
    EXPECT_TRUE(c.peekBytes(buf, nSize, nError));
    EXPECT_EQ(nSize, 10);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    nSize = 3;
    EXPECT_TRUE(c.peekBytes(buf, nSize, nError));
    EXPECT_EQ(nSize, 3);
    char all[10];
    EXPECT_EQ(c.get(all, 10), 10);
    nSize = 100;
    EXPECT_TRUE(c.peekBytes(buf, nSize, nError)) << "true also when nothing is left";
    EXPECT_EQ(nSize, 0);
}

TEST(BufferConnection, WritesAndReadsInterleave) {
    InspectedBuffer c;
    c.transfer(1);
    EXPECT_EQ(c.receiveInt(), 1);
    c.transfer(KovaString("ab"));
    c.transfer(2);
    EXPECT_EQ(c.receiveString(), "ab");
    c.transfer(static_cast<short>(3));
    EXPECT_EQ(c.receiveInt(), 2);
    EXPECT_EQ(c.receiveShort(), 3);
    // The read position never moves the write position: 4 for the first int, 4 + 2 for the
    // string's length and text, 4 for the second int and 2 for the short make 16.
    EXPECT_EQ(c.size(), 16);
    EXPECT_EQ(c.inIndex(), 16);
}

TEST(BufferConnection, ConstructedFromReceivedBytes) {
    // The first four bytes decode to 42; the one left over is too short for the receiveShort()
    // below.
    std::string sBytes = kvtest::unhex("00 00 00 2a 07");
    KovaSupport::KovaSmartPointer<InspectedBuffer> sp = new InspectedBuffer(&sBytes[0], 5, "peer");
    sBytes[3] = 0; // the object holds its own copy
    EXPECT_EQ(sp->size(), 5);
    EXPECT_EQ(sp->getRemoteName(), "peer");
    // An object built from received bytes is not the client side, unlike a default-constructed
    // one.
    EXPECT_FALSE(sp->clientSide());
    EXPECT_FALSE(sp->connected());
    EXPECT_EQ(sp->receiveInt(), 42);
    EXPECT_THROW(sp->receiveShort(), KovaException);

    KovaSupport::KovaSmartPointer<InspectedBuffer> spEmpty = new InspectedBuffer(&sBytes[0], 0, "");
    EXPECT_EQ(spEmpty->size(), 0);
    EXPECT_EQ(spEmpty->capacity(), 0);
}

// A length of -1 makes the copy in the constructor fail, yet the constructor does not throw. Size,
// storage and capacity are then those of a fresh object, and only the name is kept.
TEST(BufferConnection, ConstructorKeepsNoDataWhenTheCopyFails) {
    char cByte = 0;
    KovaSupport::KovaSmartPointer<InspectedBuffer> sp = new InspectedBuffer(&cByte, -1, "peer");
    EXPECT_EQ(sp->size(), -1);
    EXPECT_EQ(sp->buf(), nullptr);
    EXPECT_EQ(sp->capacity(), 0);
    EXPECT_EQ(sp->getRemoteName(), "peer");
    sp->transfer(5);
    EXPECT_EQ(sp->receiveInt(), 5) << "the object stays usable";
}

TEST(BufferConnection, ZeroLengthWriteOnAFreshObject) {
    InspectedBuffer c;
    long nError = -1;
    EXPECT_EQ(c.transfer("", 0, &nError), 0);
    EXPECT_EQ(nError, 0);
    // Even an empty write moves the size from -1 to 0, though no block is allocated for it.
    EXPECT_EQ(c.size(), 0);
    char buf[4];
    EXPECT_EQ(c.receive(buf, 4, &nError, true), 0);
    EXPECT_EQ(nError, 0);
    c.transfer(KovaString());
    // An empty string is sent as its four-byte length alone.
    EXPECT_EQ(hex(c.buf(), 4), "00 00 00 00");
}

// disconnect() clears the connected flag but keeps both the bytes and the read position, so the
// second int can still be read. That read connects again and causes the second initialize().
// Calling disconnect() twice makes no difference.
TEST(BufferConnection, DisconnectKeepsTheDataAndInitializesAgain) {
    InspectedBuffer c;
    c.transfer(11);
    c.transfer(12);
    EXPECT_EQ(c.m_nInitializeCalls, 1);
    EXPECT_EQ(c.receiveInt(), 11);
    c.disconnect();
    EXPECT_FALSE(c.connected());
    c.disconnect();
    EXPECT_EQ(c.receiveInt(), 12);
    EXPECT_TRUE(c.connected());
    EXPECT_EQ(c.m_nInitializeCalls, 2);
    EXPECT_EQ(c.size(), 8);
}

namespace {

// Pretends that the storage is almost as large as an int can count, to reach the refusal
// without allocating 2 GiB. The real storage stays one small block, so nothing may be read or
// written while the pretence lasts.
class NearlyFullBuffer : public InspectedBuffer {
public:
    // The transfer creates a real block, whose size and write position are saved before they are
    // overwritten. INT_MAX / 8192 * 8192 is 2147475456, the largest multiple of 8192 that fits an
    // int, and putting the write position there leaves no free byte.
    NearlyFullBuffer() {
        transfer(1);
        m_nSavedSize = m_nBufferSize;
        m_nSavedOut = m_nOutIndex;
        m_nBufferSize = INT_MAX / 8192 * 8192;
        m_nOutIndex = m_nBufferSize;
    }
    // Puts the true values back before the base class destructors run, so that these see the block
    // as it really is.
    ~NearlyFullBuffer() override {
        m_nBufferSize = m_nSavedSize;
        m_nOutIndex = m_nSavedOut;
    }
    int m_nSavedSize;
    int m_nSavedOut;
};

} // namespace

TEST(BufferConnection, WriteBeyondWhatAnIntCanCountIsRefused) {
    {
        InspectedBuffer c;
        c.transfer(9);
        long nError = 0;
        char cByte = 0;
        // The length must be refused before anything is copied, since the source is a single byte.
        // Cut down to an int, INT_MAX + 1 would turn negative.
        EXPECT_EQ(c.transfer(&cByte, static_cast<long>(INT_MAX) + 1, &nError), 0);
        EXPECT_EQ(nError, EOVERFLOW);
        EXPECT_EQ(c.transfer(&cByte, LONG_MAX, &nError), 0);
        EXPECT_EQ(nError, EOVERFLOW);
        EXPECT_EQ(c.size(), 4);
        EXPECT_EQ(c.capacity(), 8192);
        EXPECT_EQ(c.receiveInt(), 9);
    }
    {
        NearlyFullBuffer c;
        int nCapacity = c.capacity();
        int nSize = c.size();
        char cByte = 0;
        long nError = 0;
        // The length is valid this time, but one more block would take the capacity to 2147483648,
        // one above INT_MAX.
        EXPECT_EQ(c.transfer(&cByte, 1, &nError), 0);
        EXPECT_EQ(nError, EOVERFLOW);
        EXPECT_EQ(c.capacity(), nCapacity);
        EXPECT_EQ(c.size(), nSize);
        // The raw transfer() reports through nError; the typed one throws and carries the same
        // value as its code.
        try {
            c.transfer(5);
            FAIL() << "no exception";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getText(), "KovaConnection::put: transfer failed.");
            EXPECT_EQ(e.getCode(), EOVERFLOW);
        }
        EXPECT_EQ(c.size(), nSize);
    }
}

// A negative write fails with EINVAL before the object changes, so the size is still -1. A
// negative receive() is not an error and just yields no bytes.
TEST(BufferConnection, NegativeLengthIsRefused) {
    InspectedBuffer c;
    char cByte = 0;
    long nError = 0;
    EXPECT_EQ(c.transfer(&cByte, -1, &nError), 0);
    EXPECT_EQ(nError, EINVAL);
    EXPECT_EQ(c.size(), -1);
    EXPECT_EQ(c.receive(&cByte, -1, &nError, true), 0);
    EXPECT_EQ(nError, 0);
}

// Limits the address space so that growing by 256 MiB cannot succeed, then checks that the old
// block, its size and its contents survived.
TEST(BufferConnection, FailedGrowthChangesNothing) {
#ifdef KVNET_TEST_SANITIZED
    GTEST_SKIP() << "an address-space limit would break the sanitizer's own mappings";
#else
    // The source of the large write is readable zero pages, mapped before the limit is set.
    const long nLarge = 256L * 1024 * 1024;
    void* pSource = mmap(nullptr, static_cast<std::size_t>(nLarge), PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pSource, MAP_FAILED);
    InspectedBuffer c;
    c.transfer(7);

    long nPages = 0;
    FILE* pStatm = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(pStatm, nullptr);
    ASSERT_EQ(std::fscanf(pStatm, "%ld", &nPages), 1);
    std::fclose(pStatm);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    struct rlimit tight = old;
    // The first number in statm is the process size in pages. Adding 64 MiB to it leaves room for
    // ordinary allocations but not for the large write.
    tight.rlim_cur = static_cast<rlim_t>(nPages * sysconf(_SC_PAGESIZE) + 64L * 1024 * 1024);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);

    long nError = 0;
    long nWritten = c.transfer(static_cast<const char*>(pSource), nLarge, &nError);
    // Lifted before the checks, so that they and the tests that follow can allocate normally.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    munmap(pSource, static_cast<std::size_t>(nLarge));

    EXPECT_EQ(nWritten, 0);
    EXPECT_EQ(nError, ENOMEM);
    EXPECT_EQ(c.size(), 4);
    EXPECT_EQ(c.capacity(), 8192);
    EXPECT_EQ(c.receiveInt(), 7);
#endif
}
