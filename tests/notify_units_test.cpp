// The notifier's message built in place, and the connection addContent writes to.

#include "notify/Connect.hpp"
#include "notify/ContentConnection.hpp"
#include "notify/Message.hpp"

#include "KovaConnection.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaSocketConnection.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using KovaNet::detail::Message;
namespace frame = KovaNet::detail::frame;

enum class Form { Plain, Framed, Kept };

struct HeadCase {
    const char* pszName;
    Form eForm;
    uint32_t nHandle;
    std::string sContent;
    // The whole message on the wire, as hex.
    const char* pszWire;
};

// Named in test output by its case, not by its bytes (which hold padding).
void PrintTo(const HeadCase& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

Message messageWith(const std::string& sContent) {
    Message message;
    message.buffer() += sContent;
    return message;
}

void setHead(Message& message, Form eForm, uint32_t nHandle) {
    switch (eForm) {
    case Form::Plain:
        message.setPlainHead(nHandle);
        break;
    case Form::Framed:
        message.setFramedHead(nHandle, frame::kFormFramed);
        break;
    case Form::Kept:
        message.setFramedHead(nHandle, frame::kFormKept);
        message.setKeptFields(0x0102030405060708ull, 0x0a0b0c0d);
        break;
    }
}

class MessageHead : public testing::TestWithParam<HeadCase> {};

TEST_P(MessageHead, IsTheFormsHeadThenExactlyTheContent) {
    const HeadCase& c = GetParam();
    Message message = messageWith(c.sContent);
    setHead(message, c.eForm, c.nHandle);
    EXPECT_EQ(kvtest::hex(std::string(message.data(), message.size())), c.pszWire);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MessageHead,
    testing::Values(HeadCase{"PlainIsTheHandleAsATypedLong", Form::Plain, 7, "ab",
                             "00 00 00 07 00 00 00 00 61 62"},
                    HeadCase{"PlainOfNothing", Form::Plain, 0xfffffffe, "",
                             "ff ff ff fe 00 00 00 00"},
                    HeadCase{"FramedCarriesTheLength", Form::Framed, 0x01020304, "xyz",
                             "01 02 03 04 a0 00 00 03 78 79 7a"},
                    HeadCase{"FramedOfNothing", Form::Framed, 1, "", "00 00 00 01 a0 00 00 00"},
                    HeadCase{"KeptCarriesSenderAndSequence", Form::Kept, 9, "q",
                             "00 00 00 09 b0 00 00 01 01 02 03 04 05 06 07 08 0a 0b 0c 0d 71"}),
    [](const testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.pszName); });

// A kept message that falls back to the plain form keeps its content and loses the kept head
// entirely; and back again, the kept fields are written anew.
TEST(MessageHead, ChangingTheFormRewritesOnlyTheHead) {
    const std::string sContent(1000, 'c');
    Message message = messageWith(sContent);
    setHead(message, Form::Kept, 5);
    setHead(message, Form::Plain, 5);
    ASSERT_EQ(message.size(), frame::kHeadSize + sContent.size());
    EXPECT_EQ(kvtest::hex(message.data(), frame::kHeadSize), "00 00 00 05 00 00 00 00");
    EXPECT_EQ(std::string(message.data() + frame::kHeadSize, sContent.size()), sContent);
    setHead(message, Form::Kept, 6);
    ASSERT_EQ(message.size(), frame::kHeadSize + frame::kKeptFieldsSize + sContent.size());
    EXPECT_EQ(kvtest::hex(message.data(), frame::kHeadSize + frame::kKeptFieldsSize),
              "00 00 00 06 b0 00 03 e8 01 02 03 04 05 06 07 08 0a 0b 0c 0d");
    EXPECT_EQ(message.contentSize(), sContent.size());
}

// Messages are freed on the writer's thread and their buffers serve the next ones composed on
// the caller's: a new message never shows what an earlier one held, in its head room or its
// content, whichever thread freed that one.
TEST(MessageHead, ANewMessageHoldsNothingOfTheFreedOnes) {
    const std::string sOld(100, 'x');
    for (int nRound = 0; nRound < 8; ++nRound) {
        std::vector<Message> freed;
        for (int i = 0; i < 300; ++i) {
            freed.push_back(messageWith(sOld));
            setHead(freed.back(), Form::Kept, 0xffffffff);
        }
        // Freed here every other round, on another thread otherwise.
        if (nRound % 2 == 0) {
            freed.clear();
        } else {
            std::thread([&] { freed.clear(); }).join();
        }
        for (int i = 0; i < 300; ++i) {
            Message message;
            ASSERT_EQ(message.contentSize(), 0u);
            ASSERT_EQ(std::string(message.data(), message.size()),
                      std::string(Message::kRoom, '\0'));
            message.buffer() += "ab";
            setHead(message, Form::Plain, 7);
            ASSERT_EQ(kvtest::hex(std::string(message.data(), message.size())),
                      "00 00 00 07 00 00 00 00 61 62");
        }
    }
}

// The connection addContent writes to, over both bases: it answers as its transport's class,
// keeps what is written after the message's head room, and never closes the notifier's
// descriptor.
template <class Base>
struct ContentCase;

template <>
struct ContentCase<KovaNet::KovaPipeConnection> {
    static const char* className() { return "KovaNet::KovaPipeConnection"; }
    static KovaNet::detail::ContentConnection<KovaNet::KovaPipeConnection>*
    make(int nFd, std::string& sBytes) {
        return new KovaNet::detail::ContentConnection<KovaNet::KovaPipeConnection>(nFd, sBytes,
                                                                                   "some-pipe");
    }
};

template <>
struct ContentCase<KovaNet::KovaSocketConnection> {
    static const char* className() { return "KovaNet::KovaSocketConnection"; }
    static KovaNet::detail::ContentConnection<KovaNet::KovaSocketConnection>*
    make(int nFd, std::string& sBytes) {
        return new KovaNet::detail::ContentConnection<KovaNet::KovaSocketConnection>(
            nFd, sBytes, "127.0.0.1", 5023, true, false);
    }
};

template <class Base>
class ContentConnectionTest : public testing::Test {};

using Bases = testing::Types<KovaNet::KovaPipeConnection, KovaNet::KovaSocketConnection>;
TYPED_TEST_SUITE(ContentConnectionTest, Bases);

TYPED_TEST(ContentConnectionTest, CollectsBehindTheHeadRoomAndLeavesTheDescriptorOpen) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    kvtest::Fd ours(pair[0]);
    kvtest::Fd peer(pair[1]);
    Message message;
    {
        KovaSupport::KovaSmartPointer<KovaNet::KovaConnection> spConnection(
            ContentCase<TypeParam>::make(ours.get(), message.buffer()));
        EXPECT_EQ(spConnection->getClassName(), ContentCase<TypeParam>::className());
        EXPECT_NE(dynamic_cast<TypeParam*>(spConnection.operator->()), nullptr);
        spConnection->transfer(static_cast<long>(0x11223344));
        spConnection->transfer("hi", 2, nullptr);
        spConnection->disconnect();
    }
    message.setPlainHead(3);
    EXPECT_EQ(kvtest::hex(std::string(message.data(), message.size())),
              "00 00 00 03 00 00 00 00 11 22 33 44 00 00 00 00 68 69");
    // The descriptor is still the notifier's: open, and nothing went on it.
    EXPECT_NE(::fcntl(ours.get(), F_GETFD), -1);
    EXPECT_FALSE(kvtest::readable(peer.get(), 0));
    ASSERT_EQ(::send(ours.get(), "z", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(kvtest::readable(peer.get(), 1000));
}

// Every typed write of addContent lands in the message as on the wire of any connection, and a
// message used again for the next notification holds only the next one's content.
TYPED_TEST(ContentConnectionTest, TypedValuesAreWrittenAsOnTheWire) {
    struct Typed {
        const char* pszName;
        std::function<void(KovaNet::KovaConnection&)> write;
        const char* pszWire;
    };
    const std::vector<Typed> cases = {
        {"long", [](KovaNet::KovaConnection& c) { c.transfer(0x11223344L); },
         "11 22 33 44 00 00 00 00"},
        {"negative long", [](KovaNet::KovaConnection& c) { c.transfer(-2L); },
         "ff ff ff fe 00 00 00 00"},
        {"long past 32 bits", [](KovaNet::KovaConnection& c) { c.transfer(0x7123456789L); },
         "23 45 67 89 00 00 00 00"},
        {"int", [](KovaNet::KovaConnection& c) { c.transfer(0x01020304); }, "01 02 03 04"},
        {"negative int", [](KovaNet::KovaConnection& c) { c.transfer(-3); }, "ff ff ff fd"},
        {"short", [](KovaNet::KovaConnection& c) { c.transfer(static_cast<short>(0x0a0b)); },
         "0a 0b"},
        {"negative short", [](KovaNet::KovaConnection& c) { c.transfer(static_cast<short>(-2)); },
         "ff fe"},
        {"bool", [](KovaNet::KovaConnection& c) { c.transfer(true); }, "00 01"},
        {"string", [](KovaNet::KovaConnection& c) { c.transfer(KovaSupport::KovaString("ab")); },
         "00 00 00 02 61 62"},
    };
    Message message;
    KovaSupport::KovaSmartPointer<KovaNet::KovaConnection> spConnection(
        ContentCase<TypeParam>::make(-1, message.buffer()));
    for (const Typed& c : cases) {
        SCOPED_TRACE(c.pszName);
        message.reset();
        c.write(*spConnection);
        message.setPlainHead(1);
        EXPECT_EQ(kvtest::hex(message.content(), message.contentSize()), c.pszWire);
        EXPECT_EQ(message.size(), frame::kHeadSize + message.contentSize());
    }
}

// A proxy's route is used while the address text is the same, byte for byte: a text that
// differs in any one byte, whichever word of the comparison holds it, or in its length, is
// another address.
TEST(RouteAddress, DiffersInAnyByteOrInLength) {
    using KovaNet::detail::sameAddress;
    for (std::size_t nSize : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 24u, 31u, 40u}) {
        SCOPED_TRACE(nSize);
        std::string sAddress;
        for (std::size_t i = 0; i < nSize; ++i) {
            sAddress += static_cast<char>('a' + i % 26);
        }
        EXPECT_TRUE(sameAddress(sAddress, std::string(sAddress)));
        for (std::size_t i = 0; i < nSize; ++i) {
            std::string sOther = sAddress;
            sOther[i] = static_cast<char>(sOther[i] ^ 0x20);
            EXPECT_FALSE(sameAddress(sAddress, sOther)) << "byte " << i;
        }
        EXPECT_FALSE(sameAddress(sAddress, sAddress + "x"));
        if (nSize > 0) {
            EXPECT_FALSE(sameAddress(sAddress, sAddress.substr(0, nSize - 1)));
        }
    }
}

} // namespace
