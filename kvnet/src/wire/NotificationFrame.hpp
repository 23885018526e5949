// The notification message's head and the sink's answer record, shared by the notifier and the
// sink. A plain message is the handle as a typed long (its last four bytes zero), then the
// content to the end of the connection or datagram. A framed message carries a form mark and
// the content's length in those last four bytes, so a sink can tell where it ends and answer it.
//
//   head (8 bytes):  handle u32 | form u4 | content length u28        (big-endian)
//     form 0x0  plain: the whole word is zero
//     form 0xA  framed: the content follows at once
//     form 0xB  framed and kept: sender id u64 | sequence u32, then the content
//   answer (8 bytes): 0xAC | status u8 | 0x0000 | sequence u32 (0 for form 0xA)
//
// The greeting: a new kept connection starts with a probe, a form-0xA message to handle
// kProbeHandle with the content kProbeContent. A sink of release 2.0.0 answers it "unknown
// handle"; this library's sink answers it, and only it, with the identified answer
//   0xAC | 0x00 | 0x0008 (bytes that follow the record) | 0x00000000 | instance id u64
// whose nonzero third and fourth bytes an answer record never has.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace KovaNet {
namespace detail {
namespace frame {

constexpr size_t kHeadSize = 8;
constexpr size_t kKeptFieldsSize = 12;
constexpr size_t kAnswerSize = 8;
constexpr uint32_t kFormPlain = 0x0;
constexpr uint32_t kFormFramed = 0xA;
constexpr uint32_t kFormKept = 0xB;
constexpr uint8_t kAnswerMark = 0xAC;
// The largest content the framed form can carry: 256 MiB - 1. Larger contents go plain.
constexpr uint32_t kMaxFramedContent = 0x0FFFFFFF;

// The probe's handle, which a registry's getNewId never reaches in practice, and its content.
constexpr uint32_t kProbeHandle = 0xFFFFFFFFu;
constexpr char kProbeContent[] = "kvnet-id";
constexpr size_t kProbeContentSize = sizeof kProbeContent - 1;
constexpr size_t kIdentifiedAnswerSize = 16;
constexpr uint8_t kIdentifiedExtra = 8;

// What the sink answers for one framed message.
enum class Status : uint8_t {
    Delivered = 0,      // the callback ran and returned
    CallbackFailed = 1, // the callback threw
    UnknownHandle = 2,  // nothing is registered under the handle
    NotPermitted = 3,   // the peer may not notify this sink
    OverSize = 4,       // larger than the sink's largest message
    Malformed = 5,      // a head that does not parse
    SinkClosing = 6,    // the sink ended before it dispatched the message
    Duplicate = 7,      // already delivered under this sender id and sequence
};
constexpr uint8_t kStatusCount = 8;

// Big-endian words as one store or load each.
inline void putU32(uint8_t* p, uint32_t v) {
    const uint32_t nWire = htonl(v);
    std::memcpy(p, &nWire, sizeof nWire);
}

inline uint32_t getU32(const uint8_t* p) {
    uint32_t nWire;
    std::memcpy(&nWire, p, sizeof nWire);
    return ntohl(nWire);
}

inline void putU64(uint8_t* p, uint64_t v) {
    putU32(p, static_cast<uint32_t>(v >> 32));
    putU32(p + 4, static_cast<uint32_t>(v));
}

inline uint64_t getU64(const uint8_t* p) {
    return (uint64_t(getU32(p)) << 32) | getU32(p + 4);
}

// The head's second word for a form and content length (nLength <= kMaxFramedContent).
inline uint32_t formWord(uint32_t nForm, uint32_t nLength) {
    return (nForm << 28) | (nLength & kMaxFramedContent);
}

inline uint32_t formOf(uint32_t nWord) {
    return nWord >> 28;
}
inline uint32_t lengthOf(uint32_t nWord) {
    return nWord & kMaxFramedContent;
}

// Writes a framed head (form kFormFramed or kFormKept) into p; returns the bytes written (8 or
// 20). The kept fields are written only for kFormKept.
inline size_t encodeHead(uint8_t* p, uint32_t nHandle, uint32_t nForm, uint32_t nLength,
                         uint64_t nSenderId = 0, uint32_t nSequence = 0) {
    putU32(p, nHandle);
    putU32(p + 4, formWord(nForm, nLength));
    if (nForm != kFormKept) {
        return kHeadSize;
    }
    putU64(p + 8, nSenderId);
    putU32(p + 16, nSequence);
    return kHeadSize + kKeptFieldsSize;
}

inline void encodeAnswer(uint8_t* p, Status eStatus, uint32_t nSequence) {
    p[0] = kAnswerMark;
    p[1] = static_cast<uint8_t>(eStatus);
    p[2] = 0;
    p[3] = 0;
    putU32(p + 4, nSequence);
}

inline void encodeIdentifiedAnswer(uint8_t* p, uint64_t nInstance) {
    p[0] = kAnswerMark;
    p[1] = 0;
    p[2] = 0;
    p[3] = kIdentifiedExtra;
    putU32(p + 4, 0);
    putU64(p + 8, nInstance);
}

// The first eight bytes of an identified answer.
inline bool isIdentifiedAnswer(const uint8_t* p) {
    return p[0] == kAnswerMark && p[1] == 0 && p[2] == 0 && p[3] == kIdentifiedExtra &&
           getU32(p + 4) == 0;
}

// False for bytes that are not an answer record (wrong mark, unknown status, reserved bits).
inline bool decodeAnswer(const uint8_t* p, Status& eStatus, uint32_t& nSequence) {
    // The mark, the status and the two zero bytes as one word.
    const uint32_t nFirst = getU32(p);
    const uint32_t nStatus = (nFirst >> 16) & 0xFF;
    if ((nFirst >> 24) != kAnswerMark || nStatus >= kStatusCount || (nFirst & 0xFFFF) != 0) {
        return false;
    }
    eStatus = static_cast<Status>(nStatus);
    nSequence = getU32(p + 4);
    return true;
}

} // namespace frame
} // namespace detail
} // namespace KovaNet
