// The kvnet command of release 2.0.0 against this build's, as separate processes over real pipes
// and TCP: the release's sink with this build's notifier and this build's sink with the
// release's notifier, in each delivery mode. Every notification sent must reach the other side
// exactly once with its exact content. The release is built by the fixture
// interop_release_build (tests/interop/BuildRelease.cmake) from the repository's history.
#include "JsonReader.hpp"
#include "KovaVersion.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kvtest::JsonObject;
using kvtest::parseJsonObject;

const std::string kReleaseDir = KVNET_RELEASE_DIR;

// One kvnet command and the directories its libkvnet and libkvsupt must be loaded from.
struct Tool {
    std::string sName;
    std::string sPath;
    std::string sKvnetDir;
    std::string sKvsuptDir;
};

Tool releaseTool() {
    return {"release " KVNET_RELEASE_VERSION, kReleaseDir + "/build/tools/kvnet",
            kReleaseDir + "/build/kvnet", kReleaseDir + "/build/kvsupt"};
}

Tool currentTool() {
    const std::string sDirs = KVNET_LIBRARY_DIRS;
    const std::size_t nColon = sDirs.find(':');
    return {"this build", KVNET_TOOL, sDirs.substr(0, nColon), sDirs.substr(nColon + 1)};
}

std::string readFile(const std::string& sPath) {
    std::ifstream in(sPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string realPath(const std::string& sPath) {
    char szResolved[PATH_MAX];
    return ::realpath(sPath.c_str(), szResolved) ? std::string(szResolved) : sPath;
}

// The environment of every tool's process: its own pipe directory, and no library path, so
// that each finds the libraries of its own build through its run path and nothing else.
std::vector<std::string> toolEnv(const std::string& sPipeDir) {
    return {"KVNET_PIPE_DIR=" + sPipeDir, "LD_LIBRARY_PATH="};
}

// A pipe directory of one test, as a deployment has it: group-shared, closed to others.
class PipeDir {
public:
    PipeDir() : m_dir("kvnet-interop") { ::chmod(m_dir.path().c_str(), 0770); }
    const std::string& path() const { return m_dir.path(); }

private:
    kvtest::TempDir m_dir;
};

// "kvnet sink --json" of one tool, started and past its first line, which tells the address
// and handle once the sink is listening.
class Sink {
public:
    Sink(const Tool& tool, const std::string& sTransport, const std::string& sPipeDir)
        : m_child(tool.sPath, {"sink", "--json", "--transport", sTransport, "--timeout", "60"},
                  toolEnv(sPipeDir)) {
        std::string sLine;
        if (!m_child.readLine(sLine, std::chrono::seconds(20))) {
            return;
        }
        JsonObject sink = parseJsonObject(parseJsonObject(sLine)["sink"]);
        m_sAddress = unquote(sink["address"]);
        m_sHandle = sink["handle"];
    }

    // Empty when the sink printed no address line.
    const std::string& address() const { return m_sAddress; }
    const std::string& handle() const { return m_sHandle; }
    kvtest::ChildProcess& process() { return m_child; }

    // One line the sink printed, as a JSON object; false when none came before the deadline.
    bool next(JsonObject& line, std::chrono::steady_clock::time_point deadline) {
        std::string sLine;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !m_child.readLine(sLine, left)) {
            return false;
        }
        line = parseJsonObject(sLine);
        return true;
    }

    // Ends the sink as Ctrl-C does; returns its exit status and the lines it printed last.
    int stop(std::vector<JsonObject>& rest) {
        m_child.kill(SIGTERM);
        int nExit = m_child.wait();
        std::istringstream lines(m_child.remainingOutput());
        for (std::string sLine; std::getline(lines, sLine);) {
            rest.push_back(parseJsonObject(sLine));
        }
        return nExit;
    }

    static std::string unquote(const std::string& s) {
        return s.size() >= 2 && s.front() == '"' ? s.substr(1, s.size() - 2) : s;
    }

private:
    kvtest::ChildProcess m_child;
    std::string m_sAddress;
    std::string m_sHandle;
};

struct Outcome {
    int nExit;
    std::string sOutput;
};

// Runs one "kvnet notify" to its end, standard error joined to the output for the messages.
Outcome notify(const Tool& tool, const std::vector<std::string>& args,
               const std::string& sPipeDir) {
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" 2>&1", tool.sPath, "notify"};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    kvtest::ChildProcess child("/bin/sh", shellArgs, toolEnv(sPipeDir));
    int nExit = child.wait(std::chrono::seconds(30));
    return {nExit, child.remainingOutput()};
}

// Where a running process has libkvnet and libkvsupt from: each library's name ("libkvnet")
// and the directories of the files of it that are mapped.
std::map<std::string, std::set<std::string>> librariesOf(pid_t pid) {
    std::map<std::string, std::set<std::string>> found;
    std::istringstream maps(readFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string sLine; std::getline(maps, sLine);) {
        std::size_t nPath = sLine.find('/');
        if (nPath == std::string::npos) {
            continue;
        }
        std::string sPath = sLine.substr(nPath);
        std::string sFile = sPath.substr(sPath.rfind('/') + 1);
        for (const char* pszLibrary : {"libkvnet", "libkvsupt"}) {
            if (sFile.rfind(std::string(pszLibrary) + ".so", 0) == 0) {
                found[pszLibrary].insert(sPath.substr(0, sPath.rfind('/')));
            }
        }
    }
    return found;
}

class ReleaseInterop : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string sSkipped = readFile(kReleaseDir + "/skipped");
        if (!sSkipped.empty()) {
            GTEST_SKIP() << "release " KVNET_RELEASE_VERSION " was not built: " << sSkipped;
        }
        ASSERT_FALSE(readFile(kReleaseDir + "/built").empty())
            << "release " KVNET_RELEASE_VERSION " is not built in " << kReleaseDir
            << ": its fixture, the test interop_release_build, builds it (ctest -R pulls it in)";
        ASSERT_EQ(::access(releaseTool().sPath.c_str(), X_OK), 0) << releaseTool().sPath;
    }
};

} // namespace

// The two builds' libraries have the same file names and SONAMEs: each kvnet must load its own
// build's, found through its own run path, and never the other's.
TEST_F(ReleaseInterop, EachToolLoadsOnlyItsOwnBuildsLibraries) {
    struct Case {
        Tool tool;
        std::string sVersion;
    } cases[] = {{releaseTool(), KVNET_RELEASE_VERSION}, {currentTool(), KVNET_VERSION_STRING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool.sName);
        PipeDir dir;
        kvtest::ChildProcess versionRun(c.tool.sPath, {"--version"}, toolEnv(dir.path()));
        std::string sLine;
        ASSERT_TRUE(versionRun.readLine(sLine));
        EXPECT_EQ(sLine, "kvnet " + c.sVersion);
        EXPECT_EQ(versionRun.wait(), 0);

        Sink sink(c.tool, "pipe", dir.path());
        ASSERT_FALSE(sink.address().empty()) << "the sink printed no address";
        std::map<std::string, std::set<std::string>> expected = {
            {"libkvnet", {realPath(c.tool.sKvnetDir)}},
            {"libkvsupt", {realPath(c.tool.sKvsuptDir)}}};
        EXPECT_EQ(librariesOf(sink.process().pid()), expected);
        std::vector<JsonObject> rest;
        EXPECT_EQ(sink.stop(rest), 0);
    }
}

namespace {

// The typed content that each case sends, as the bytes after the handle.
const char* const kTypedContent = "80000000"         // int -2147483648
                                  "7fff"             // short 32767
                                  "ffffffff00000000" // long 4294967295
                                  "0001"             // bool true
                                  "0000000368c3a9"   // string "hé"
                                  "0000"             // bool false
                                  "00000000";        // empty string

enum class Direction { ReleaseSink, ReleaseNotifier };

// One sink of one build, the other build's notifier, a transport and a delivery mode.
struct InteropCase {
    Direction eDirection;
    std::string sTransport;
    std::string sMode; // plain, confirm or keep: the option of "kvnet notify"
};

// The name of a case in the test's name.
void PrintTo(const InteropCase& c, std::ostream* pOut) {
    *pOut << (c.eDirection == Direction::ReleaseSink ? "ReleaseSink" : "ReleaseNotifier") << "_"
          << c.sTransport << "_" << c.sMode;
}

// Both ways, over both stream transports, in every delivery mode.
std::vector<InteropCase> allCases() {
    std::vector<InteropCase> cases;
    for (Direction eDirection : {Direction::ReleaseSink, Direction::ReleaseNotifier}) {
        for (const char* pszTransport : {"pipe", "socket"}) {
            for (const char* pszMode : {"plain", "confirm", "keep"}) {
                cases.push_back({eDirection, pszTransport, pszMode});
            }
        }
    }
    return cases;
}

} // namespace

class ReleaseInteropCase : public ReleaseInterop,
                           public ::testing::WithParamInterface<InteropCase> {};

// One sink of one build; the other build's notifier sends it three ids in one run (over one
// connection when kept) and a typed content in another, and must end with status 0. The sink's
// record must hold each exactly once, with its exact bytes, and nothing else for its handle.
TEST_P(ReleaseInteropCase, EveryNotificationArrivesOnceWithItsExactContent) {
    const Direction eDirection = GetParam().eDirection;
    const std::string& sTransport = GetParam().sTransport;
    const std::string& sMode = GetParam().sMode;
    const Tool sinkTool = eDirection == Direction::ReleaseSink ? releaseTool() : currentTool();
    const Tool notifyTool = eDirection == Direction::ReleaseSink ? currentTool() : releaseTool();
    SCOPED_TRACE(sinkTool.sName + " sink, " + notifyTool.sName + " notifier");

    PipeDir dir;
    Sink sink(sinkTool, sTransport, dir.path());
    ASSERT_FALSE(sink.address().empty()) << "the sink printed no address";
    ASSERT_EQ(sink.address().rfind(sTransport + ":", 0), 0u) << sink.address();

    // The bytes after the handle, as the sink's record shows them, of each notification sent.
    const std::vector<std::string> expected = {"0000000700000000", "fffffffe00000000",
                                               "7fffffff00000000", kTypedContent};
    const std::vector<std::vector<std::string>> runs = {
        {"7", "-2", "2147483647"},
        {"--int", "-2147483648", "--short", "32767", "--long", "4294967295", "--bool", "true",
         "--string", "h\xc3\xa9", "--bool", "false", "--string", ""}};
    for (const std::vector<std::string>& values : runs) {
        std::vector<std::string> args;
        if (sMode != "plain") {
            args.push_back("--" + sMode);
        }
        args.push_back(sink.address());
        args.push_back(sink.handle());
        args.insert(args.end(), values.begin(), values.end());
        Outcome sent = notify(notifyTool, args, dir.path());
        EXPECT_EQ(sent.nExit, 0) << sent.sOutput;
    }

    // Each message the sink took for its handle, until there are as many as were sent; a drop
    // for another handle (nothing is registered under it) is not ours and is passed over.
    std::vector<JsonObject> messages;
    auto take = [&](const JsonObject& line) {
        if (line.count("statistics") || !line.count("handle")) {
            return;
        }
        if (line.count("dropped")) {
            EXPECT_NE(line.at("handle"), sink.handle())
                << "dropped: " << line.at("dropped") << " bytes " << line.at("bytes");
            return;
        }
        EXPECT_EQ(line.at("handle"), sink.handle());
        messages.push_back(line);
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (messages.size() < expected.size()) {
        JsonObject line;
        ASSERT_TRUE(sink.next(line, deadline))
            << "the sink took " << messages.size() << " of " << expected.size();
        take(line);
    }
    std::vector<JsonObject> rest;
    EXPECT_EQ(sink.stop(rest), 0);
    JsonObject statistics;
    for (const JsonObject& line : rest) {
        take(line);
        if (line.count("statistics")) {
            statistics = parseJsonObject(line.at("statistics"));
        }
    }

    std::vector<std::string> arrived;
    for (const JsonObject& message : messages) {
        ASSERT_EQ(message.count("bytes"), 1u) << "the sink's record has no bytes";
        arrived.push_back(Sink::unquote(message.at("bytes")));
        // What the default mode sends stays the plain form. A confirmed or kept notification
        // goes framed to a sink that answers; a notifier that got no answer would have fallen
        // back to the plain form.
        EXPECT_EQ(message.count("framed"), sMode == "plain" ? 0u : 1u) << arrived.back();
    }
    std::vector<std::string> sortedExpected = expected;
    std::sort(sortedExpected.begin(), sortedExpected.end());
    std::sort(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived, sortedExpected);
    EXPECT_EQ(statistics["delivered"], std::to_string(expected.size()));
}

INSTANTIATE_TEST_SUITE_P(BothWays, ReleaseInteropCase, ::testing::ValuesIn(allCases()));
