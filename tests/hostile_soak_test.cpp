// A short soak: eight notifier processes against one sink process, in two rounds. Over pipe and
// TCP every notification arrives exactly once; over UDP none arrives twice and the loss is
// reported. The sink's descriptor count after the second round equals the one after the first.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

#ifdef KVNET_TEST_SANITIZED
constexpr int kFirstRound = 10;
constexpr int kSecondRound = 65;
#else
constexpr int kFirstRound = 25;
constexpr int kSecondRound = 225;
#endif
constexpr int kNotifiers = 8;

struct Status {
    long nDistinct = -1;
    long nRepeated = 0;
    int nDescriptors = 0;
    long nResidentKiB = 0;
};

class SoakTest : public ::testing::TestWithParam<const char*> {
protected:
    SoakTest() : m_dir("KVNET_PIPE_DIR", m_pipeDir.path().c_str()) {}
    bool datagrams() const { return std::string(GetParam()) == "udp"; }
    std::vector<std::string> env() const {
        return {std::string("PXINTF_CALLB_CONN_TYPE=") + GetParam(),
                "KVNET_PIPE_DIR=" + m_pipeDir.path()};
    }

    // Runs one round: kNotifiers processes of nEach notifications, ids from nFirst up.
    void round(const std::string& sAddress, long nFirst, int nEach) {
        std::vector<std::unique_ptr<kvtest::ChildProcess>> notifiers;
        for (int i = 0; i < kNotifiers; ++i) {
            notifiers.push_back(std::make_unique<kvtest::ChildProcess>(
                kvtest::binaryDir() + "/soak_notifier",
                std::vector<std::string>{sAddress, std::to_string(nEach),
                                         std::to_string(nFirst + i * nEach)},
                env()));
        }
        for (auto& spNotifier : notifiers) {
            std::string sLine;
            ASSERT_TRUE(spNotifier->readLine(sLine, std::chrono::seconds(60)));
            EXPECT_EQ(sLine, "sent " + std::to_string(nEach) + " 0");
            EXPECT_EQ(spNotifier->wait(), 0);
        }
    }

    // The sink's reports until one counts nExpected; for datagrams, the last one that comes.
    Status statusAt(kvtest::ChildProcess& sink, long nExpected) {
        Status status;
        std::string sLine;
        auto timeout = datagrams() ? std::chrono::seconds(3) : std::chrono::seconds(60);
        while (status.nDistinct + status.nRepeated < nExpected && sink.readLine(sLine, timeout)) {
            EXPECT_EQ(std::sscanf(sLine.c_str(), "status %ld %ld %d %ld", &status.nDistinct,
                                  &status.nRepeated, &status.nDescriptors, &status.nResidentKiB),
                      4)
                << sLine;
        }
        return status;
    }

    kvtest::TempDir m_pipeDir;
    kvtest::ScopedEnv m_dir;
};

} // namespace

TEST_P(SoakTest, EightNotifierProcessesInTwoRounds) {
    const long nFirst = kNotifiers * kFirstRound;
    const long nTotal = nFirst + kNotifiers * kSecondRound;
    kvtest::ChildProcess sink(kvtest::binaryDir() + "/soak_sink", {std::to_string(nTotal)}, env());
    std::string sLine;
    ASSERT_TRUE(sink.readLine(sLine));
    ASSERT_EQ(sLine.rfind("address ", 0), 0u) << sLine;
    std::string sAddress = sLine.substr(8);

    round(sAddress, 0, kFirstRound);
    Status first = statusAt(sink, nFirst);
    round(sAddress, nFirst, kSecondRound);
    Status last = statusAt(sink, nTotal);

    EXPECT_EQ(last.nRepeated, 0);
    if (datagrams()) {
        EXPECT_LE(last.nDistinct, nTotal);
        std::printf("udp: %ld of %ld notifications arrived\n", last.nDistinct, nTotal);
    } else {
        EXPECT_EQ(first.nDistinct, nFirst);
        EXPECT_EQ(last.nDistinct, nTotal);
        EXPECT_EQ(last.nDescriptors, first.nDescriptors);
    }
    std::printf("descriptors %d then %d, resident %ld KiB then %ld KiB\n", first.nDescriptors,
                last.nDescriptors, first.nResidentKiB, last.nResidentKiB);
    sink.kill(SIGTERM);
    EXPECT_EQ(sink.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, SoakTest, ::testing::Values("pipe", "socket", "udp"));
