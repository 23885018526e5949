// The local pipe client and accepted connections: the path rule, establishment failures, byte
// operations against a peer that has gone, the service request and access rights.
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "TestSupport.hpp"
#include "pipe_fixture.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;
using kvtest::acceptWithin;
using kvtest::PipeTest;

namespace {

// The code and text of the exception the call throws; fails the test when it throws none.
std::pair<int, std::string> thrown(const std::function<void()>& call) {
    // Only KovaException is turned into a result. An exception of another type passes through to
    // GoogleTest, which fails the test.
    try {
        call();
    } catch (const KovaException& e) {
        return {e.getCode(), e.getText()};
    }
    // ADD_FAILURE records the failure without returning, so the helper can still hand back a pair.
    // The caller's comparison then runs against {-1, ""}.
    ADD_FAILURE() << "no exception";
    return {-1, ""};
}

} // namespace

// An absolute directory ends up with exactly one "/" before the name, whether or not it came with
// one. An unset, empty or relative value falls back to the default directory.
TEST(PipePathRule, DirectoryFromEnvironment) {
    struct Case {
        const char* pszEnv;
        std::string sExpected;
    };
    const std::string sDefault = "/opt/kova/quillbox/var/lib/tarvelline/shrsvc/";
    const Case cases[] = {
        {nullptr, sDefault + "abc"},          {"/srv/pipes", "/srv/pipes/abc"},
        {"/srv/pipes/", "/srv/pipes/abc"},    {"", sDefault + "abc"},
        {"relative/pipes", sDefault + "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszEnv ? c.pszEnv : "(unset)");
        kvtest::ScopedEnv env("KVNET_PIPE_DIR", c.pszEnv);
        // The capture has to exist before getFullPipeName runs, because the line checked below is
        // logged during that call.
        kvtest::LogCapture log(9);
        EXPECT_EQ(KovaPipeServer::getFullPipeName("abc"), c.sExpected);
        EXPECT_TRUE(
            log.has("KovaPipeServer::getFullPipeName () : sFullPipeName is : " + c.sExpected));
    }
    // Byte for byte: no trimming or escaping.
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", nullptr);
    EXPECT_EQ(KovaPipeServer::getFullPipeName(" a/b "), sDefault + " a/b ");
    // The default directory is 45 bytes long, so the three of "abc" make 48.
    EXPECT_EQ(KovaPipeServer::getFullPipeName("abc").size(), 48u);
}

TEST_F(PipeTest, ClientEstablishmentFailures) {
    kvtest::makeStaleSocket(socketPath("stale"));
    // With "sub" in place the kernel could resolve "sub/.." and "sub/../../x", so EINVAL for them
    // shows that the name itself was rejected, not that a lookup failed.
    ASSERT_EQ(mkdir((m_dir.dir() + "sub").c_str(), 0755), 0);
    struct Case {
        std::string sName;
        int nCode;
    };
    // The longest path that fits is 107 bytes.
    const std::string sTooLong(108 - m_dir.dir().size(), 'n');
    // sTooLong brings the full path to 108 bytes, one over the limit: a directory of 20 bytes
    // gives a name of 88. The explicit length 3 keeps the NUL inside the last name, which would
    // otherwise be just "a".
    const Case cases[] = {
        {"never-ran", ENOENT}, {"stale", ECONNREFUSED},          {sTooLong, ENAMETOOLONG},
        {"../escape", EINVAL}, {"sub/../../x", EINVAL},          {"..", EINVAL},
        {"sub/..", EINVAL},    {std::string("a\0b", 3), EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        KovaPipeConnection connection(c.sName);
        // Constructing the client does not connect; the first operation does. That is why the
        // constructor can stay outside the lambda and the error is expected from transfer.
        auto result = thrown([&] { connection.transfer(1); });
        EXPECT_EQ(result.first, c.nCode);
        EXPECT_EQ(result.second, "KovaPipeConnection::establish: connection request failed.");
        // The raw operations report the same code without throwing.
        long nError = 0;
        char byte = 0;
        // The return value is 0, the same as for a successful write of no bytes, so a caller has
        // to look at nError to tell them apart.
        EXPECT_EQ(connection.transfer(&byte, 1, &nError), 0);
        EXPECT_EQ(nError, c.nCode);
        EXPECT_EQ(connection.receive(&byte, 1, &nError, true), 0);
        EXPECT_EQ(nError, c.nCode);
        int nSize = 1;
        int nPeekError = 0;
        // When no connection can be made, nSize keeps the value passed in. A peek at a peer that
        // has closed sets it to 0 instead, as PeerThatClosed shows.
        EXPECT_FALSE(connection.peekBytes(&byte, nSize, nPeekError));
        EXPECT_EQ(nPeekError, c.nCode);
        EXPECT_EQ(nSize, 1);
    }
}

TEST_F(PipeTest, NamesAtTheLimitAndInsideTheDirectory) {
    ASSERT_EQ(mkdir((m_dir.dir() + "sub").c_str(), 0755), 0);
    const std::string sLongest(107 - m_dir.dir().size(), 'm');
    // Two dots are refused only as a whole path component. Names that merely begin or end with
    // them, and a "." component, are accepted.
    const std::string names[] = {sLongest, "sub/inner", "..x", "x..", "sub/..y", "./dot"};
    for (const std::string& sName : names) {
        SCOPED_TRACE(sName);
        KovaPipeServer server(sName);
        KovaPipeConnection client(sName);
        // The client can connect and write before anyone accepts, because the server is already
        // listening once constructed. This lets one thread play both sides.
        client.transfer(sName);
        auto spAccepted = acceptWithin(server);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveString(), sName);
        struct stat st;
        EXPECT_EQ(stat((m_dir.dir() + sName).c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
    }
}

TEST_F(PipeTest, PeerThatClosed) {
    KovaPipeServer server("peer");
    KovaPipeConnection client("peer");
    client.transfer(7);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 7);
    // The int has been read by now, so nothing is left in the buffer and the reads below meet the
    // end of the stream.
    client.disconnect();

    char buf[4];
    long nError = 0;
    // End of stream is reported as -1 with ENOTCONN, whether or not the read waits for the full
    // count.
    EXPECT_EQ(spAccepted->receive(buf, 4, &nError, true), -1);
    EXPECT_EQ(nError, ENOTCONN);
    EXPECT_EQ(spAccepted->receive(buf, 4, &nError, false), -1);
    EXPECT_EQ(nError, ENOTCONN);
    int nSize = 4;
    int nPeekError = -1;
    // For a peek the closed peer is no error: it returns false with size 0 and error 0.
    EXPECT_FALSE(spAccepted->peekBytes(buf, nSize, nPeekError));
    EXPECT_EQ(nSize, 0);
    EXPECT_EQ(nPeekError, 0);
    auto result = thrown([&] { spAccepted->receiveInt(); });
    EXPECT_EQ(result, std::make_pair(static_cast<int>(ENOTCONN),
                                     std::string("KovaConnection::get: failed read")));
}

TEST_F(PipeTest, WritingToAPeerThatClosedReportsEpipe) {
    // With the default disposition a raised SIGPIPE would end the test process (the one it
    // inherited may be "ignore").
    struct sigaction dflt = {};
    struct sigaction previous = {};
    dflt.sa_handler = SIG_DFL;
    sigemptyset(&dflt.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &dflt, &previous), 0);
    KovaPipeServer server("gone");
    KovaPipeConnection client("gone");
    client.transfer(1);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted);
    // Releasing the accepted connection closes the server's end, while the client still holds its
    // own socket.
    spAccepted = nullptr;

    long nError = 0;
    EXPECT_EQ(client.transfer("abcd", 4, &nError), 0);
    EXPECT_EQ(nError, EPIPE);
    // The failed write did not make the client drop its socket and connect anew, although the
    // server is still listening. Only an explicit disconnect leads to that, see
    // DisconnectedClientConnectsAgain.
    auto result = thrown([&] { client.transfer(2); });
    EXPECT_EQ(result, std::make_pair(static_cast<int>(EPIPE),
                                     std::string("KovaConnection::put: transfer failed.")));
    // The disposition belongs to the whole process, so the inherited one is put back for later
    // tests.
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(PipeTest, RawOperationsAtTheEdges) {
    KovaPipeServer server("edges");
    KovaPipeConnection client("edges");
    // Zero bytes still establish the connection.
    long nError = -1;
    EXPECT_EQ(client.transfer("", 0, &nError), 0);
    EXPECT_EQ(nError, 0);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted);

    char buf[8] = {};
    // Nothing has been sent yet, so a zero-byte read must return at once even when asked to wait
    // for all.
    EXPECT_EQ(spAccepted->receive(buf, 0, &nError, true), 0);
    EXPECT_EQ(nError, 0);
    // A negative size counts as no room and comes back as 0.
    int nSize = -5;
    int nPeekError = -1;
    EXPECT_FALSE(spAccepted->peekBytes(buf, nSize, nPeekError));
    EXPECT_EQ(nSize, 0);

    EXPECT_EQ(client.transfer("abcdef", 6, &nError), 6);
    // nSize carries the room in the buffer in and the number of bytes peeked out, here 3 of the 6
    // waiting.
    nSize = 3;
    EXPECT_TRUE(spAccepted->peekBytes(buf, nSize, nPeekError));
    EXPECT_EQ(nSize, 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    // A peek consumes nothing; a read without waiting for all takes what is there.
    EXPECT_EQ(spAccepted->receive(buf, 8, &nError, false), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
}

TEST_F(PipeTest, TypedValuesBothWaysAndAccessRights) {
    KovaPipeServer server("typed");
    KovaPipeServer groupServer("typed-group", 1, "daemon");
    struct Case {
        KovaPipeServer& server;
        const char* pszName;
        unsigned int nRights;
    };
    // The accepted side takes its rights from its server, 7 by default and 1 for the group server.
    // The client side reports 1 in both cases.
    const Case cases[] = {{server, "typed", 7}, {groupServer, "typed-group", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        KovaPipeConnection client(c.pszName);
        EXPECT_EQ(client.getAccessRights(), 1u);
        EXPECT_FALSE(client.getLocalAccess());
        // The bytes of 258 (0x00000102) are not symmetric, so a mismatch in byte order between
        // writer and reader would change the value.
        client.transfer(258);
        client.transfer(static_cast<short>(-2));
        client.transfer(-1L);
        client.transfer(true);
        client.transfer(KovaString("abc"));
        client.transferACK();
        auto spAccepted = acceptWithin(c.server);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->getAccessRights(), c.nRights);
        EXPECT_TRUE(spAccepted->getLocalAccess());
        EXPECT_EQ(spAccepted->receiveInt(), 258);
        EXPECT_EQ(spAccepted->receiveShort(), -2);
        // Only the low 32 bits of a long come through, without sign extension, so -1 arrives as
        // 4294967295.
        EXPECT_EQ(spAccepted->receiveLong(), 4294967295L);
        // A bool is read back as a short, 1 for true.
        EXPECT_EQ(spAccepted->receiveShort(), 1);
        EXPECT_EQ(spAccepted->receiveString(), "abc");
        // The acknowledgement arrives as two shorts, 1 and then 0.
        EXPECT_EQ(spAccepted->receiveShort(), 1);
        EXPECT_EQ(spAccepted->receiveShort(), 0);
        spAccepted->transfer(KovaString("back"));
        EXPECT_EQ(client.receiveString(), "back");
    }
}

TEST_F(PipeTest, DisconnectedClientConnectsAgain) {
    KovaPipeServer server("again");
    KovaPipeConnection client("again");
    client.transfer(1);
    auto spFirst = acceptWithin(server);
    ASSERT_TRUE(spFirst);
    client.disconnect();
    client.transfer(2);
    auto spSecond = acceptWithin(server);
    ASSERT_TRUE(spSecond);
    // The second connection is read first to show that the two are independent. The 1 sent before
    // the disconnect is still waiting on the first.
    EXPECT_EQ(spSecond->receiveInt(), 2);
    EXPECT_EQ(spFirst->receiveInt(), 1);

    // An accepted connection has no name to connect to once it has let its socket go.
    spFirst->disconnect();
    auto result = thrown([&] { spFirst->transfer(3); });
    EXPECT_EQ(result.second, "KovaPipeConnection::establish: connection request failed.");
}

TEST_F(PipeTest, AcceptedConstructorOwnsTheDescriptor) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    {
        KovaPipeConnection connection(&fds[0], 5);
        // The transfer below still works after this, so the object holds its own copy of the
        // descriptor number.
        fds[0] = -1; // the caller's int is not kept
        EXPECT_EQ(connection.getAccessRights(), 5u);
        connection.transfer(9);
    }
    int nValue = 0;
    ASSERT_EQ(read(fds[1], &nValue, sizeof nValue), 4);
    char byte;
    // Destroying the connection closed its end.
    EXPECT_EQ(read(fds[1], &byte, 1), 0);
    close(fds[1]);
}

class PipeServiceTest : public PipeTest {
protected:
    // Runs a client that requests "svc" and then sends two ints; answers the request with
    // cAnswer and returns what the client saw of its first typed write.
    std::pair<int, std::string> serve(char cAnswer, std::string& sLine) {
        KovaPipeServer server("service");
        // The client needs its own thread: its first typed write waits for the answer to the
        // service request, which this thread sends further down.
        auto client = std::async(std::launch::async, [] {
            KovaPipeConnection connection("service");
            connection.setServiceName("svc");
            std::pair<int, std::string> first{0, "accepted"};
            try {
                // This first typed write sends the service name and waits for the answer. On a
                // refusal it throws before the 5 is sent.
                connection.transfer(5);
            } catch (const KovaException& e) {
                first = {e.getCode(), e.getText()};
            }
            // The socket stays open either way and the service is not requested again.
            connection.transfer(6);
            return first;
        });
        auto spAccepted = acceptWithin(server);
        EXPECT_TRUE(spAccepted);
        if (!spAccepted) {
            return {-1, ""};
        }
        char line[64] = {};
        int nError = 0;
        EXPECT_NE(spAccepted->getLine(line, sizeof line, nError), nullptr);
        sLine = line;
        long nTransferError = 0;
        spAccepted->transfer(&cAnswer, 1, &nTransferError);
        // After '-' the next int in the stream is already the 6, so reading a 5 here would take
        // the wrong value.
        if (cAnswer == '+') {
            EXPECT_EQ(spAccepted->receiveInt(), 5);
        }
        EXPECT_EQ(spAccepted->receiveInt(), 6);
        // get() waits for the client thread and rethrows an exception that escaped it, such as one
        // from the second write.
        return client.get();
    }
};

TEST_F(PipeServiceTest, AcceptedRequest) {
    std::string sLine;
    auto first = serve('+', sLine);
    EXPECT_EQ(sLine, "svc");
    EXPECT_EQ(first.second, "accepted");
}

TEST_F(PipeServiceTest, RefusedRequestKeepsTheSocket) {
    std::string sLine;
    auto first = serve('-', sLine);
    EXPECT_EQ(sLine, "svc");
    // A refusal carries code 0 since no system call failed, so the text is what sets it apart from
    // an accepted request.
    EXPECT_EQ(first, std::make_pair(0, std::string("KovaConnection::connectToService: "
                                                   "connection to remote service failed.")));
}
