// Fuzz target: message assembly, the sink's verdict on the bytes a stream connection has
// gathered. The first byte says whether the stream has ended, the next two set the largest
// message (8 bytes more than their value), the rest is the stream. The verdict is checked
// against the message forms worked out here from the wire format, for the whole input and for
// each of its beginnings while the stream is open.
#include "fuzz_check.hpp"
#include "sink/Assembly.hpp"

#include <cstdint>
#include <cstring>

using namespace KovaNet::detail;

namespace {

uint32_t bigEndian(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

struct Expected {
    Verdict eVerdict;
    std::size_t nSize; // taken when complete
    bool bProbe;
};

// Plain: 8-byte head whose second word is zero, content to the end of the stream. Framed
// (0xA): the word's low 28 bits are the content's length. Kept (0xB): 12 more head bytes.
Expected expected(const uint8_t* p, std::size_t n, bool bEnded, std::size_t nMax) {
    if (n < 8) {
        if (!bEnded) {
            return {Verdict::Incomplete, 0, false};
        }
        return {n == 0 ? Verdict::Empty : Verdict::Malformed, 0, false};
    }
    uint32_t nWord = bigEndian(p + 4);
    if (nWord == 0) {
        if (n > nMax) {
            return {Verdict::OverSize, 0, false};
        }
        return {bEnded ? Verdict::Complete : Verdict::Incomplete, n, false};
    }
    uint32_t nForm = nWord >> 28;
    if (nForm != 0xA && nForm != 0xB) {
        return {Verdict::Malformed, 0, false};
    }
    std::size_t nNeed = (nForm == 0xB ? 20 : 8) + (nWord & 0x0FFFFFFFu);
    if (nNeed > nMax) {
        return {Verdict::OverSize, 0, false};
    }
    if (n >= nNeed) {
        bool bProbe = nForm == 0xA && bigEndian(p) == 0xFFFFFFFFu && nNeed == 16 &&
                      std::memcmp(p + 8, "kvnet-id", 8) == 0;
        return {Verdict::Complete, nNeed, bProbe};
    }
    return {bEnded ? Verdict::Malformed : Verdict::Incomplete, 0, false};
}

void check(const uint8_t* p, std::size_t n, bool bEnded, std::size_t nMax) {
    Assembly a = assembleMessage(p, n, bEnded, nMax);
    Expected e = expected(p, n, bEnded, nMax);
    KVFUZZ_CHECK(a.eVerdict == e.eVerdict);
    KVFUZZ_CHECK(a.bProbe == e.bProbe);
    KVFUZZ_CHECK(a.bHasHandle == (n >= 8));
    if (a.bHasHandle) {
        KVFUZZ_CHECK(a.nHandle == bigEndian(p));
    }
    if (a.eVerdict == Verdict::Complete) {
        KVFUZZ_CHECK(a.nSize == e.nSize);
        KVFUZZ_CHECK(a.nSize <= n && a.nSize <= nMax);
        KVFUZZ_CHECK(a.nHeadSize <= a.nSize);
        if (a.eForm == MessageForm::Kept) {
            KVFUZZ_CHECK(a.nHeadSize == 20);
            KVFUZZ_CHECK(a.nSender == ((uint64_t(bigEndian(p + 8)) << 32) | bigEndian(p + 12)));
            KVFUZZ_CHECK(a.nSequence == bigEndian(p + 16));
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 3) {
        return 0;
    }
    bool bEnded = (pData[0] & 1) != 0;
    std::size_t nMax = 8 + ((std::size_t(pData[1]) << 8) | pData[2]);
    const uint8_t* pStream = pData + 3;
    std::size_t nStream = nSize - 3;
    check(pStream, nStream, bEnded, nMax);
    // Bytes arriving one at a time on an open stream: nothing is complete before its size, a
    // framed message is complete from exactly its size on, and a plain one never.
    bool bWasComplete = false;
    for (std::size_t n = 0; n <= nStream; ++n) {
        check(pStream, n, false, nMax);
        Assembly a = assembleMessage(pStream, n, false, nMax);
        KVFUZZ_CHECK(a.eVerdict != Verdict::Empty);
        KVFUZZ_CHECK(a.eForm != MessageForm::Plain || a.eVerdict != Verdict::Complete);
        if (a.eVerdict == Verdict::Complete) {
            KVFUZZ_CHECK(bWasComplete || a.nSize == n);
            bWasComplete = true;
        }
    }
    return 0;
}
