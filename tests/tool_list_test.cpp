// kvnet list and --clean, run as a user runs them, over sinks in processes of their own: a
// live one, one killed (its socket and record left stale), a TCP one, and another user's.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using kvtest::ChildProcess;

// One row of the tool's output; the address that starts the row is its key in the map. Of the six
// fields, counted from 0, numbers 1, 2, 3 and 5 are kept and number 4 is dropped.
struct Listed {
    std::string sTransport;
    std::string sPid;
    std::string sUser;
    std::string sState;
};

class ToolListTest : public ::testing::Test {
protected:
    // Writable by everyone but sticky, like /tmp: a sink started as another user can create its
    // files here, yet ordinary users cannot remove each other's.
    ToolListTest() { ::chmod(m_dir.path().c_str(), 01777); }

    std::unique_ptr<ChildProcess> startSink(const std::vector<std::string>& args,
                                            std::string& sAddress,
                                            const std::string& sAs = std::string()) {
        std::vector<std::string> argv = args;
        std::string sProgram = NAMED_SINK;
        if (!sAs.empty()) {
            // setpriv replaces itself with the sink, so the child's pid is the sink's own and
            // kill() reaches it. Its options and the program to run have to come before the sink's
            // arguments.
            argv.insert(argv.begin(),
                        {"--reuid=" + sAs, "--regid=65534", "--clear-groups", NAMED_SINK});
            sProgram = "/usr/bin/setpriv";
        }
        std::unique_ptr<ChildProcess> pChild(
            new ChildProcess(sProgram, argv, {"KVNET_PIPE_DIR=" + m_dir.path()}));
        std::string sLine;
        // Waiting for this line means the sink has announced itself before a test lists or kills
        // it.
        EXPECT_TRUE(pChild->readLine(sLine)) << pChild->remainingOutput();
        EXPECT_EQ(0u, sLine.rfind("address ", 0)) << sLine;
        // In "address pipe:live port 0" the blank before "port" is at 17, so the 9 characters from
        // 8 on give "pipe:live".
        sAddress = sLine.substr(8, sLine.find(" port ") - 8);
        return pChild;
    }

    std::map<std::string, Listed> list(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"list", "--dir", m_dir.path()};
        args.insert(args.end(), extra.begin(), extra.end());
        ChildProcess tool(KVNET_TOOL, args);
        std::map<std::string, Listed> rows;
        std::string sLine;
        while (tool.readLine(sLine)) {
            std::vector<std::string> fields;
            std::size_t nStart = 0;
            // The <= lets a trailing blank yield an empty last field, so the check for six fields
            // catches a blank too many.
            while (nStart <= sLine.size()) {
                std::size_t nEnd = sLine.find(' ', nStart);
                nEnd = nEnd == std::string::npos ? sLine.size() : nEnd;
                fields.push_back(sLine.substr(nStart, nEnd - nStart));
                nStart = nEnd + 1;
            }
            EXPECT_EQ(6u, fields.size()) << sLine;
            // EXPECT_EQ reports and goes on, so this guard is what keeps fields[5] in range.
            if (fields.size() == 6) {
                rows[fields[0]] = {fields[1], fields[2], fields[3], fields[5]};
            }
        }
        EXPECT_EQ(0, tool.wait());
        return rows;
    }

    bool exists(const std::string& sName) {
        struct stat st;
        return ::lstat((m_dir.dir() + sName).c_str(), &st) == 0;
    }

    kvtest::TempDir m_dir;
};

TEST_F(ToolListTest, ListsLiveAndStaleSinksAndCleanRemovesOnlyTheStale) {
    std::string sLive, sDead, sTcp;
    auto pLive = startSink({"name=live"}, sLive);
    auto pDead = startSink({"name=dead"}, sDead);
    auto pTcp = startSink({"transport=socket", "port=0", "bind=127.0.0.1"}, sTcp);
    // SIGKILL cannot be caught, so the sink gets no chance to remove its files. The wait() reaps
    // it, so no zombie still holds the pid when list runs.
    pDead->kill(SIGKILL);
    pDead->wait();

    auto rows = list();
    ASSERT_EQ(1u, rows.count("pipe:live"));
    EXPECT_EQ("live", rows["pipe:live"].sState);
    EXPECT_EQ(std::to_string(pLive->pid()), rows["pipe:live"].sPid);
    EXPECT_EQ("root", rows["pipe:live"].sUser);
    EXPECT_EQ("stale", rows["pipe:dead"].sState);
    EXPECT_EQ("socket", rows[sTcp].sTransport);
    EXPECT_EQ("live", rows[sTcp].sState);

    rows = list({"--clean"});
    EXPECT_EQ("removed", rows["pipe:dead"].sState);
    EXPECT_EQ("live", rows["pipe:live"].sState);
    EXPECT_FALSE(exists("dead"));
    EXPECT_FALSE(exists(".kvnet-sink-dead"));
    EXPECT_TRUE(exists("live"));

    // A TCP sink gone: its record is stale, and cleaned.
    pTcp->kill(SIGKILL);
    pTcp->wait();
    EXPECT_EQ("stale", list()[sTcp].sState);
    EXPECT_EQ("removed", list({"--clean"})[sTcp].sState);
    EXPECT_EQ(0u, list().count(sTcp));

    // The live sink still serves.
    pLive->kill(SIGTERM);
    EXPECT_EQ(0, pLive->wait());
    EXPECT_EQ(0u, list().count("pipe:live"));
}

TEST_F(ToolListTest, AnotherUsersStaleSinkIsListedButNeverCleaned) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a sink of another user needs root";
    }
    std::string sAddress;
    auto pOther = startSink({"name=theirs"}, sAddress, "nobody");
    ASSERT_EQ("pipe:theirs", sAddress);
    auto rows = list();
    EXPECT_EQ("nobody", rows["pipe:theirs"].sUser);
    EXPECT_EQ("live", rows["pipe:theirs"].sState);
    pOther->kill(SIGKILL);
    pOther->wait();
    // The tool runs as root here, so file permissions would not stop it from removing these files:
    // that they stay shows it leaves another user's sink alone.
    rows = list({"--clean"});
    EXPECT_EQ("stale", rows["pipe:theirs"].sState);
    EXPECT_TRUE(exists("theirs"));
    EXPECT_TRUE(exists(".kvnet-sink-theirs"));
}

} // namespace
