// The proxy dependent: its fields, the base content and the reading of callback addresses.
#include "KovaBufferConnection.hpp"
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

using namespace KovaNet;
using KovaSupport::KovaNotification;

TEST(ProxyDependent, KeepsAddressAndHandle) {
    const long kBig = (1L << 32) + 3;
    KovaProxyDependent proxy("socket:127.0.0.1:5023", kBig);
    EXPECT_EQ(proxy.getRemoteName(), "socket:127.0.0.1:5023");
    EXPECT_EQ(proxy.getDependentHandle(), 3);
    EXPECT_EQ(proxy.getFullDependentHandle(), kBig);

    KovaProxyDependent negative("", -1);
    EXPECT_EQ(negative.getDependentHandle(), -1);
    EXPECT_EQ(negative.getFullDependentHandle(), -1);
}

TEST(ProxyDependent, BaseContentIsTheNotificationIdAsLong) {
    struct Case {
        int nId;
        const char* pszWire;
    };
    const Case cases[] = {
        {7, "00 00 00 07 00 00 00 00"},
        {-1, "ff ff ff ff 00 00 00 00"},
        {INT_MIN, "80 00 00 00 00 00 00 00"},
    };
    for (const Case& c : cases) {
        KovaProxyDependent proxy("pipe:x", 3);
        KovaBufferConnection buffer;
        proxy.addContent(buffer, KovaNotification(c.nId));
        EXPECT_EQ(kvtest::hex(buffer.buf(), static_cast<std::size_t>(buffer.size())), c.pszWire)
            << "id " << c.nId;
    }
}

TEST(ProxyDependent, ParsesCallbackAddresses) {
    using A = KovaCallbackAddress;
    struct Case {
        const char* pszAddress;
        A::Type nType;
        bool bTooShort;
        const char* pszHost;
        int nPort;
        const char* pszPipe;
    };
    const Case cases[] = {
        {"pipe:pxintf1234", A::TypePipe, false, "", 0, "pxintf1234"},
        {"socket:127.0.0.1:5023", A::TypeSocket, false, "127.0.0.1", 5023, ""},
        {"udp:127.0.0.1:5023", A::TypeUdp, false, "127.0.0.1", 5023, ""},
        {"ssl:127.0.0.1:443", A::TypeSsl, false, "127.0.0.1", 443, ""},
        // No port: the host text is read as the port too, up to its first non-digit.
        {"socket:127.0.0.1", A::TypeSocket, false, "127.0.0.1", 127, ""},
        {"udp:localhost", A::TypeUdp, false, "localhost", 0, ""},
        {"socket:127.0.0.1:abc", A::TypeSocket, false, "127.0.0.1", 0, ""},
        // The port is read like strtol: blanks and a sign, digits up to the first other one.
        {"socket:h: +80x", A::TypeSocket, false, "h", 80, ""},
        {"socket:h:-5", A::TypeSocket, false, "h", -5, ""},
        {"socket:h:1:2", A::TypeSocket, false, "h", 1, ""},
        {"socket::7", A::TypeSocket, false, "", 7, ""},
        {"socket:", A::TypeSocket, false, "", 0, ""},
        // Wider than an int: strtol's saturated value, narrowed.
        {"socket:h:99999999999999999999", A::TypeSocket, false, "h", -1, ""},
        // The character after the type is skipped unchecked.
        {"udpX127.0.0.1:9", A::TypeUdp, false, "127.0.0.1", 9, ""},
        {"sslx:1", A::TypeSsl, false, "", 1, ""},
        {"pipe/abc", A::TypePipe, false, "", 0, "abc"},
        {"pipe:", A::TypePipe, false, "", 0, ""},
        {"pipex", A::TypePipe, false, "", 0, ""},
        {"pipe:a:b", A::TypePipe, false, "", 0, "a:b"},
        // The types are tried in the order udp, pipe, socket, ssl, by their leading letters.
        {"udpipe:x", A::TypeUdp, false, "pe", 0, ""},
        {"sockets:h:1", A::TypeSocket, false, "", 0, ""},
        // Too short to hold anything after the type.
        {"udp", A::TypeUdp, true, "", 0, ""},
        {"pipe", A::TypePipe, true, "", 0, ""},
        {"socket", A::TypeSocket, true, "", 0, ""},
        {"ssl", A::TypeSsl, true, "", 0, ""},
        // No known type, or only part of one: ignored.
        {"tcp:127.0.0.1:5023", A::TypeNone, false, "", 0, ""},
        {"", A::TypeNone, false, "", 0, ""},
        {"ud", A::TypeNone, false, "", 0, ""},
        {"pip", A::TypeNone, false, "", 0, ""},
        {"sock", A::TypeNone, false, "", 0, ""},
        {"UDP:127.0.0.1:1", A::TypeNone, false, "", 0, ""},
        {" pipe:x", A::TypeNone, false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("address '") + c.pszAddress + "'");
        A address = KovaProxyDependent::parseCallbackAddress(c.pszAddress);
        EXPECT_EQ(address.m_nType, c.nType);
        EXPECT_EQ(address.m_bTooShort, c.bTooShort);
        EXPECT_EQ(address.m_sHost, c.pszHost);
        EXPECT_EQ(address.m_nPort, c.nPort);
        EXPECT_EQ(address.m_sPipeName, c.pszPipe);
    }
}

TEST(ProxyDependent, PortTextEndsAtAnEmbeddedNul) {
    const char text[] = "socket:h:12\0"
                        "34";
    KovaCallbackAddress address =
        KovaProxyDependent::parseCallbackAddress(std::string(text, sizeof text - 1));
    EXPECT_EQ(address.m_nType, KovaCallbackAddress::TypeSocket);
    EXPECT_EQ(address.m_nPort, 12);
}
