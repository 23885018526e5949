// Host name and address resolution: results, failures and lookups from several threads.
#include "KovaNetUtilities.hpp"
#include "TestSupport.hpp"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace KovaNet;

namespace {

// Rejected by the resolver itself (a label longer than 63 characters): no name server is
// asked.
const std::string kUnresolvable = std::string(70, 'b') + ".invalid";

} // namespace

TEST(Resolve, NameToAddressAppendsAfterExistingEntries) {
    KovaStringVector addresses{"first"};
    KovaString sMessage = "untouched";
    ASSERT_TRUE(KovaNameToAddressImpl("localhost", addresses, sMessage));
    ASSERT_GE(addresses.size(), 2u);
    EXPECT_EQ(addresses[0], "first");
    EXPECT_EQ(addresses[1], "127.0.0.1");
    EXPECT_EQ(sMessage, "untouched");
}

// Unlike the address list, the name is replaced: nothing of "old" may remain.
TEST(Resolve, AddressToNameGivesTheOfficialName) {
    KovaString sName = "old";
    KovaString sMessage;
    ASSERT_TRUE(KovaAddressToNameImpl("127.0.0.1", sName, sMessage));
    EXPECT_EQ(sName, "localhost");
    EXPECT_EQ(sMessage, "");
}

TEST(Resolve, FailedNameLookupReportsAndLeavesTheListAlone) {
    kvtest::LogCapture log;
    KovaStringVector addresses{"kept"};
    KovaString sMessage;
    EXPECT_FALSE(KovaNameToAddressImpl(kUnresolvable, addresses, sMessage));
    EXPECT_EQ(addresses, KovaStringVector{"kept"});
    // rfind with start position 0 can match only at the very beginning, so a result of 0 means
    // "starts with". The text after the prefix is not compared.
    EXPECT_EQ(sMessage.rfind("KovaUtilities::KovaNameToAddress: ", 0), 0u) << sMessage;
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, 1);
    EXPECT_EQ(records[0].second, "KovaUtilities::KovaNameToAddress: gethostbyname failed");
}

TEST(Resolve, ExceptionTextsHaveTheirPrefixAndCodeZero) {
    struct Case {
        KovaSupport::KovaException e;
        const char* pszText;
    };
    // The member e is a plain KovaException, so the derived objects are sliced when the table is
    // built. Text and code must therefore live in the base class to survive.
    const Case cases[] = {
        {KovaUnableToResolveNameException(""), "KovaUnableToResolveNameException - "},
        {KovaUnableToResolveNameException("host"), "KovaUnableToResolveNameException - host"},
        {KovaUnableToResolveAddressException(""), "KovaUnableToResolveAddressException - "},
        {KovaUnableToResolveAddressException("1.2"), "KovaUnableToResolveAddressException - 1.2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.e.getText(), c.pszText);
        EXPECT_EQ(c.e.getCode(), 0);
    }
    // Catching by the base type checks that callers need no handler for the specific class.
    try {
        throw KovaUnableToResolveNameException("x");
    } catch (const KovaSupport::KovaException& e) {
        EXPECT_EQ(e.getText(), "KovaUnableToResolveNameException - x");
    }
}

// Even threads look up the name and odd ones the address, 100 times each, so both directions
// overlap. The classic resolver calls return static storage, which lookups running at once could
// overwrite for each other.
TEST(Resolve, LookupsFromSeveralThreadsGiveTheSameResults) {
    std::atomic<int> nWrong(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&nWrong, t] {
            for (int i = 0; i < 100; ++i) {
                KovaString sMessage;
                if (t % 2 == 0) {
                    KovaStringVector addresses;
                    if (!KovaNameToAddressImpl("localhost", addresses, sMessage) ||
                        addresses.empty() || addresses[0] != "127.0.0.1") {
                        // Mismatches are only counted here and checked once after the joins, so a
                        // bad result does not stop the remaining lookups.
                        ++nWrong;
                    }
                } else {
                    KovaString sName;
                    if (!KovaAddressToNameImpl("127.0.0.1", sName, sMessage) ||
                        sName != "localhost") {
                        ++nWrong;
                    }
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(nWrong.load(), 0);
}
