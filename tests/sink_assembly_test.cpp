// Message assembly over hand-made byte streams: the verdict, the size taken and the head's
// fields for plain, framed and kept messages, cut short, over the limit and malformed.
#include "sink/Assembly.hpp"
#include "wire/NotificationFrame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace KovaNet::detail;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes plain(uint32_t nHandle, const std::string& sContent) {
    Bytes b(frame::kHeadSize);
    frame::putU32(b.data(), nHandle);
    b.insert(b.end(), sContent.begin(), sContent.end());
    return b;
}

// A framed head announcing nLength bytes of content, followed by sContent (which may be
// shorter or longer than announced).
Bytes framed(uint32_t nForm, uint32_t nHandle, uint32_t nLength, const std::string& sContent,
             uint64_t nSender = 0, uint32_t nSequence = 0) {
    Bytes b(frame::kHeadSize + frame::kKeptFieldsSize);
    b.resize(frame::encodeHead(b.data(), nHandle, nForm, nLength, nSender, nSequence));
    b.insert(b.end(), sContent.begin(), sContent.end());
    return b;
}

Bytes headWord(uint32_t nHandle, uint32_t nWord) {
    Bytes b(frame::kHeadSize);
    frame::putU32(b.data(), nHandle);
    frame::putU32(b.data() + 4, nWord);
    return b;
}

Bytes cut(Bytes b, std::size_t nSize) {
    b.resize(nSize);
    return b;
}

struct Case {
    const char* pszName;
    Bytes bytes;
    bool bEnded;
    std::size_t nMax;
    Verdict eVerdict;
    MessageForm eForm;
    std::size_t nSize; // the size taken (complete) or announced (framed)
    const char* pszDetail;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"nothing yet", {}, false, 64, Verdict::Incomplete, MessageForm::Unknown, 0, nullptr},
        {"ended before a byte", {}, true, 64, Verdict::Empty, MessageForm::Unknown, 0, nullptr},
        {"part of a handle",
         {0, 0, 0},
         false,
         64,
         Verdict::Incomplete,
         MessageForm::Unknown,
         0,
         nullptr},
        {"ended inside the head",
         {0, 0, 0, 3, 0},
         true,
         64,
         Verdict::Malformed,
         MessageForm::Unknown,
         0,
         "shorter than a handle"},
        {"plain, stream open", plain(3, "abcd"), false, 64, Verdict::Incomplete, MessageForm::Plain,
         0, nullptr},
        {"plain head only, ended", plain(3, ""), true, 64, Verdict::Complete, MessageForm::Plain, 8,
         nullptr},
        {"plain, ended", plain(3, "abcd"), true, 64, Verdict::Complete, MessageForm::Plain, 12,
         nullptr},
        {"plain at the limit", plain(3, "abcd"), true, 12, Verdict::Complete, MessageForm::Plain,
         12, nullptr},
        {"plain over the limit, open", plain(3, "abcde"), false, 12, Verdict::OverSize,
         MessageForm::Plain, 0, nullptr},
        {"plain over the limit, ended", plain(3, "abcde"), true, 12, Verdict::OverSize,
         MessageForm::Plain, 0, nullptr},
        {"framed, content to come", framed(frame::kFormFramed, 3, 4, "ab"), false, 64,
         Verdict::Incomplete, MessageForm::Framed, 12, nullptr},
        {"framed, all there", framed(frame::kFormFramed, 3, 4, "abcd"), false, 64,
         Verdict::Complete, MessageForm::Framed, 12, nullptr},
        {"framed, the next message behind it",
         framed(frame::kFormFramed, 3, 4, std::string("abcd\0\0\0\x05", 8)), false, 64,
         Verdict::Complete, MessageForm::Framed, 12, nullptr},
        {"framed, no content", framed(frame::kFormFramed, 3, 0, ""), false, 64, Verdict::Complete,
         MessageForm::Framed, 8, nullptr},
        {"framed, cut short", framed(frame::kFormFramed, 3, 4, "abc"), true, 64, Verdict::Malformed,
         MessageForm::Framed, 12, "cut short"},
        {"framed at the limit", framed(frame::kFormFramed, 3, 4, "abcd"), false, 12,
         Verdict::Complete, MessageForm::Framed, 12, nullptr},
        {"framed over the limit, told by the head alone", framed(frame::kFormFramed, 3, 5, ""),
         false, 12, Verdict::OverSize, MessageForm::Framed, 13, nullptr},
        {"framed announcing the largest content", framed(frame::kFormFramed, 3, 0x0FFFFFFF, ""),
         false, 16u << 20, Verdict::OverSize, MessageForm::Framed, 8 + 0x0FFFFFFFu, nullptr},
        {"kept, all there", framed(frame::kFormKept, 3, 2, "ab", 0x1122334455667788ull, 9), false,
         64, Verdict::Complete, MessageForm::Kept, 22, nullptr},
        {"kept, fields cut", cut(framed(frame::kFormKept, 3, 2, "ab", 1, 9), 14), false, 64,
         Verdict::Incomplete, MessageForm::Kept, 22, nullptr},
        {"kept, fields cut and ended", cut(framed(frame::kFormKept, 3, 2, "ab", 1, 9), 14), true,
         64, Verdict::Malformed, MessageForm::Kept, 22, "cut short"},
        {"kept over the limit", framed(frame::kFormKept, 3, 2, "ab", 1, 9), false, 21,
         Verdict::OverSize, MessageForm::Kept, 22, nullptr},
        {"form that does not exist", headWord(3, 0x30000004), false, 64, Verdict::Malformed,
         MessageForm::Unknown, 0, nullptr},
        {"form 0xF", headWord(3, 0xF0000000), true, 64, Verdict::Malformed, MessageForm::Unknown, 0,
         nullptr},
        {"length bits without a form", headWord(3, 0x00000004), false, 64, Verdict::Malformed,
         MessageForm::Unknown, 0, nullptr},
    };
    return table;
}

TEST(SinkAssembly, VerdictsFollowTheFormTheEndAndTheLimit) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.pszName);
        Assembly a = assembleMessage(c.bytes.data(), c.bytes.size(), c.bEnded, c.nMax);
        EXPECT_EQ(a.eVerdict, c.eVerdict);
        EXPECT_EQ(a.eForm, c.eForm);
        if (c.eVerdict == Verdict::Complete || c.eForm == MessageForm::Framed ||
            c.eForm == MessageForm::Kept) {
            EXPECT_EQ(a.nSize, c.nSize);
        }
        EXPECT_STREQ(a.pszDetail ? a.pszDetail : "", c.pszDetail ? c.pszDetail : "");
        EXPECT_EQ(a.bHasHandle, c.bytes.size() >= frame::kHeadSize);
        if (a.bHasHandle) {
            EXPECT_EQ(a.nHandle, 3u);
        }
        EXPECT_FALSE(a.bProbe);
    }
}

TEST(SinkAssembly, KeptFieldsAndHeadSizeAreRead) {
    Bytes b = framed(frame::kFormKept, 7, 3, "xyz", 0x0102030405060708ull, 0xA0B0C0D0u);
    Assembly a = assembleMessage(b.data(), b.size(), false, 64);
    ASSERT_EQ(a.eVerdict, Verdict::Complete);
    EXPECT_EQ(a.nHeadSize, 20u);
    EXPECT_EQ(a.nSender, 0x0102030405060708ull);
    EXPECT_EQ(a.nSequence, 0xA0B0C0D0u);
    b = framed(frame::kFormFramed, 7, 3, "xyz");
    EXPECT_EQ(assembleMessage(b.data(), b.size(), false, 64).nHeadSize, 8u);
}

// A framed message becomes complete at exactly its size, whatever came before; a plain one
// never does while its stream is open.
TEST(SinkAssembly, ArrivingByteByByte) {
    Bytes f = framed(frame::kFormFramed, 3, 5, "hello");
    for (std::size_t n = 0; n <= f.size(); ++n) {
        Assembly a = assembleMessage(f.data(), n, false, 64);
        EXPECT_EQ(a.eVerdict, n == f.size() ? Verdict::Complete : Verdict::Incomplete) << n;
    }
    Bytes p = plain(3, "hello");
    for (std::size_t n = 0; n <= p.size(); ++n) {
        EXPECT_EQ(assembleMessage(p.data(), n, false, 64).eVerdict, Verdict::Incomplete) << n;
    }
}

TEST(SinkAssembly, OnlyTheExactGreetingIsAProbe) {
    const std::string sProbe(frame::kProbeContent, frame::kProbeContentSize);
    struct {
        const char* pszName;
        Bytes bytes;
        bool bProbe;
    } table[] = {
        {"the greeting", framed(frame::kFormFramed, frame::kProbeHandle, 8, sProbe), true},
        {"another handle", framed(frame::kFormFramed, 4, 8, sProbe), false},
        {"other content", framed(frame::kFormFramed, frame::kProbeHandle, 8, "kvnet-ix"), false},
        {"longer content", framed(frame::kFormFramed, frame::kProbeHandle, 9, sProbe + "!"), false},
        {"kept form", framed(frame::kFormKept, frame::kProbeHandle, 8, sProbe, 1, 1), false},
        {"not yet whole", cut(framed(frame::kFormFramed, frame::kProbeHandle, 8, sProbe), 15),
         false},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(assembleMessage(c.bytes.data(), c.bytes.size(), false, 64).bProbe, c.bProbe);
    }
}

} // namespace
