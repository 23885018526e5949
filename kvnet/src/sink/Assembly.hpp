// Message assembly: what the bytes gathered so far on a stream connection make of its next
// message. A pure function of the bytes, whether the stream has ended, and the largest message
// allowed; it reads, holds and changes nothing, so the loop's reading, the tests and the fuzzer
// ask it the same question.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KovaNet {
namespace detail {

enum class Verdict {
    Incomplete, // more bytes are needed (or, plain, the end of the stream)
    Complete,   // a whole message: its first nSize bytes
    Empty,      // the stream ended before a byte of another message
    Malformed,  // a head that does not parse, a head cut short, or a framed message cut short
    OverSize,   // larger than the largest message allowed
};

enum class MessageForm {
    Unknown, // fewer than a head's bytes, or a form that does not exist
    Plain,   // the head's second word is zero: the content runs to the end of the stream
    Framed,  // form 0xA: the content's length is in the head
    Kept,    // form 0xB: sender id and sequence follow the head, then the content
};

struct Assembly {
    Verdict eVerdict = Verdict::Incomplete;
    MessageForm eForm = MessageForm::Unknown;
    bool bHasHandle = false; // the head's first word has arrived
    uint32_t nHandle = 0;
    std::size_t nHeadSize = 0; // the bytes before the content, once the form is known
    // Complete: the bytes the message takes, head included. Framed or kept: the size the head
    // announces, also before it has all arrived or when it is over the limit.
    std::size_t nSize = 0;
    uint64_t nSender = 0;            // kept, once the kept fields have arrived
    uint32_t nSequence = 0;          // kept, once the kept fields have arrived
    bool bProbe = false;             // complete, and a notifier's greeting
    const char* pszDetail = nullptr; // why a message is malformed, for the records
};

// The next message in pData[0, nHave); bEnded: nothing more will come (the peer ended its
// stream, or a plain message has settled). nMaxMessage: the largest message, head included.
Assembly assembleMessage(const uint8_t* pData, std::size_t nHave, bool bEnded,
                         std::size_t nMaxMessage);

} // namespace detail
} // namespace KovaNet
