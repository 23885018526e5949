// The kvnet command and the example programs, started as processes the way a user starts them.
#include "JsonReader.hpp"
#include "KovaVersion.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs a program with standard error joined to the captured standard output.
kvtest::ChildProcess start(const std::string& sProgram, const std::vector<std::string>& args,
                           const std::vector<std::string>& env = {}) {
    // The shell takes sProgram as $0 and the arguments as "$@", so they are never parsed again and
    // blanks or quotes in them survive, as in a"b. The exec puts the program in the shell's place,
    // so a signal sent to the child reaches the program itself.
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", sProgram};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return kvtest::ChildProcess("/bin/sh", shellArgs, env);
}

// How a finished program ended. Since run() goes through start(), sOutput holds standard output
// and standard error in the order they were written.
struct Outcome {
    int nExit;
    std::string sOutput;
};

Outcome run(const std::string& sProgram, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
    kvtest::ChildProcess child = start(sProgram, args, env);
    // The limit keeps a program that hangs from blocking the whole test run. The output is
    // collected after the exit, so nothing written late is missed.
    int nExit = child.wait(std::chrono::seconds(30));
    return {nExit, child.remainingOutput()};
}

// Gives each test a pipe directory of its own. A pipe address holds only a name, so the sink and
// the notifier of one test must both be started with env() to look in the same directory.
class ToolTest : public ::testing::Test {
protected:
    kvtest::TempDir m_pipeDir;
    std::vector<std::string> env() const { return {"KVNET_PIPE_DIR=" + m_pipeDir.path()}; }
};

// The text after sKey in sLine, up to the first of sEnd.
std::string textAfter(const std::string& sLine, const std::string& sKey, const char* pszEnd) {
    std::size_t nStart = sLine.find(sKey);
    // A missing key gives an empty string, which readSinkHeader turns into a failure for the
    // address and the handle.
    if (nStart == std::string::npos) {
        return "";
    }
    nStart += sKey.size();
    // pszEnd is a set of characters, not a word. If none of them follows, find_first_of gives
    // npos, the length becomes huge and substr cuts it at the end of the line. With the key
    // "handle": and the end "}", the text "handle":17} gives 17.
    return sLine.substr(nStart, sLine.find_first_of(pszEnd, nStart) - nStart);
}

// Reads the address and handle lines that "kvnet sink" prints first; with --json, one object.
// A TCP or UDP sink whose default port was taken says so first, naming the port it uses.
void readSinkHeader(kvtest::ChildProcess& sink, std::string& sAddress, std::string& sHandle) {
    std::string sLine;
    // ASSERT macros need a function that returns void, hence the results in reference parameters.
    // A failure leaves only this helper: the calling test goes on, with sAddress and sHandle
    // possibly empty.
    ASSERT_TRUE(sink.readLine(sLine)) << "sink printed nothing";
    static const std::regex moved("kvnet sink: port 5023 was taken; the sink listens on port "
                                  "([0-9]+)");
    std::smatch match;
    std::string sMovedTo;
    if (std::regex_match(sLine, match, moved)) {
        // The match points into sLine, so the port has to be copied before the next readLine()
        // overwrites that string.
        sMovedTo = match[1];
        ASSERT_TRUE(sink.readLine(sLine)) << "sink printed no address";
    }
    // rfind with position 0 can match only at the start, so this asks whether the line begins with
    // a brace, that is, whether the sink writes JSON.
    if (sLine.rfind("{", 0) == 0) {
        ASSERT_NE(sLine.find("\"sink\":{"), std::string::npos) << sLine;
        sAddress = textAfter(sLine, "\"address\":\"", "\"");
        // The handle is a bare number, so it is read up to the closing brace; this relies on it
        // being the last member of its object.
        sHandle = textAfter(sLine, "\"handle\":", "}");
        ASSERT_FALSE(sAddress.empty() || sHandle.empty()) << sLine;
    } else {
        ASSERT_EQ(sLine.rfind("address ", 0), 0u) << sLine;
        sAddress = sLine.substr(8);
        ASSERT_TRUE(sink.readLine(sLine));
        ASSERT_EQ(sLine.rfind("handle ", 0), 0u) << sLine;
        sHandle = sLine.substr(7);
    }
    if (!sMovedTo.empty()) {
        EXPECT_EQ(sAddress.substr(sAddress.rfind(':') + 1), sMovedTo) << sAddress;
    }
}

} // namespace

class ToolTransportTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ToolTransportTest, SinkPrintsEachNotificationThatNotifySends) {
    const std::string sTransport = GetParam();
    // The sink ends by itself after two notifications; the time-out only bounds a run in which one
    // of them never arrives.
    kvtest::ChildProcess sink = start(
        KVNET_TOOL, {"sink", "--transport", sTransport, "--count", "2", "--timeout", "30"}, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    EXPECT_EQ(sAddress.rfind(sTransport + ":", 0), 0u) << sAddress;

    Outcome notify = run(KVNET_TOOL, {"notify", sAddress, sHandle, "5", "6"}, env());
    EXPECT_EQ(notify.nExit, 0) << notify.sOutput;
    // The two kinds of transport are worded differently: a datagram is reported as not confirmed,
    // while for a connection the tool names the id it sent and must not claim that it was
    // delivered.
    if (sTransport == "udp") {
        EXPECT_NE(notify.sOutput.find("delivery is not confirmed"), std::string::npos);
    } else {
        // Written is all a plain notifier knows.
        EXPECT_NE(notify.sOutput.find("sent id 5"), std::string::npos) << notify.sOutput;
        EXPECT_NE(notify.sOutput.find("delivery is unconfirmed"), std::string::npos)
            << notify.sOutput;
        EXPECT_EQ(notify.sOutput.find("delivered"), std::string::npos) << notify.sOutput;
    }
    // Each id is a connection of its own, dispatched when it is complete: two in a row may be
    // dispatched either way round.
    std::string sFirst, sSecond;
    ASSERT_TRUE(sink.readLine(sFirst));
    ASSERT_TRUE(sink.readLine(sSecond));
    // Puts the lines in the order of the ids, so the checks below hold whichever was dispatched
    // first. Only the line with id 6 can trigger the swap.
    if (sFirst.find(" id=6") != std::string::npos) {
        std::swap(sFirst, sSecond);
    }
    EXPECT_NE(sFirst.find("handle=" + sHandle + " id=5"), std::string::npos) << sFirst;
    EXPECT_NE(sSecond.find("handle=" + sHandle + " id=6"), std::string::npos) << sSecond;
    // Exit code 0 means the count was reached; SinkTimeoutBeforeCountExitsOne covers the other
    // end, where the time runs out first.
    EXPECT_EQ(sink.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ToolTransportTest, ::testing::Values("pipe", "socket", "udp"));

class ToolNetworkTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

// Scripts join standard error to the lines they parse: the moved port is said there all the
// same, before the address, and names the port in it.
TEST_P(ToolNetworkTest, SinkSaysWhichPortWasTakenAndWhichItUses) {
    const std::string sTransport = GetParam();
    // TCP and UDP have separate port spaces, so the blocking socket must be of the sink's own
    // kind: a TCP socket on 5023 would leave UDP port 5023 free.
    int nType = sTransport == "udp" ? SOCK_DGRAM : SOCK_STREAM;
    int fd = ::socket(AF_INET, nType | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5023);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As in the library's own test: when 5023 is really taken already (another sink), the
    // sink has to step over it all the same.
    int nOne = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &nOne, sizeof nOne);
    // Either outcome leaves port 5023 occupied, by this socket or by another one, and that is all
    // the test needs. Other errors end it here.
    ASSERT_TRUE(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 ||
                errno == EADDRINUSE);
    // With SO_REUSEADDR set on both sides, Linux lets a second TCP socket bind to a port on which
    // nobody listens. Listening makes the port truly taken.
    if (nType == SOCK_STREAM) {
        ::listen(fd, 1);
    }
    kvtest::ChildProcess sink =
        start(KVNET_TOOL, {"sink", "--transport", sTransport, "--timeout", "30"}, env());
    std::string sNotice, sAddress;
    ASSERT_TRUE(sink.readLine(sNotice)) << "sink printed nothing";
    std::smatch match;
    // The match refers to sNotice, which is why the address is read into a string of its own:
    // match[1] is still needed after that. The regex may be a temporary, as the match keeps
    // nothing of it.
    ASSERT_TRUE(std::regex_match(
        sNotice, match,
        std::regex("kvnet sink: port 5023 was taken; the sink listens on port ([0-9]+)")))
        << sNotice;
    ASSERT_TRUE(sink.readLine(sAddress));
    EXPECT_EQ(sAddress, "address " + sTransport + ":127.0.0.1:" + match[1].str());
    // No count was given, so the signal is what ends this sink before its time-out, and that must
    // count as success.
    sink.kill(SIGTERM);
    EXPECT_EQ(sink.wait(), 0);
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Transports, ToolNetworkTest, ::testing::Values("socket", "udp"));

TEST_F(ToolTest, SinkEndsCleanlyOnSigterm) {
    kvtest::ChildProcess sink = start(KVNET_TOOL, {"sink", "--timeout", "30"}, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    // The header has been read by now, so the signal meets a sink that is up and not a program
    // still starting.
    sink.kill(SIGTERM);
    EXPECT_EQ(sink.wait(), 0);
}

TEST_F(ToolTest, SinkTimeoutBeforeCountExitsOne) {
    // Nothing notifies this sink, so its one second passes with the count at 0 of 1, which is a
    // failure and not a normal end.
    Outcome sink = run(KVNET_TOOL, {"sink", "--count", "1", "--timeout", "1"}, env());
    EXPECT_EQ(sink.nExit, 1) << sink.sOutput;
    EXPECT_NE(sink.sOutput.find("time-out"), std::string::npos) << sink.sOutput;
}

TEST_F(ToolTest, SinkNamesAMissingPipeDirectory) {
    // The parent directory exists and only the last part is missing, so the message can be checked
    // for the exact path and for the variable that set it.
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
        {{"notify", "pipe", "0"}, "is not a"},
        // A label longer than 63 characters is refused by the resolver without a query.
        {{"notify", "udp:" + std::string(70, 'a') + ".invalid:5023", "0"}, "could not be sent"},
    };
    for (const Case& c : cases) {
        // env() names an empty directory, so the first case finds no socket file and fails with
        // ENOENT. The address, args[1], labels a failing case.
        Outcome notify = run(KVNET_TOOL, c.args, env());
        EXPECT_EQ(notify.nExit, 1) << c.args[1];
        EXPECT_NE(notify.sOutput.find(c.sExpected), std::string::npos)
            << c.args[1] << ": " << notify.sOutput;
    }
}

// Each mistake is said as what it is, with where the sink was looked for and what to do; the
// library's own text comes first, unchanged.
TEST_F(ToolTest, NotifyAndSinkErrorsSayWhatToDo) {
    const std::string sDir = m_pipeDir.path();
    // A socket file that nothing listens on, as a sink that was killed leaves it.
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string sStale = sDir + "/stale";
        // The structure was zeroed and one byte is held back, so the path stays terminated. A path
        // longer than sun_path allows would be cut short, and the stale file would then not be
        // where the cases look for it.
        std::strncpy(addr.sun_path, sStale.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any case runs.
    std::ofstream(sDir + "/file") << "not a directory\n";
    // A TCP port that is bound but not listening: connecting is refused, and no one else can
    // take it while the test runs.
    int fdPort = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fdPort, 0);
    struct sockaddr_in inet = {};
    inet.sin_family = AF_INET;
    inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one; getsockname() below reads back
    // which, in network byte order. The descriptor stays open until the loop over the cases is
    // done, since closing it would release the port.
    ASSERT_EQ(::bind(fdPort, reinterpret_cast<struct sockaddr*>(&inet), sizeof inet), 0);
    socklen_t nLength = sizeof inet;
    ASSERT_EQ(::getsockname(fdPort, reinterpret_cast<struct sockaddr*>(&inet), &nLength), 0);
    const std::string sPort = std::to_string(ntohs(inet.sin_port));

    // One run of the tool: each text in expected has to occur somewhere in the output, and sNot,
    // unless it is empty, must not occur at all. The latter catches advice meant for a different
    // mistake, such as the stale socket file for a TCP address.
    struct Case {
        const char* pszWhat;
        std::string sPipeDir; // KVNET_PIPE_DIR
        std::vector<std::string> args;
        int nExit;
        std::vector<std::string> expected;
        std::string sNot; // must not be said
    } cases[] = {
        {"no sink",
         sDir,
         {"notify", "pipe:none", "0"},
         1,
         {"KovaPipeConnection::establish: connection request failed. (ENOENT 2)\n",
          "no sink at pipe:none: there is no socket file " + sDir + "/none",
          "KVNET_PIPE_DIR=" + sDir, "Is the sink running, with the same KVNET_PIPE_DIR?"},
         ""},
        {"no sink, confirmed delivery",
         sDir,
         {"notify", "--confirm", "pipe:none", "0"},
         1,
         {"(ENOENT 2)\n", "no sink at pipe:none", "Is the sink running"},
         ""},
        {"stale socket",
         sDir,
         {"notify", "pipe:stale", "0"},
         1,
         {"KovaPipeConnection::establish: connection request failed. (ECONNREFUSED 111)\n",
          "nothing listens at " + sDir + "/stale (pipe:stale); a stale socket file?",
          "kvnet list --clean"},
         ""},
        {"TCP port with nothing",
         sDir,
         {"notify", "socket:127.0.0.1:" + sPort, "0"},
         1,
         {"KovaSocketConnection::establish: connection request failed. (ECONNREFUSED 111)\n",
          "nothing listens at host 127.0.0.1 port " + sPort},
         "stale socket file"},
        {"regular file as the directory, notify",
         sDir + "/file",
         {"notify", "pipe:x", "0"},
         1,
         {"(ENOTDIR 20)\n",
          "the pipe directory " + sDir + "/file/ is not a directory but a regular file",
          "KVNET_PIPE_DIR=" + sDir + "/file"},
         "does not exist"},
        {"regular file as the directory, sink",
         sDir + "/file",
         {"sink", "--timeout", "5"},
         1,
         {"kvnet sink: the pipe directory " + sDir +
          "/file/ is not a directory but a regular file"},
         "does not exist"},
        {"missing directory",
         sDir + "/missing",
         {"notify", "pipe:x", "0"},
         1,
         {"(ENOENT 2)\n", "the pipe directory " + sDir + "/missing/ does not exist",
          "KVNET_PIPE_DIR=" + sDir + "/missing"},
         ""},
        // The library uses its default directory then, which may or may not exist here.
        {"relative directory, notify",
         "relative/pipes",
         {"notify", "pipe:x", "0"},
         1,
         {"KVNET_PIPE_DIR 'relative/pipes' is a relative path, which the library ignores: it "
          "uses its default directory /"},
         ""},
        {"relative directory, sink",
         "relative/pipes",
         {"sink", "--count", "1", "--timeout", "1"},
         1,
         {"kvnet sink: ", "KVNET_PIPE_DIR 'relative/pipes' is a relative path, which the library "
                          "ignores: it uses its default directory /"},
         ""},
        {"unknown scheme",
         sDir,
         {"notify", "tcp:127.0.0.1:" + sPort, "0"},
         2,
         {"'tcp:127.0.0.1:" + sPort + "' is not a callback address: 'tcp' is not a transport",
          "kvnet --help"},
         "establish"},
        {"transport without endpoint",
         sDir,
         {"notify", "socket", "0"},
         1,
         {"'socket' is not a complete callback address (no endpoint after 'socket:')"},
         ""},
    };
    for (const Case& c : cases) {
        // Each case brings its own directory instead of env(), because a wrong KVNET_PIPE_DIR is
        // itself one of the mistakes under test.
        Outcome outcome = run(KVNET_TOOL, c.args, {"KVNET_PIPE_DIR=" + c.sPipeDir});
        // An address with an unknown scheme is a usage error and exits with 2; a known transport
        // without an endpoint, a missing sink or a bad directory exits with 1.
        EXPECT_EQ(outcome.nExit, c.nExit) << c.pszWhat << ": " << outcome.sOutput;
        for (const std::string& sExpected : c.expected) {
            EXPECT_NE(outcome.sOutput.find(sExpected), std::string::npos)
                << c.pszWhat << ": " << outcome.sOutput;
        }
        // An empty string is found at position 0 of every text, so without this guard each case
        // with nothing to exclude would fail.
        if (!c.sNot.empty()) {
            EXPECT_EQ(outcome.sOutput.find(c.sNot), std::string::npos)
                << c.pszWhat << ": " << outcome.sOutput;
        }
    }
    ::close(fdPort);
}

TEST_F(ToolTest, UsageErrorsExitTwoWithAHint) {
    // The numeric cases lie just outside what is accepted: 2147483647 is the largest --int and
    // 32767 the largest --short, while --long goes from -2147483648 to 4294967295.
    // NotifyWritesTypedValuesInOrder sends the values on the inner side of these limits, so a
    // change to a range touches both tests.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"bogus"},
        {"sink", "--count", "x"},
        {"sink", "--transport", "carrier-pigeon"},
        {"notify", "pipe:x"},
        {"notify", "pipe:x", "not-a-number"},
        {"demo", "extra"},
        {"version", "extra"},
        {"--bogus"},
        {"sink", "--bogus"},
        {"sink", "--json=yes"},
        {"sink", "--stats", "0"},
        {"sink", "--count"},
        // Values that do not fit their type, and content given twice.
        {"notify", "pipe:x", "0", "--int", "2147483648"},
        {"notify", "pipe:x", "0", "--int=-2147483649"},
        {"notify", "pipe:x", "0", "--short", "32768"},
        {"notify", "pipe:x", "0", "--short", "-32769"},
        {"notify", "pipe:x", "0", "--long", "4294967296"},
        {"notify", "pipe:x", "0", "--long", "-2147483649"},
        {"notify", "pipe:x", "0", "--int", "0x10"},
        {"notify", "pipe:x", "0", "--bool", "yes"},
        {"notify", "pipe:x", "0", "--string"},
        {"notify", "pipe:x", "0", "5", "--int", "1"},
        // An address whose scheme is no transport.
        {"notify", "tcp:127.0.0.1:5023", "0"},
    };
    for (const auto& args : cases) {
        Outcome outcome = run(KVNET_TOOL, args, env());
        // The first case has no arguments, and back() on an empty vector is undefined, hence the
        // label in its place.
        EXPECT_EQ(outcome.nExit, 2) << (args.empty() ? "(none)" : args.back());
        EXPECT_NE(outcome.sOutput.find("kvnet --help"), std::string::npos) << outcome.sOutput;
    }
    // Asking for help is no usage error: it exits with 0, both for the command as a whole and
    // after a subcommand.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"sink", "--help"}, {"notify", "--help"}, {"demo", "--help"}}) {
        EXPECT_EQ(run(KVNET_TOOL, args, env()).nExit, 0) << args[0];
    }
}

TEST_F(ToolTest, DemoWorksWithoutAPipeDirectory) {
    // As on a fresh machine: no KVNET_PIPE_DIR, and the default directory is not there.
    kvtest::ScopedEnv noDir("KVNET_PIPE_DIR", nullptr);
    // Nothing is passed as environment here, not even env(), so that the child sees the variable
    // the way noDir leaves it.
    Outcome demo = run(KVNET_TOOL, {"demo"});
    EXPECT_EQ(demo.nExit, 0) << demo.sOutput;
    EXPECT_NE(demo.sOutput.find("every transport worked"), std::string::npos) << demo.sOutput;
    // The value 7 as a long on the wire: four bytes with the most significant first, then four
    // zero bytes.
    EXPECT_NE(demo.sOutput.find("00 00 00 07 00 00 00 00"), std::string::npos) << demo.sOutput;
}

class ExampleTest : public ToolTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ExampleTest, NotifierReachesReceiverWithItsContent) {
    std::vector<std::string> receiverEnv = env();
    // The receiver takes its transport from this variable, so one test body serves all three
    // parameters. The notifier needs no such setting, as the address it is given starts with the
    // transport.
    receiverEnv.push_back(std::string("PXINTF_CALLB_CONN_TYPE=") + GetParam());
    // Started directly and not through start(), so the lines read below are not mixed with what
    // the receiver writes to standard error.
    kvtest::ChildProcess receiver(KVNET_RECEIVER, {}, receiverEnv);
    std::string sLine;
    ASSERT_TRUE(receiver.readLine(sLine));
    // The first line is the address, a blank and the handle: "pipe:x 3" splits into "pipe:x" and
    // "3". Splitting at the first blank is enough because the address has none.
    std::string sAddress = sLine.substr(0, sLine.find(' '));
    std::string sHandle = sLine.substr(sLine.find(' ') + 1);

    Outcome notifier = run(KVNET_NOTIFIER, {sAddress, sHandle, "hello there", "42"}, env());
    EXPECT_EQ(notifier.nExit, 0) << notifier.sOutput;
    ASSERT_TRUE(receiver.readLine(sLine));
    EXPECT_EQ(sLine, "received \"hello there\" 42");
    EXPECT_EQ(receiver.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transports, ExampleTest, ::testing::Values("pipe", "socket", "udp"));

TEST_F(ToolTest, ExampleNotifierSaysWhatToCheck) {
    const std::string sDir = m_pipeDir.path();
    {
        // The socket is bound and closed without a listen(). Closing does not remove the file, so
        // connecting to it is refused, whereas pipe:none has no file at all; the two cases must
        // get different advice.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, (sDir + "/stale").c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    const struct {
        const char* pszAddress;
        std::string sExpected;
    } cases[] = {
        {"pipe:none", "notifier: no socket file " + sDir +
                          "/none; is the receiver running, "
                          "with the same KVNET_PIPE_DIR?"},
        {"pipe:stale", "notifier: nothing listens at pipe:stale; a stale socket file"},
    };
    for (const auto& c : cases) {
        Outcome notifier = run(KVNET_NOTIFIER, {c.pszAddress, "0", "hello", "1"}, env());
        EXPECT_EQ(notifier.nExit, 1) << notifier.sOutput;
        EXPECT_NE(notifier.sOutput.find(c.sExpected), std::string::npos) << notifier.sOutput;
    }
}

TEST_F(ToolTest, ReceiverSaysWhatToDoWithoutAPipeDirectory) {
    std::string sMissing = m_pipeDir.path() + "/missing";
    Outcome receiver = run(KVNET_RECEIVER, {}, {"KVNET_PIPE_DIR=" + sMissing});
    EXPECT_EQ(receiver.nExit, 1);
    // The trailing slash is part of the check: the message shows the directory in the form with a
    // slash at its end.
    EXPECT_NE(receiver.sOutput.find(sMissing + "/"), std::string::npos) << receiver.sOutput;
    EXPECT_NE(receiver.sOutput.find("set KVNET_PIPE_DIR"), std::string::npos) << receiver.sOutput;
}

// ---- reading the output ------------------------------------------------------------------

namespace {

using kvtest::JsonObject;
using kvtest::parseJsonObject;

// Accepts a time with exactly six decimals of a second and either Z or a numeric offset, such as
// 12:00:00.000042+01:00. A time without an offset does not match.
const char* const kRfc3339 =
    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}(Z|[+-][0-9]{2}:[0-9]{2})";

bool matches(const std::string& s, const std::string& sPattern) {
    // regex_match demands that the whole string fits, not just a part of it. The extended grammar
    // is needed for the braces, groups and alternatives in kRfc3339 to have their special meaning.
    return std::regex_match(s, std::regex(sPattern, std::regex::extended));
}

// The lines of a text.
std::vector<std::string> linesOf(const std::string& sText) {
    std::vector<std::string> lines;
    std::size_t nStart = 0;
    // A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
    // "a", "" and "b". An empty text gives no lines at all.
    while (nStart < sText.size()) {
        std::size_t nEnd = sText.find('\n', nStart);
        if (nEnd == std::string::npos) {
            nEnd = sText.size();
        }
        lines.push_back(sText.substr(nStart, nEnd - nStart));
        nStart = nEnd + 1;
    }
    return lines;
}

// Reads lines until one contains sPart (bounded); all lines read go to pSeen.
bool readUntil(kvtest::ChildProcess& child, const std::string& sPart, std::string& sLine,
               std::vector<std::string>* pSeen = nullptr) {
    // The limit matters for a sink that keeps printing, for instance statistics, and would never
    // come to the wanted line. On success sLine holds the line that was found; on false it is of
    // no use to the caller.
    for (int i = 0; i < 100; ++i) {
        if (!child.readLine(sLine)) {
            return false;
        }
        if (pSeen) {
            pSeen->push_back(sLine);
        }
        if (sLine.find(sPart) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The options ("--name") that a text names.
std::set<std::string> optionsNamed(const std::string& sText) {
    std::set<std::string> names;
    // The name ends at the first character that is neither a small letter nor a hyphen, so
    // "--count=N" gives "--count". A mere row of dashes does not match, since a letter must follow
    // the first two. The set folds repeated mentions into one.
    std::regex option("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(sText.begin(), sText.end(), option);
         it != std::sregex_iterator(); ++it) {
        names.insert(it->str());
    }
    return names;
}

// Reads the whole file with its bytes unchanged. A file that cannot be opened gives an empty
// string and no error.
std::string readFile(const std::string& sPath) {
    std::ifstream in(sPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// ---- sink: formats, drops and statistics --------------------------------------------------

TEST_P(ToolTransportTest, SinkJsonDescribesEachNotification) {
    const std::string sTransport = GetParam();
    kvtest::ChildProcess sink = start(
        KVNET_TOOL,
        {"sink", "--json", "--transport=" + sTransport, "--count", "2", "--timeout", "30"}, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    // The "--" ends the options, so "-1" is taken as an id and not as an unknown option. As 32
    // unsigned bits, -1 is 4294967295, the id expected below.
    Outcome notify = run(KVNET_TOOL, {"notify", sAddress, sHandle, "--", "-1"}, env());
    ASSERT_EQ(notify.nExit, 0) << notify.sOutput;
    notify =
        run(KVNET_TOOL, {"notify", sAddress, sHandle, "--string", "a\"b", "--short", "-2"}, env());
    ASSERT_EQ(notify.nExit, 0) << notify.sOutput;

    std::vector<JsonObject> messages;
    for (int i = 0; i < 2; ++i) {
        std::string sLine;
        ASSERT_TRUE(sink.readLine(sLine));
        // The values stay raw JSON text: a string keeps its quotes, which is why the expected
        // texts carry them, a number is bare, and a nested object is text that has to be parsed
        // once more.
        JsonObject message = parseJsonObject(sLine);
        EXPECT_TRUE(matches(message["time"], std::string("\"") + kRfc3339 + "\"")) << sLine;
        EXPECT_EQ(message["transport"], "\"" + sTransport + "\"") << sLine;
        EXPECT_EQ(message["address"], "\"" + sAddress + "\"") << sLine;
        EXPECT_EQ(message["handle"], sHandle) << sLine;
        messages.push_back(message);
    }
    // Two connections, dispatched as each completes: put the base content's first.
    if (messages[1].count("id") && messages[1].at("id") == "4294967295") {
        std::swap(messages[0], messages[1]);
    }
    // The base content's id, unsigned as receiveLong gives it.
    EXPECT_EQ(messages[0]["id"], "4294967295");
    std::string sStats;
    // Once the count is reached, the statistics come as the last line before the sink exits.
    ASSERT_TRUE(sink.readLine(sStats));
    JsonObject stats = parseJsonObject(sStats);
    EXPECT_EQ(stats.count("statistics"), 1u) << sStats;
    EXPECT_EQ(sink.wait(), 0);

    // Bytes and peer depend on the sink's observer. Without it the test is skipped only here,
    // after the checks that hold in either case.
    if (!messages[0].count("bytes")) {
        GTEST_SKIP() << "needs the sink's observer: the notifications arrived, but the sink "
                        "reported neither bytes nor peer";
    }
    // The id -1 as a long, that is ff ff ff ff and four zero bytes. The handle is not part of the
    // reported bytes.
    EXPECT_EQ(messages[0]["bytes"], "\"ffffffff00000000\"");
    // The string comes as its length in four bytes, 00000003, and then 61 22 62 for a"b; the short
    // -2 follows as fffe.
    EXPECT_EQ(messages[1]["bytes"], "\"00000003612262fffe\"");
    EXPECT_EQ(messages[1].count("id"), 0u) << "not the base content";
    for (JsonObject& message : messages) {
        JsonObject peer = parseJsonObject(message["peer"]);
        // A local socket tells who is at the other end, so the peer is a user and a process, and
        // the user is the one running this test. The network transports tell only an address and a
        // port.
        if (sTransport == "pipe") {
            EXPECT_EQ(peer["uid"], std::to_string(getuid()));
            EXPECT_GT(std::stol(peer["pid"]), 0);
        } else {
            EXPECT_EQ(peer["address"], "\"127.0.0.1\"");
            EXPECT_GT(std::stol(peer["port"]), 0);
        }
    }
    EXPECT_EQ(parseJsonObject(stats["statistics"])["delivered"], "2") << sStats;
}

// Plain and JSON output alike: a message for a handle that nobody registered is shown when it
// is dropped and counted in the statistics printed at the end.
class ToolDropTest : public ToolTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ToolDropTest, SinkShowsDropsAndCountsThem) {
    const bool bJson = GetParam();
    std::vector<std::string> args = {"sink", "--timeout", "30"};
    // The plain format shows the bytes only on request, so --hex is what makes the two formats
    // comparable here.
    args.push_back(bJson ? "--json" : "--hex");
    kvtest::ChildProcess sink = start(KVNET_TOOL, args, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    // One above the sink's own handle, as a number that is not registered with it. With handle 4
    // the dropped message goes to 5.
    const std::string sUnknown = std::to_string(std::stol(sHandle) + 1);
    // Not checked: a sink that stops reading at an unknown handle may close before the
    // content is written, and the notifier then fails to write it.
    run(KVNET_TOOL, {"notify", sAddress, sUnknown, "9"}, env());
    Outcome notify = run(KVNET_TOOL, {"notify", sAddress, sHandle, "3"}, env());
    EXPECT_EQ(notify.nExit, 0) << notify.sOutput;
    std::string sLine;
    std::vector<std::string> seen;
    // The notification with id 3 serves as a marker that the sink is still working after the drop.
    // The drop may be printed before or after it, so the lines read on the way are kept and joined
    // below with those that follow the signal.
    ASSERT_TRUE(readUntil(sink, bJson ? "\"id\":3" : "id=3", sLine, &seen));
    sink.kill(SIGTERM);
    EXPECT_EQ(sink.wait(), 0);
    std::vector<std::string> rest = linesOf(sink.remainingOutput());
    seen.insert(seen.end(), rest.begin(), rest.end());

    std::string sDropLine, sStatsLine;
    // Searches everything the sink printed, whatever the order. If several lines match, the last
    // one is kept, which for the statistics is the one printed at the end.
    for (const std::string& s : seen) {
        if (s.find(bJson ? "\"dropped\":\"" : "DROPPED") != std::string::npos) {
            sDropLine = s;
        }
        if (s.find("statistics") != std::string::npos) {
            sStatsLine = s;
        }
    }
    ASSERT_FALSE(sStatsLine.empty()) << "no statistics at the end";
    // The test is skipped only when both signs of the observer are missing. If bytes are reported
    // but no drop is, the test goes on and fails below, as it should.
    if (sDropLine.empty() && sLine.find(bJson ? "\"bytes\"" : "bytes=") == std::string::npos) {
        GTEST_SKIP() << "needs the sink's observer: the notification arrived, but the sink "
                        "reported no bytes and no drop";
    }
    if (bJson) {
        JsonObject drop = parseJsonObject(sDropLine);
        EXPECT_EQ(drop["dropped"], "\"unknown handle\"");
        EXPECT_EQ(drop["handle"], sUnknown);
        EXPECT_EQ(drop["bytes"], "\"0000000900000000\"");
        // The statistics are an object within an object, and the drops by reason are one level
        // deeper still, so each level takes another parse.
        JsonObject stats = parseJsonObject(parseJsonObject(sStatsLine)["statistics"]);
        EXPECT_EQ(stats["delivered"], "1") << sStatsLine;
        EXPECT_EQ(parseJsonObject(stats["dropped"])["unknown_handle"], "1") << sStatsLine;
    } else {
        EXPECT_NE(sDropLine.find("DROPPED (unknown handle) handle=" + sUnknown + " id=9"),
                  std::string::npos)
            << sDropLine;
        // sLine is still the line with id 3 that readUntil stopped at, so these are the bytes of
        // the delivered message and not those of the dropped one.
        EXPECT_NE(sLine.find("bytes=00 00 00 03 00 00 00 00"), std::string::npos) << sLine;
        EXPECT_NE(sStatsLine.find("delivered 1, dropped 1 (unknown handle 1)"), std::string::npos)
            << sStatsLine;
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndJson, ToolDropTest, ::testing::Values(false, true));

TEST_F(ToolTest, SinkPlainLineHasDateMicrosecondsAndUnsignedId) {
    kvtest::ChildProcess sink = start(KVNET_TOOL, {"sink", "--count", "1"}, env());
    std::string sAddress, sHandle;
    readSinkHeader(sink, sAddress, sHandle);
    // The smallest 32-bit number has the bits 80 00 00 00. Read as unsigned they are 2147483648,
    // which is what the sink has to print.
    EXPECT_EQ(run(KVNET_TOOL, {"notify", sAddress, sHandle, "-2147483648"}, env()).nExit, 0);
    std::string sLine;
    ASSERT_TRUE(sink.readLine(sLine));
    // The pattern ends right after the id: without --hex nothing may follow it on the line.
    EXPECT_TRUE(matches(sLine, std::string("^") + kRfc3339 + " " + sAddress +
                                   " .*handle=" + sHandle + " id=2147483648$"))
        << sLine;
    EXPECT_EQ(sink.wait(), 0);
}

// Both signals end the sink with 0 after its statistics; --stats prints them meanwhile too.
TEST_F(ToolTest, SinkEndsWithStatisticsOnSigintAndSigterm) {
    struct Case {
        int nSignal;
        bool bJson;
    } cases[] = {{SIGINT, false}, {SIGTERM, true}};
    for (const Case& c : cases) {
        // Statistics come every second, and with no count given the signal is what ends the sink
        // well before the time-out.
        std::vector<std::string> args = {"sink", "--stats", "1", "--timeout", "30"};
        if (c.bJson) {
            args.push_back("--json");
        }
        kvtest::ChildProcess sink = start(KVNET_TOOL, args, env());
        std::string sAddress, sHandle, sLine;
        readSinkHeader(sink, sAddress, sHandle);
        // The first statistics come while the sink runs.
        ASSERT_TRUE(readUntil(sink, "statistics", sLine)) << "signal " << c.nSignal;
        if (c.bJson) {
            JsonObject stats = parseJsonObject(sLine);
            EXPECT_TRUE(matches(stats["time"], std::string("\"") + kRfc3339 + "\""));
            JsonObject counts = parseJsonObject(stats["statistics"]);
            // Only the presence of each key is checked, not its value, as the numbers depend on
            // the transport and the moment.
            for (const char* pszKey : {"delivered", "dropped", "bytes_received",
                                       "connections_accepted", "connections_open", "datagrams"}) {
                EXPECT_EQ(counts.count(pszKey), 1u) << pszKey << " in " << sLine;
            }
        } else {
            // Nobody notifies this sink, so both counts are still 0 in the statistics it prints
            // while running.
            EXPECT_EQ(sLine.rfind("kvnet sink: statistics: delivered 0, dropped 0", 0), 0u)
                << sLine;
        }
        sink.kill(c.nSignal);
        EXPECT_EQ(sink.wait(), 0) << "signal " << c.nSignal;
        EXPECT_NE(sink.remainingOutput().find("statistics"), std::string::npos)
            << "signal " << c.nSignal;
    }
}

// ---- notify: typed content ------------------------------------------------------------------

namespace {

// A listener of one transport that takes one message and returns its bytes.
class RawListener {
public:
    RawListener(const std::string& sTransport, const std::string& sPipeDir) {
        if (sTransport == "pipe") {
            m_nFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un address = {};
            address.sun_family = AF_UNIX;
            std::string sPath = sPipeDir + "/raw-listener";
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sPath.c_str());
            // These checks use EXPECT because an ASSERT returns from the function it stands in,
            // which GoogleTest does not allow in a constructor.
            EXPECT_EQ(::bind(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            m_sAddress = "pipe:raw-listener";
        } else {
            bool bUdp = sTransport == "udp";
            m_nFd = ::socket(AF_INET, (bUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Port 0 asks the kernel for a free one, and the address for the notifier is built
            // from what getsockname() reports.
            EXPECT_EQ(::bind(m_nFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            socklen_t nLength = sizeof address;
            ::getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength);
            m_sAddress = sTransport + ":127.0.0.1:" + std::to_string(ntohs(address.sin_port));
            m_bStream = !bUdp;
        }
        // A datagram socket is ready once it is bound; only a stream socket has to listen.
        // m_bStream stays true for a pipe.
        if (m_bStream) {
            EXPECT_EQ(::listen(m_nFd, 4), 0);
        }
    }
    ~RawListener() { ::close(m_nFd); }
    const std::string& address() const { return m_sAddress; }

    // The bytes of one message: a whole datagram, or a connection's bytes until its end.
    std::string take() {
        struct pollfd pfd = {m_nFd, POLLIN, 0};
        // The limit turns a message that never comes into a text that cannot equal the expected
        // bytes, so the test fails instead of hanging.
        if (::poll(&pfd, 1, 10000) != 1) {
            return "(nothing arrived)";
        }
        char buf[4096];
        if (!m_bStream) {
            // One recv() takes exactly one datagram. Anything beyond the buffer's 4096 bytes would
            // be lost, which is far more than these tests send.
            ssize_t n = ::recv(m_nFd, buf, sizeof buf, 0);
            return n < 0 ? "(recv failed)" : std::string(buf, static_cast<std::size_t>(n));
        }
        int nConnection = ::accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC);
        std::string sBytes;
        // A stream has no message boundaries and may arrive in pieces, so the pieces are joined
        // until recv() gives 0, when the notifier has closed its end. If it keeps the connection
        // open without sending for ten seconds, "(no end)" is added to the bytes and the
        // comparison fails.
        for (;;) {
            struct pollfd cfd = {nConnection, POLLIN, 0};
            if (::poll(&cfd, 1, 10000) != 1) {
                sBytes += "(no end)";
                break;
            }
            ssize_t n = ::recv(nConnection, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            sBytes.append(buf, static_cast<std::size_t>(n));
        }
        ::close(nConnection);
        return sBytes;
    }

private:
    int m_nFd = -1;
    bool m_bStream = true;
    std::string m_sAddress;
};

} // namespace

// What notify writes, byte for byte, read by a plain listener of each transport: the handle as
// a typed long, then the values in the order given, each at the edges of its range.
TEST_P(ToolTransportTest, NotifyWritesTypedValuesInOrder) {
    RawListener listener(GetParam(), m_pipeDir.path());
    Outcome notify = run(
        KVNET_TOOL,
        {"notify",        listener.address(), "4294967295",   "--int",      "-2147483648",
         "--short=32767", "--long",           "4294967295",   "--bool",     "true",
         "--string",      "h\xc3\xa9",        "--bool=false", "--string",   "",
         "--short",       "-32768",           "--int",        "2147483647", "--long=-2147483648"},
        env());
    EXPECT_EQ(notify.nExit, 0) << notify.sOutput;
    // A long takes eight bytes, the value in the first four; an int takes four, and a short or a
    // bool two. A string is its length in four bytes and then its bytes: the length counts bytes
    // and not characters, so h and the two bytes of the accented letter give 3, and the empty
    // string is just four zeros.
    EXPECT_EQ(kvtest::hex(listener.take()),
              "ff ff ff ff 00 00 00 00 "       // handle
              "80 00 00 00 7f ff "             // int, short
              "ff ff ff ff 00 00 00 00 00 01 " // long, bool
              "00 00 00 03 68 c3 a9 00 00 "    // string, bool
              "00 00 00 00 80 00 7f ff ff ff " // empty string, short, int
              "80 00 00 00 00 00 00 00");      // long
}

TEST_F(ToolTest, NotifyWithoutValuesSendsEachIdAsTheBaseContent) {
    RawListener listener("socket", m_pipeDir.path());
    // The first number is the handle and the second an id. Both go out as longs, so the message is
    // sixteen bytes, 3 and then 7.
    Outcome notify = run(KVNET_TOOL, {"-q", "notify", listener.address(), "3", "7"}, env());
    EXPECT_EQ(notify.nExit, 0);
    EXPECT_EQ(notify.sOutput, "") << "-q prints nothing on success";
    EXPECT_EQ(kvtest::hex(listener.take()), "00 00 00 03 00 00 00 00 00 00 00 07 00 00 00 00");
}

// ---- options, version, help --------------------------------------------------------------

TEST_F(ToolTest, VerbosityOptionsWorkAnywhereOnTheLine) {
    // The label of 70 characters exceeds the limit of 63, so the name fails to resolve without a
    // query, the same way with or without a network.
    const std::string sUnresolvable = "udp:" + std::string(70, 'a') + ".invalid:5023";
    // bRecords tells whether the library's log record about the host name has to show up in the
    // output or has to be absent.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        bool bRecords;
    } cases[] = {
        // -v after the command and its arguments raises the level to show level-1 records.
        {{"notify", sUnresolvable, "0", "-v"}, {}, true},
        {{"notify", "-v", sUnresolvable, "0"}, {}, true},
        {{"notify", sUnresolvable, "0"}, {}, false},
        // -q silences what KVSUPT_LOG_LEVEL asked for, wherever it stands.
        {{"notify", sUnresolvable, "0", "-q"}, {"KVSUPT_LOG_LEVEL=9"}, false},
        {{"-q", "notify", sUnresolvable, "0"}, {"KVSUPT_LOG_LEVEL=9"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> caseEnv = env();
        caseEnv.insert(caseEnv.end(), c.env.begin(), c.env.end());
        Outcome notify = run(KVNET_TOOL, c.args, caseEnv);
        EXPECT_EQ(notify.nExit, 1) << c.args.back();
        // Comparing the search result with bRecords checks both directions in one step: a record
        // that is missing and a record that should have been silenced each fail.
        EXPECT_EQ(notify.sOutput.find("unable to resolve host name") != std::string::npos,
                  c.bRecords)
            << notify.sOutput;
        // The failure itself is never silenced.
        EXPECT_NE(notify.sOutput.find("could not be sent"), std::string::npos) << notify.sOutput;
    }
}

TEST_F(ToolTest, VersionNamesTheCommandAndItsVersion) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"version"}, {"-v", "version", "-q"}}) {
        Outcome outcome = run(KVNET_TOOL, args, env());
        EXPECT_EQ(outcome.nExit, 0);
        // The whole output is compared, so "-v" and "-q" around the command must not add a single
        // line to it.
        EXPECT_EQ(outcome.sOutput, std::string("kvnet ") + KVNET_VERSION_STRING + "\n");
    }
}

TEST_F(ToolTest, HelpDocumentsExitCodes) {
    Outcome help = run(KVNET_TOOL, {"--help"}, env());
    EXPECT_EQ(help.nExit, 0);
    for (const char* pszPart : {"0  done", "1  failure", "2  usage error", "--version"}) {
        EXPECT_NE(help.sOutput.find(pszPart), std::string::npos) << pszPart;
    }
}

// ---- manual page and completion ----------------------------------------------------------

TEST(ToolDocumentation, ManualPageRendersWithoutWarningsAndNamesEveryOption) {
    // The order of the redirections matters: standard error is first sent to where standard output
    // goes, and only then is the page itself thrown away. The other way round both would vanish
    // and warnings would go unseen. The fixed width keeps line breaks independent of the terminal.
    Outcome warnings = run(
        "/bin/sh", {"-c", "MANWIDTH=80 man --warnings -l \"$0\" 2>&1 >/dev/null", KVNET_MAN_PAGE});
    EXPECT_EQ(warnings.nExit, 0);
    EXPECT_EQ(warnings.sOutput, "");
    Outcome page = run("/bin/sh", {"-c", "MANWIDTH=80 man -l \"$0\"", KVNET_MAN_PAGE});
    EXPECT_EQ(page.nExit, 0);
    EXPECT_NE(page.sOutput.find(std::string("kvnet ") + KVNET_VERSION_STRING), std::string::npos);
    EXPECT_NE(page.sOutput.find("EXIT STATUS"), std::string::npos);

    // Each option that a help text names is in the page's source.
    const std::string sSource = readFile(KVNET_MAN_PAGE);
    // The empty name stands for the help of kvnet itself, which is asked for with "--help" alone.
    for (const char* pszCommand : {"", "sink", "notify"}) {
        std::vector<std::string> args = {"--help"};
        if (*pszCommand) {
            args.insert(args.begin(), pszCommand);
        }
        for (const std::string& sOption : optionsNamed(run(KVNET_TOOL, args).sOutput)) {
            // The page's source writes the leading hyphens as \-\-, so "--count" is looked for as
            // "\-\-count". Only the first two are escaped here; a hyphen inside a name has to be
            // plain in the source.
            std::string sEscaped = "\\-\\-" + sOption.substr(2);
            EXPECT_NE(sSource.find(sEscaped), std::string::npos)
                << sOption << " of 'kvnet " << pszCommand << " --help'";
        }
    }
}

namespace {

// What the completion offers for a command line whose last word is being completed, as bash
// splits it (at blanks, "=" and ":").
std::set<std::string> complete(const std::vector<std::string>& words) {
    // Plays the part of bash: it loads the completion from $0, fills COMP_WORDS and COMP_CWORD by
    // hand, calls _kvnet and prints what that left in COMPREPLY, one offer to a line. The words
    // are put in single quotes, so they must not contain one. For kvnet, list and --c the index is
    // 2, the last word.
    std::string sScript = "source \"$0\" || exit 3\nCOMP_WORDS=(";
    for (const std::string& w : words) {
        sScript += " '" + w + "'";
    }
    sScript += " )\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
               "\n_kvnet\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
    // Without --norc the user's own startup file could alter the result. A completion file that
    // cannot be loaded shows as exit code 3.
    Outcome outcome = run("/bin/bash", {"--norc", "-c", sScript, KVNET_COMPLETION});
    EXPECT_EQ(outcome.nExit, 0) << outcome.sOutput;
    std::set<std::string> offered;
    for (const std::string& s : linesOf(outcome.sOutput)) {
        // With no offers, printf still prints one empty line. Skipping it makes "nothing offered"
        // an empty set, as the cases for --count and --int expect.
        if (!s.empty()) {
            offered.insert(s);
        }
    }
    return offered;
}

} // namespace

TEST(ToolDocumentation, CompletionOffersCommandsOptionsAndValues) {
    using Set = std::set<std::string>;
    // An option's value after "=" and an address with ":" appear as separate words, since bash
    // splits there: "--transport=u" becomes "--transport", "=" and "u".
    struct Case {
        std::vector<std::string> words;
        Set expected;
    } cases[] = {
        {{"kvnet", ""}, {"sink", "notify", "list", "demo", "version"}},
        {{"kvnet", "list", "--c"}, {"--clean"}},
        {{"kvnet", "sink", "--n"}, {"--name"}},
        {{"kvnet", "-v", "no"}, {"notify"}},
        {{"kvnet", "--v"}, {"--verbose", "--version"}},
        {{"kvnet", "sink", "--transport", ""}, {"pipe", "socket", "udp"}},
        {{"kvnet", "sink", "--transport", "=", "u"}, {"udp"}},
        {{"kvnet", "sink", "--count", ""}, {}},
        {{"kvnet", "sink", "--j"}, {"--json"}},
        {{"kvnet", "notify", ""}, {"pipe:", "socket:", "udp:", "ssl:"}},
        {{"kvnet", "notify", "pipe", ":", "x", ""}, {}},
        {{"kvnet", "notify", "pipe", ":", "x", "0", "--s"}, {"--short", "--string"}},
        {{"kvnet", "notify", "pipe", ":", "x", "0", "--bool", ""}, {"true", "false"}},
        {{"kvnet", "notify", "pipe", ":", "x", "0", "--int", ""}, {}},
    };
    for (const Case& c : cases) {
        // The label uses the word before the last, so each case needs at least two words.
        EXPECT_EQ(complete(c.words), c.expected)
            << c.words[c.words.size() - 2] << " '" << c.words.back() << "'";
    }
    // Every option of a command's help is offered after "--".
    for (const char* pszCommand : {"sink", "notify"}) {
        // Takes the help text as the reference, so an option added to the help but not to the
        // completion fails here.
        Set offered = complete({"kvnet", pszCommand, "--"});
        for (const std::string& sOption :
             optionsNamed(run(KVNET_TOOL, {pszCommand, "--help"}).sOutput)) {
            if (sOption != "--help") {
                EXPECT_EQ(offered.count(sOption), 1u) << pszCommand << " " << sOption;
            }
        }
    }
}

// The tools component installs the command, its manual page and its completion where man and
// bash-completion look for them.
TEST(ToolDocumentation, ToolsComponentInstallsCommandPageAndCompletion) {
    kvtest::TempDir prefix("kvnet-install");
    // Installs from the finished build into a temporary prefix, so nothing on the machine is
    // touched. Limiting it to the component shows that the three files belong to it and do not
    // come from another one.
    Outcome install = run(KVNET_CMAKE, {"--install", KVNET_BUILD_DIR, "--prefix", prefix.path(),
                                        "--component", "tools"});
    ASSERT_EQ(install.nExit, 0) << install.sOutput;
    const std::string sPage = prefix.dir() + KVNET_INSTALL_MANDIR + "/man1/kvnet.1.gz";
    const std::string sCompletion =
        prefix.dir() + KVNET_INSTALL_DATADIR + "/bash-completion/completions/kvnet";
    // X_OK fails for a file that is missing as well as for one that is not executable.
    EXPECT_EQ(::access((prefix.dir() + KVNET_INSTALL_BINDIR + "/kvnet").c_str(), X_OK), 0);
    // The page is installed compressed, and man reads it in that form. Here the warnings are
    // joined to the text instead of being separated from it.
    Outcome page = run("/bin/sh", {"-c", "MANWIDTH=80 man --warnings -l \"$0\" 2>&1", sPage});
    EXPECT_EQ(page.nExit, 0);
    EXPECT_NE(page.sOutput.find("kvnet sink"), std::string::npos) << page.sOutput;
    // The completion has to be installed unchanged, byte for byte.
    EXPECT_EQ(readFile(sCompletion), readFile(KVNET_COMPLETION));
}
