/*
 * Judges a message in steps, each needing more bytes: the head, its form, the announced size
 * against the limit, then whether the content is whole. Every return hands back what is known so
 * far, so an incomplete message can already carry its handle and size.
 */
#include "sink/Assembly.hpp"

#include "wire/NotificationFrame.hpp"

#include <cstring>

namespace KovaNet {
namespace detail {

Assembly assembleMessage(const uint8_t* pData, std::size_t nHave, bool bEnded,
                         std::size_t nMaxMessage) {
    Assembly a;
    if (nHave < frame::kHeadSize) {
        if (bEnded) {
            a.eVerdict = nHave == 0 ? Verdict::Empty : Verdict::Malformed;
            a.pszDetail = nHave == 0 ? nullptr : "shorter than a handle";
        }
        return a;
    }
    a.bHasHandle = true;
    a.nHandle = frame::getU32(pData);
    uint32_t nWord = frame::getU32(pData + 4);
    if (nWord == 0) {
        // No length: the end of the stream is the only sign that the message is whole.
        a.eForm = MessageForm::Plain;
        a.nHeadSize = frame::kHeadSize;
        // With no announced size, the gathered bytes are measured instead: 101 against a limit of
        // 100 are refused, ended or not.
        if (nHave > nMaxMessage) {
            a.eVerdict = Verdict::OverSize;
        } else if (bEnded) {
            a.eVerdict = Verdict::Complete;
            a.nSize = nHave;
        }
        return a;
    }
    uint32_t nForm = frame::formOf(nWord);
    if (nForm != frame::kFormFramed && nForm != frame::kFormKept) {
        a.eVerdict = Verdict::Malformed;
        return a;
    }
    a.eForm = nForm == frame::kFormKept ? MessageForm::Kept : MessageForm::Framed;
    a.nHeadSize = frame::kHeadSize + (nForm == frame::kFormKept ? frame::kKeptFieldsSize : 0);
    // With an 8-byte head, a framed length of 5 gives 13; if 20 bytes are gathered, the last 7
    // belong to what follows.
    a.nSize = a.nHeadSize + frame::lengthOf(nWord);
    if (a.eForm == MessageForm::Kept && nHave >= a.nHeadSize) {
        a.nSender = frame::getU64(pData + 8);
        a.nSequence = frame::getU32(pData + 16);
    }
    // Tested before completeness, so the head alone is enough to refuse a message.
    if (a.nSize > nMaxMessage) {
        a.eVerdict = Verdict::OverSize;
    } else if (nHave >= a.nSize) {
        a.eVerdict = Verdict::Complete;
        a.bProbe =
            a.eForm == MessageForm::Framed && a.nHandle == frame::kProbeHandle &&
            a.nSize - a.nHeadSize == frame::kProbeContentSize &&
            std::memcmp(pData + a.nHeadSize, frame::kProbeContent, frame::kProbeContentSize) == 0;
    } else if (bEnded) {
        a.eVerdict = Verdict::Malformed;
        a.pszDetail = "cut short";
    }
    return a;
}

} // namespace detail
} // namespace KovaNet
