// Local pipes between processes: typed values across a process boundary, and who may connect
// as the socket file's mode and group decide.
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "TestSupport.hpp"
#include "pipe_fixture.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace KovaNet;
using kvtest::acceptWithin;
using kvtest::ChildProcess;
using kvtest::PipeTest;

namespace {

std::string peerProgram() {
    return kvtest::binaryDir() + "/pipe_peer";
}

} // namespace

TEST_F(PipeTest, TypedRoundTripWithAnotherProcess) {
    // The server's constructor creates the socket file, so it has to come before the child, which
    // would otherwise find nothing to connect to. The child's first argument picks what it does,
    // the second names the pipe.
    KovaPipeServer server("roundtrip");
    ChildProcess child(peerProgram(), {"roundtrip", "roundtrip"});
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted) << child.remainingOutput();
    EXPECT_EQ(spAccepted->receiveInt(), 258);
    EXPECT_EQ(spAccepted->receiveShort(), -2);
    EXPECT_EQ(spAccepted->receiveLong(), 7); // only the low 32 bits travel
    EXPECT_EQ(spAccepted->receiveShort(), 0);
    EXPECT_EQ(spAccepted->receiveString(), "from child");
    EXPECT_EQ(spAccepted->receiveString(), "");
    EXPECT_EQ(spAccepted->receiveShort(), 1);
    EXPECT_EQ(spAccepted->receiveShort(), -1);
    spAccepted->transfer(KovaString("from parent"));
    // As with receiveLong above, 32 bits cross over: -1 arrives as 0xFFFFFFFF, and the peer prints
    // it unsigned, hence 4294967295 in its answer line.
    spAccepted->transfer(-1L);
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine));
    EXPECT_EQ(sLine, "answer from parent 4294967295");
    EXPECT_EQ(child.wait(), 0);
}

// Runs as root, so that a child can become a user who is not the socket file's owner.
class PipeAccessTest : public PipeTest {
protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root to start a peer as another user";
        }
        // Everybody may pass the directory: only the socket file's mode decides.
        ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
        // getpwnam returns library-owned storage that a later lookup may overwrite, so the ids are
        // copied into the fields.
        struct passwd* pNobody = getpwnam("nobody");
        struct group* pDaemon = getgrnam("daemon");
        ASSERT_NE(pNobody, nullptr);
        ASSERT_NE(pDaemon, nullptr);
        m_nUid = pNobody->pw_uid;
        m_nOwnGid = pNobody->pw_gid;
        m_nDaemonGid = pDaemon->gr_gid;
        // With equal ids a child in nobody's own group would also be in daemon, and the cases
        // outside the granted group would prove nothing.
        ASSERT_NE(m_nOwnGid, m_nDaemonGid);
    }

    uid_t m_nUid = 0;
    gid_t m_nOwnGid = 0;
    gid_t m_nDaemonGid = 0;
};

TEST_F(PipeAccessTest, PeersOfAnotherUser) {
    struct Case {
        const char* pszWhat;
        unsigned int nAccess;
        const char* pszGroup;
        bool bInDaemonGroup;
        bool bLetIn;
    };
    // Access 1 with a group name hands the socket file to that group, while 7 leaves the group
    // alone even if one is named. The mode gives others nothing, so the child gets in just when
    // access is 1 and it runs in daemon.
    const Case cases[] = {
        {"outside the owner's group", 7, "", false, false},
        {"inside the granted group", 1, "daemon", true, true},
        {"outside the granted group", 1, "daemon", false, false},
        {"group named but not granted", 7, "daemon", true, false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        std::string sName = "access" + std::to_string(i++);
        KovaPipeServer server(sName, c.nAccess, c.pszGroup);
        gid_t nGid = c.bInDaemonGroup ? m_nDaemonGid : m_nOwnGid;
        ChildProcess child(peerProgram(),
                           {"connect", sName, std::to_string(m_nUid), std::to_string(nGid)});
        if (c.bLetIn) {
            auto spAccepted = acceptWithin(server);
            ASSERT_TRUE(spAccepted);
            EXPECT_EQ(spAccepted->receiveInt(), 42);
            std::string sLine;
            ASSERT_TRUE(child.readLine(sLine));
            EXPECT_EQ(sLine, "connected");
            EXPECT_EQ(child.wait(), 0);
        } else {
            // Error 13 is EACCES, from the socket file's permissions. The server is still
            // listening here, so the refusal can't come from a missing file or a dead socket. No
            // connection arrives, so nothing is accepted.
            std::string sLine;
            ASSERT_TRUE(child.readLine(sLine));
            EXPECT_EQ(sLine, "error 13 KovaPipeConnection::establish: connection request failed.");
            EXPECT_EQ(child.wait(), 1);
        }
    }
}
