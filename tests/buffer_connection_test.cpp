// The in-memory buffer connection.
#include "KovaBufferConnection.hpp"

#include <gtest/gtest.h>

using namespace KovaNet;

TEST(BufferConnection, FreshObjectIsEmpty) {
    KovaBufferConnection c;
    EXPECT_EQ(c.size(), -1);
    EXPECT_EQ(c.buf(), nullptr);
}
