// Descriptor exhaustion: a sink process whose descriptor limit is used up cannot accept the
// notifier waiting in its backlog. It must keep running without spinning a core, and deliver
// the notification once descriptors are free again.
#include "KovaNotification.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using namespace KovaNet;

class ExhaustionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExhaustionTest, SinkWaitsQuietlyAndServesAgain) {
    kvtest::TempDir pipeDir;
    kvtest::ScopedEnv dir("KVNET_PIPE_DIR", pipeDir.path().c_str());
    kvtest::ChildProcess child(
        kvtest::binaryDir() + "/exhaust_sink", {},
        {std::string("PXINTF_CALLB_CONN_TYPE=") + GetParam(), "KVNET_PIPE_DIR=" + pipeDir.path()});
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine));
    ASSERT_EQ(sLine.rfind("address ", 0), 0u) << sLine;
    KovaString sAddress = sLine.substr(8);
    ASSERT_TRUE(child.readLine(sLine));
    ASSERT_EQ(sLine, "exhausted");

    // The connection completes in the sink's backlog; only its accept fails.
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, 0));
    spProxy->remoteNotify(KovaSupport::KovaNotification(77));

    ASSERT_TRUE(child.readLine(sLine, std::chrono::seconds(20)));
    double fCpu = 0, fWall = 0;
    int nFailures = 0;
    ASSERT_EQ(std::sscanf(sLine.c_str(), "cpu %lf wall %lf failures %d", &fCpu, &fWall, &nFailures),
              3)
        << sLine;
    std::printf("%s: %s\n", GetParam(), sLine.c_str());
    // A sink that retried at once would burn the whole period; a paused retry costs little.
    EXPECT_LT(fCpu, 0.25 * fWall) << sLine;
    // It kept trying (paused), rather than giving up on its server.
    EXPECT_GE(nFailures, 2) << sLine;
    ASSERT_TRUE(child.readLine(sLine, std::chrono::seconds(20)));
    EXPECT_EQ(sLine, "delivered 77");
    EXPECT_EQ(child.wait(), 0) << child.remainingOutput();
}

INSTANTIATE_TEST_SUITE_P(Transports, ExhaustionTest, ::testing::Values("pipe", "socket"));
