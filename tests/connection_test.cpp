// Typed wire encoding, establishment and the service request of KovaConnection.
#include "KovaBufferConnection.hpp"
#include "KovaException.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

using namespace KovaNet;

TEST(TypedEncoding, IntOnTheWire) {
    KovaBufferConnection c;
    c.transfer(258);
    EXPECT_EQ(kvtest::hex(c.buf(), static_cast<std::size_t>(c.size())), "00 00 01 02");
    EXPECT_EQ(c.receiveInt(), 258);
}
