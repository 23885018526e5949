// The kvnet command and the example programs, started as processes the way a user starts them.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace {

// Runs a program with standard error joined to the captured standard output.
kvtest::ChildProcess start(const std::string& sProgram, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", sProgram};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return kvtest::ChildProcess("/bin/sh", shellArgs, env);
}

struct Outcome {
    int nExit;
    std::string sOutput;
};

Outcome run(const std::string& sProgram, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
    kvtest::ChildProcess child = start(sProgram, args, env);
    int nExit = child.wait(std::chrono::seconds(30));
    return {nExit, child.remainingOutput()};
}

class ToolTest : public ::testing::Test {
protected:
    kvtest::TempDir m_pipeDir;
    std::vector<std::string> env() const { return {"KVNET_PIPE_DIR=" + m_pipeDir.path()}; }
};

// Reads the address and handle lines that "kvnet sink" prints first.
void readSinkHeader(kvtest::ChildProcess& sink, std::string& sAddress, std::string& sHandle) {
    std::string sLine;
    ASSERT_TRUE(sink.readLine(sLine)) << "sink printed nothing";
    ASSERT_EQ(sLine.rfind("address ", 0), 0u) << sLine;
    sAddress = sLine.substr(8);
    ASSERT_TRUE(sink.readLine(sLine));
    ASSERT_EQ(sLine.rfind("handle ", 0), 0u) << sLine;
    sHandle = sLine.substr(7);
}

} // namespace

class ToolTransportTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolTransportTest, SinkPrintsEachNotificationThatNotifySends) {
    const std::string sTransport = GetParam();
    kvtest::ChildProcess sink = start(
        KVNET_TOOL, {"sink", "--transport", sTransport, "--count", "2", "--timeout", "30"}, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    EXPECT_EQ(sAddress.rfind(sTransport + ":", 0), 0u) << sAddress;

    Outcome notify = run(KVNET_TOOL, {"notify", sAddress, sHandle, "5", "6"}, env());
    EXPECT_EQ(notify.nExit, 0) << notify.sOutput;
    if (sTransport == "udp") {
        EXPECT_NE(notify.sOutput.find("delivery is not confirmed"), std::string::npos);
    } else {
        EXPECT_NE(notify.sOutput.find("delivered id 5"), std::string::npos) << notify.sOutput;
    }
    std::string sLine;
    ASSERT_TRUE(sink.readLine(sLine));
    EXPECT_NE(sLine.find("handle=" + sHandle + " id=5"), std::string::npos) << sLine;
    ASSERT_TRUE(sink.readLine(sLine));
    EXPECT_NE(sLine.find("handle=" + sHandle + " id=6"), std::string::npos) << sLine;
    EXPECT_EQ(sink.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ToolTransportTest, ::testing::Values("pipe", "socket", "udp"));

TEST_F(ToolTest, SinkEndsCleanlyOnSigterm) {
    kvtest::ChildProcess sink = start(KVNET_TOOL, {"sink", "--timeout", "30"}, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    sink.kill(SIGTERM);
    EXPECT_EQ(sink.wait(), 0);
}

TEST_F(ToolTest, SinkTimeoutBeforeCountExitsOne) {
    Outcome sink = run(KVNET_TOOL, {"sink", "--count", "1", "--timeout", "1"}, env());
    EXPECT_EQ(sink.nExit, 1) << sink.sOutput;
    EXPECT_NE(sink.sOutput.find("time-out"), std::string::npos) << sink.sOutput;
}

TEST_F(ToolTest, SinkNamesAMissingPipeDirectory) {
    std::string sMissing = m_pipeDir.path() + "/missing";
    Outcome sink = run(KVNET_TOOL, {"sink", "--transport", "pipe", "--timeout", "5"},
                       {"KVNET_PIPE_DIR=" + sMissing});
    EXPECT_EQ(sink.nExit, 1);
    EXPECT_NE(sink.sOutput.find(sMissing), std::string::npos) << sink.sOutput;
    EXPECT_NE(sink.sOutput.find("KVNET_PIPE_DIR"), std::string::npos) << sink.sOutput;
}

TEST_F(ToolTest, NotifyFailuresExitOneWithTheReason) {
    struct Case {
        std::vector<std::string> args;
        std::string sExpected;
    } cases[] = {
        {{"notify", "pipe:nobody-listens", "0"},
         "KovaPipeConnection::establish: connection request failed. (ENOENT 2)"},
        {{"notify", "tcp:127.0.0.1:5023", "0"}, "is not a callback address"},
        {{"notify", "pipe", "0"}, "is not a"},
        // A label longer than 63 characters is refused by the resolver without a query.
        {{"notify", "udp:" + std::string(70, 'a') + ".invalid:5023", "0"}, "could not be sent"},
    };
    for (const Case& c : cases) {
        Outcome notify = run(KVNET_TOOL, c.args, env());
        EXPECT_EQ(notify.nExit, 1) << c.args[1];
        EXPECT_NE(notify.sOutput.find(c.sExpected), std::string::npos)
            << c.args[1] << ": " << notify.sOutput;
    }
}

TEST_F(ToolTest, UsageErrorsExitTwoWithAHint) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"sink", "--count", "x"},
        {"sink", "--transport", "carrier-pigeon"},
        {"notify", "pipe:x"},
        {"notify", "pipe:x", "not-a-number"},
        {"demo", "extra"},
    };
    for (const auto& args : cases) {
        Outcome outcome = run(KVNET_TOOL, args, env());
        EXPECT_EQ(outcome.nExit, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(outcome.sOutput.find("kvnet --help"), std::string::npos) << outcome.sOutput;
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"sink", "--help"}, {"notify", "--help"}, {"demo", "--help"}}) {
        EXPECT_EQ(run(KVNET_TOOL, args, env()).nExit, 0) << args[0];
    }
}

TEST_F(ToolTest, DemoWorksWithoutAPipeDirectory) {
    // As on a fresh machine: no KVNET_PIPE_DIR, and the default directory is not there.
    kvtest::ScopedEnv noDir("KVNET_PIPE_DIR", nullptr);
    Outcome demo = run(KVNET_TOOL, {"demo"});
    EXPECT_EQ(demo.nExit, 0) << demo.sOutput;
    EXPECT_NE(demo.sOutput.find("every transport worked"), std::string::npos) << demo.sOutput;
    EXPECT_NE(demo.sOutput.find("00 00 00 07 00 00 00 00"), std::string::npos) << demo.sOutput;
}

class ExampleTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ExampleTest, NotifierReachesReceiverWithItsContent) {
    std::vector<std::string> receiverEnv = env();
    receiverEnv.push_back(std::string("PXINTF_CALLB_CONN_TYPE=") + GetParam());
    kvtest::ChildProcess receiver(KVNET_RECEIVER, {}, receiverEnv);
    std::string sLine;
    ASSERT_TRUE(receiver.readLine(sLine));
    std::string sAddress = sLine.substr(0, sLine.find(' '));
    std::string sHandle = sLine.substr(sLine.find(' ') + 1);

    Outcome notifier = run(KVNET_NOTIFIER, {sAddress, sHandle, "hello there", "42"}, env());
    EXPECT_EQ(notifier.nExit, 0) << notifier.sOutput;
    ASSERT_TRUE(receiver.readLine(sLine));
    EXPECT_EQ(sLine, "received \"hello there\" 42");
    EXPECT_EQ(receiver.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ExampleTest, ::testing::Values("pipe", "socket", "udp"));
