// The Wireshark dissector (tools/wireshark/kvnet.lua) run by tshark over captures written here
// with text2pcap: plain and framed messages, answers, malformed heads, UDP, Decode As.
#include "dissector_util.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using kvdissect::decode;
using kvdissect::fromSink;
using kvdissect::Row;
using kvdissect::toSink;

const int kNotifierPort = 40000;
const int kSinkPort = 5023; // the first of the sinks' ports, in the dissector's default range

std::string u32(uint32_t n) {
    char sz[9];
    std::snprintf(sz, sizeof sz, "%08x", n);
    return sz;
}

std::string u64(uint64_t n) {
    return u32(uint32_t(n >> 32)) + u32(uint32_t(n));
}

// A typed long as the library writes it: the low 32 bits, then four zero bytes.
std::string typedLong(uint32_t n) {
    return u32(n) + "00000000";
}

std::string bytesOf(const std::string& s) {
    return kvtest::hex(s);
}

std::string plain(uint32_t nHandle, const std::string& sContent) {
    return typedLong(nHandle) + sContent;
}

std::string framed(uint32_t nHandle, const std::string& sContent) {
    return u32(nHandle) + u32(0xA0000000u | uint32_t(kvtest::unhex(sContent).size())) + sContent;
}

std::string kept(uint32_t nHandle, uint64_t nSender, uint32_t nSequence,
                 const std::string& sContent) {
    return u32(nHandle) + u32(0xB0000000u | uint32_t(kvtest::unhex(sContent).size())) +
           u64(nSender) + u32(nSequence) + sContent;
}

std::string answer(uint8_t nStatus, uint32_t nSequence) {
    char sz[5];
    std::snprintf(sz, sizeof sz, "ac%02x", nStatus);
    return std::string(sz) + "0000" + u32(nSequence);
}

// The hex of a content as tshark prints a bytes field (no blanks).
std::string compact(const std::string& sHex) {
    std::string s;
    for (char c : sHex) {
        if (c != ' ') {
            s += c;
        }
    }
    return s;
}

class DissectorTest : public ::testing::Test {
protected:
    void SetUp() override { KVDISSECT_REQUIRE_TSHARK(); }

    std::string tcp(const std::string& sName, const std::vector<kvdissect::Packet>& packets,
                    int nSinkPort = kSinkPort) {
        return kvdissect::writeCapture(m_dir, sName, true, kNotifierPort, nSinkPort, packets);
    }
    std::string udp(const std::string& sName, const std::vector<kvdissect::Packet>& packets,
                    int nSinkPort = kSinkPort) {
        return kvdissect::writeCapture(m_dir, sName, false, kNotifierPort, nSinkPort, packets);
    }

    kvtest::TempDir m_dir{"kvnet-dissector"};
};

const std::vector<std::string> kMessageFields = {
    "kvnet.handle",  "kvnet.form",      "kvnet.length",   "kvnet.id",
    "kvnet.content", "kvnet.sender_id", "kvnet.sequence", "kvnet.plain_frame"};
const std::vector<std::vector<std::string>> kPasses = {{}, {"-2"}};
const std::vector<std::string> kAnswerFields = {"kvnet.answer.status", "kvnet.answer.sequence",
                                                "kvnet.answer.bad"};

} // namespace

// The plain form over TCP, one connection each: what the sink reads as handle, content and id.
TEST_F(DissectorTest, PlainMessagesOverTcp) {
    struct Case {
        const char* pszName;
        std::vector<std::string> segments; // notifier to sink, one per TCP segment
        std::vector<Row> expected;         // per segment: the fields that must match
    };
    const std::string sAbc = u32(3) + bytesOf("abc"); // a typed string
    const std::vector<Case> cases = {
        {"handle-and-id",
         {plain(3, typedLong(7))},
         {{{"kvnet.handle", "3"},
           {"kvnet.form", "0x00"},
           {"kvnet.id", "7"},
           {"kvnet.content", "0000000700000000"},
           {"kvnet.length", ""}}}},
        {"other-content",
         {plain(4, sAbc)},
         {{{"kvnet.handle", "4"}, {"kvnet.id", ""}, {"kvnet.content", compact(sAbc)}}}},
        // As a notifier with TCP_NODELAY sends it: the handle, then the id in a second segment.
        {"id-in-next-segment",
         {typedLong(0xFFFFFFFFu), typedLong(9)},
         {{{"kvnet.handle", "4294967295"}, {"kvnet.id", ""}, {"kvnet.content", ""}},
          {{"kvnet.handle", ""},
           {"kvnet.id", "9"},
           {"kvnet.content", "0000000900000000"},
           {"kvnet.plain_frame", "1"}}}},
        // Its bytes would pass for an answer record; going to the sink's port, it is a message.
        {"handle-with-answer-mark",
         {plain(0xAC000000u, "")},
         {{{"kvnet.handle", "2885681152"}, {"kvnet.form", "0x00"}, {"kvnet.content", ""}}}},
        // Content that only looks like a framed head is content: the plain form runs to the end.
        {"content-after-handle",
         {typedLong(5), framed(6, typedLong(1)), u32(0xB0000000u)},
         {{{"kvnet.handle", "5"}, {"kvnet.form", "0x00"}},
          {{"kvnet.handle", ""}, {"kvnet.content", compact(framed(6, typedLong(1)))}},
          {{"kvnet.handle", ""}, {"kvnet.content", "b0000000"}, {"kvnet.id", ""}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        std::vector<kvdissect::Packet> packets;
        for (const auto& sSegment : c.segments) {
            packets.push_back(toSink(sSegment));
        }
        const std::string sCapture = tcp(c.pszName, packets);
        // One pass as in a live capture, two as tshark -2 (state rebuilt for the second).
        for (const auto& passes : kPasses) {
            std::vector<Row> rows = decode(sCapture, kMessageFields, passes);
            ASSERT_EQ(rows.size(), c.expected.size());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                for (const auto& [sField, sValue] : c.expected[i]) {
                    EXPECT_EQ(rows[i][sField], sValue) << "segment " << i + 1 << " field " << sField
                                                       << " passes " << passes.size() + 1;
                }
            }
        }
    }
}

// Framed messages reassembled across segments, several per segment, the kept form, and the
// sink's answers coming back on the same connection (one split across two segments).
TEST_F(DissectorTest, FramedMessagesAndAnswersOverTcp) {
    const std::string sHello = bytesOf("hello world");
    const std::string sSecond = framed(4, sHello);
    const uint64_t nSender = 0x0102030405060708ull;
    const std::string sFirst = framed(3, typedLong(7)) + sSecond.substr(0, 10); // 5 bytes of it
    const std::string sAnswers = answer(0, 9) + answer(7, 10);
    const std::string sCapture =
        tcp("framed",
            {toSink(sFirst), toSink(sSecond.substr(10)), fromSink(answer(0, 0) + answer(2, 0)),
             toSink(kept(5, nSender, 9, typedLong(7)) + kept(6, nSender, 10, "")),
             fromSink(sAnswers.substr(0, 6)), fromSink(sAnswers.substr(6))});
    std::vector<std::string> fields = kMessageFields;
    fields.insert(fields.end(), kAnswerFields.begin(), kAnswerFields.end());
    for (const auto& passes : kPasses) {
        SCOPED_TRACE(passes.empty() ? "one pass" : "two passes");
        std::vector<Row> rows = decode(sCapture, fields, passes);
        ASSERT_EQ(rows.size(), 6u);

        EXPECT_EQ(rows[0]["kvnet.handle"], "3");
        EXPECT_EQ(rows[0]["kvnet.form"], "0x0a");
        EXPECT_EQ(rows[0]["kvnet.length"], "8");
        EXPECT_EQ(rows[0]["kvnet.id"], "7");

        EXPECT_EQ(rows[1]["kvnet.handle"], "4") << "the second message completes in segment 2";
        EXPECT_EQ(rows[1]["kvnet.length"], "11");
        EXPECT_EQ(rows[1]["kvnet.content"], compact(sHello));
        EXPECT_EQ(rows[1]["kvnet.id"], "");

        EXPECT_EQ(rows[2]["kvnet.answer.status"], "0,2");
        EXPECT_EQ(rows[2]["kvnet.answer.sequence"], "0,0");
        EXPECT_EQ(rows[2]["kvnet.handle"], "") << "answers are not messages";
        EXPECT_NE(rows[2]["info"].find("Answer delivered seq=0; Answer unknown handle seq=0"),
                  std::string::npos)
            << rows[2]["info"];

        EXPECT_EQ(rows[3]["kvnet.handle"], "5,6");
        EXPECT_EQ(rows[3]["kvnet.form"], "0x0b,0x0b");
        EXPECT_EQ(rows[3]["kvnet.length"], "8,0");
        EXPECT_EQ(rows[3]["kvnet.sender_id"], "0x0102030405060708,0x0102030405060708");
        EXPECT_EQ(rows[3]["kvnet.sequence"], "9,10");
        EXPECT_EQ(rows[3]["kvnet.id"], "7");

        EXPECT_EQ(rows[4]["kvnet.answer.status"], "") << "half an answer waits for the rest";
        EXPECT_EQ(rows[5]["kvnet.answer.status"], "0,7");
        EXPECT_EQ(rows[5]["kvnet.answer.sequence"], "9,10");
        for (const Row& row : rows) {
            EXPECT_EQ(row.at("kvnet.answer.bad"), "") << row.at("info");
        }
    }
}

// Every status a sink answers, by its name, and records that are not answers.
TEST_F(DissectorTest, AnswerStatusesAndBadRecords) {
    const std::vector<const char*> names = {"delivered",     "callback failed", "unknown handle",
                                            "not permitted", "over size",       "malformed",
                                            "sink closing",  "duplicate"};
    std::string sAnswers;
    std::string sInfo;
    for (std::size_t i = 0; i < names.size(); ++i) {
        sAnswers += answer(uint8_t(i), uint32_t(100 + i));
        sInfo +=
            std::string(i ? "; " : "") + "Answer " + names[i] + " seq=" + std::to_string(100 + i);
    }
    std::vector<Row> rows =
        decode(tcp("answers", {toSink(framed(1, "")), fromSink(sAnswers), fromSink(answer(8, 1)),
                               fromSink("ab000000" + u32(1))}),
               kAnswerFields);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1]["info"], sInfo);
    EXPECT_EQ(rows[1]["kvnet.answer.sequence"], "100,101,102,103,104,105,106,107");
    EXPECT_EQ(rows[1]["kvnet.answer.bad"], "");
    EXPECT_EQ(rows[2]["kvnet.answer.status"], "8");
    EXPECT_NE(rows[2]["kvnet.answer.bad"], "") << "status 8 is no status";
    EXPECT_EQ(rows[3]["kvnet.answer.status"], "");
    EXPECT_NE(rows[3]["kvnet.answer.bad"], "") << "0xab is not the answer mark";
}

// A kept connection's greeting: the probe to handle 4294967295, and the answer with the sink's
// instance id (16 bytes), then an ordinary answer; a sink of release 2.0.0 answers the probe
// "unknown handle" as any other.
TEST_F(DissectorTest, GreetingAndTheIdentifiedAnswer) {
    const std::string sProbe = framed(0xFFFFFFFFu, "6b766e65742d6964");
    std::vector<Row> rows = decode(
        tcp("greeting", {toSink(sProbe + framed(3, "0000000700000000")),
                         fromSink("ac000008" + u32(0) + u64(0x1122334455667788ull) + answer(0, 0)),
                         fromSink(answer(2, 0))}),
        {"kvnet.handle", "kvnet.answer.status", "kvnet.answer.instance_id", "kvnet.answer.bad"});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["kvnet.handle"], "4294967295,3");
    EXPECT_EQ(rows[1]["kvnet.answer.status"], "0,0");
    EXPECT_EQ(rows[1]["kvnet.answer.instance_id"], "0x1122334455667788");
    EXPECT_EQ(rows[1]["kvnet.answer.bad"], "") << rows[1]["info"];
    EXPECT_NE(rows[1]["info"].find("instance id"), std::string::npos) << rows[1]["info"];
    EXPECT_EQ(rows[2]["kvnet.answer.status"], "2");
    EXPECT_EQ(rows[2]["kvnet.answer.bad"], "");
}

// A head of an unknown form is flagged and not taken apart; a plain head with stray bits in
// its last four bytes stays plain (a receiver ignores them) with a warning.
TEST_F(DissectorTest, MalformedHeads) {
    const std::vector<std::string> fields = {"kvnet.handle",   "kvnet.form",       "kvnet.content",
                                             "kvnet.bad_form", "kvnet.plain_bits", "kvnet.data"};
    std::vector<Row> bad =
        decode(tcp("bad-form", {toSink(u32(9) + u32(0x50000002) + "aabb")}), fields);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(bad[0]["kvnet.handle"], "9");
    EXPECT_EQ(bad[0]["kvnet.form"], "0x05");
    EXPECT_NE(bad[0]["kvnet.bad_form"], "");
    EXPECT_EQ(bad[0]["kvnet.data"], "aabb");
    EXPECT_EQ(bad[0]["kvnet.content"], "");

    std::vector<Row> stray =
        decode(tcp("stray-bits", {toSink(u32(9) + u32(5) + typedLong(1))}), fields);
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0]["kvnet.handle"], "9");
    EXPECT_EQ(stray[0]["kvnet.bad_form"], "");
    EXPECT_NE(stray[0]["kvnet.plain_bits"], "");
    EXPECT_EQ(stray[0]["kvnet.content"], "0000000100000000");
}

// UDP: each datagram on its own, never continued from the one before.
TEST_F(DissectorTest, Datagrams) {
    const std::string sAbc = u32(3) + bytesOf("abc");
    std::vector<Row> rows =
        decode(udp("udp", {toSink(plain(3, typedLong(7))), toSink(plain(4, sAbc)),
                           toSink(framed(5, typedLong(8))), toSink("0102")}),
               {"kvnet.handle", "kvnet.id", "kvnet.content", "kvnet.form", "kvnet.truncated",
                "kvnet.plain_frame"});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0]["kvnet.handle"], "3");
    EXPECT_EQ(rows[0]["kvnet.id"], "7");
    EXPECT_EQ(rows[1]["kvnet.handle"], "4");
    EXPECT_EQ(rows[1]["kvnet.content"], compact(sAbc));
    EXPECT_EQ(rows[1]["kvnet.id"], "");
    EXPECT_EQ(rows[1]["kvnet.plain_frame"], "");
    EXPECT_EQ(rows[2]["kvnet.handle"], "5");
    EXPECT_EQ(rows[2]["kvnet.form"], "0x0a");
    EXPECT_EQ(rows[2]["kvnet.id"], "8");
    EXPECT_EQ(rows[3]["kvnet.handle"], "");
    EXPECT_NE(rows[3]["kvnet.truncated"], "") << "two bytes hold no head";
}

// A sink on a port outside the range is decoded only when asked: by Decode As, or by naming its
// port in the preferences (which then leave the default range alone).
TEST_F(DissectorTest, DecodeAsAndPortPreferences) {
    const int nPort = 6000;
    const std::vector<kvdissect::Packet> packets = {toSink(framed(3, typedLong(7))),
                                                    fromSink(answer(2, 0))};
    const std::string sOutside = tcp("outside", packets, nPort);
    const std::string sOutsideUdp = udp("outside-udp", {toSink(plain(4, typedLong(8)))}, nPort);
    const std::vector<std::string> fields = {"kvnet.handle", "kvnet.id", "kvnet.answer.status"};

    for (const Row& row : decode(sOutside, fields)) {
        EXPECT_EQ(row.at("kvnet.handle") + row.at("kvnet.answer.status"), "") << row.at("info");
    }
    const std::vector<std::vector<std::string>> ways = {{"-d", "tcp.port==6000,kvnet"},
                                                        {"-o", "kvnet.tcp_ports:5999-6000"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way[1]);
        std::vector<Row> rows = decode(sOutside, fields, way);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0]["kvnet.handle"], "3");
        EXPECT_EQ(rows[0]["kvnet.id"], "7");
        EXPECT_EQ(rows[1]["kvnet.handle"], "") << "the sink's side carries answers";
        EXPECT_EQ(rows[1]["kvnet.answer.status"], "2");
    }
    std::vector<Row> udpRows = decode(sOutsideUdp, fields, {"-d", "udp.port==6000,kvnet"});
    ASSERT_EQ(udpRows.size(), 1u);
    EXPECT_EQ(udpRows[0]["kvnet.handle"], "4");

    std::vector<Row> moved =
        decode(tcp("default-port", packets), fields, {"-o", "kvnet.tcp_ports:6000"});
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0]["kvnet.handle"], "") << "5023 is no longer a sink port";
}
