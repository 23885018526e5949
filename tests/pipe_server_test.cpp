// The local pipe server: set-up and its failures, the socket file's mode and group, waiting in
// a loop, and close or destruction from another thread while a wait blocks.
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "TestSupport.hpp"
#include "pipe_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <grp.h>
#include <memory>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaSmartPointer;
using kvtest::acceptWithin;
using kvtest::PipeTest;

namespace {

// Part of the record that a wait writes once it is ready; the pipe name comes before it and the
// listening socket's number after it. Tests wait for it so that a close, signal or client meets a
// wait that has begun.
const char kReady[] = " ready, accepting connections... (";

std::set<int> openDescriptors() {
    std::set<int> fds;
    DIR* pDir = opendir("/proc/self/fd");
    if (!pDir) {
        return fds;
    }
    int nOwn = dirfd(pDir);
    while (struct dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') {
            int fd = std::atoi(pEntry->d_name);
            if (fd != nOwn) {
                fds.insert(fd);
            }
        }
    }
    closedir(pDir);
    return fds;
}

// A wait running on its own thread.
struct Waiter {
    // launch::async forces a new thread; a deferred task would not start until get. The server is
    // held by reference and so must outlive the wait, and the destructor of such a future blocks
    // until the wait has returned.
    explicit Waiter(KovaIPCServer& server)
        : result(
              std::async(std::launch::async, [&server] { return server.waitForClient(false); })) {}
    bool finishedWithin(std::chrono::milliseconds timeout) {
        // Only looks at the state and doesn't take the result. result.get() does that, can be
        // called once, and rethrows an exception from the wait.
        return result.wait_for(timeout) == std::future_status::ready;
    }
    std::future<KovaSmartPointer<KovaConnection>> result;
};

} // namespace

TEST_F(PipeTest, SocketFileHasMode0770AndGoesWithTheServer) {
    int nBefore = kvtest::openDescriptorCount();
    {
        KovaPipeServer server("mode");
        struct stat st;
        ASSERT_EQ(stat(socketPath("mode").c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0770u);
        // A listening socket and the two ends of the wake pipe.
        EXPECT_EQ(kvtest::openDescriptorCount(), nBefore + 3);
        server.waitForInit();
        server.close();
        EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
        EXPECT_NE(access(socketPath("mode").c_str(), F_OK), 0);

        // The next wait puts it back; destruction takes it away again.
        Waiter waiter(server);
        // The close removed the socket file, so a client that came before the wait has put it back
        // would find nothing to connect to.
        ASSERT_TRUE(
            kvtest::waitUntil([&] { return access(socketPath("mode").c_str(), F_OK) == 0; }));
        KovaPipeConnection client("mode");
        client.transfer(1);
        ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(10)));
        EXPECT_TRUE(waiter.result.get());
    }
    EXPECT_NE(access(socketPath("mode").c_str(), F_OK), 0);
    // Nothing else was left in the directory: no private directory of the set-up.
    EXPECT_EQ(rmdir(m_dir.path().c_str()), 0);
    EXPECT_EQ(mkdir(m_dir.path().c_str(), 0700), 0);
}

TEST_F(PipeTest, GroupOwnership) {
    struct group* pDaemon = getgrnam("daemon");
    ASSERT_NE(pDaemon, nullptr);
    const gid_t nDaemon = pDaemon->gr_gid;
    const std::string sGranted =
        "KovaPipeServer::init () : successfully granted rw access to the NamedPipe for OS Group : ";
    const std::string sFailed =
        "KovaPipeServer::init () : failed to grant rw access to the NamedPipe for OS Group : ";
    struct Case {
        unsigned int nAccess;
        std::string sGroup;
        std::string sRecord; // empty: no group record at all
        bool bDaemonGroup;
    };
    // Of these cases only access 1 with a group name touches the group. Access 7 ignores the name,
    // an empty name does nothing, and an unknown group is logged as a failure but doesn't stop
    // set-up.
    const Case cases[] = {
        {1, "daemon", sGranted + "daemon", true},
        {7, "daemon", "", false},
        {1, "", "", false},
        {1, "kvnet-no-such-group", sFailed + "kvnet-no-such-group", false},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nAccess);
        SCOPED_TRACE(c.sGroup);
        kvtest::LogCapture log(9);
        std::string sName = "group" + std::to_string(i++);
        KovaPipeServer server(sName, c.nAccess, c.sGroup);
        if (c.sRecord.empty()) {
            // This part is common to the success and failure texts, so it rules out both.
            EXPECT_FALSE(log.contains("NamedPipe for OS Group"));
        } else {
            EXPECT_TRUE(log.has(c.sRecord));
        }
        struct stat st;
        ASSERT_EQ(stat(socketPath(sName).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0770u);
        EXPECT_EQ(st.st_uid, getuid());
        // Without root a file can be given only to groups the user belongs to, so the outcome
        // would depend on who runs the test.
        if (getuid() == 0) {
            EXPECT_EQ(st.st_gid == nDaemon, c.bDaemonGroup);
        }
        // Set-up succeeded in every case: a client gets through.
        KovaPipeConnection client(sName);
        client.transfer(1);
        auto spAccepted = acceptWithin(server);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->getAccessRights(), c.nAccess);
    }
}

TEST_F(PipeTest, SetUpFailures) {
    // The pipe directory is one level below m_dir, so that ../victim from it lands on a file of
    // this test.
    std::string sPipes = m_dir.dir() + "pipes";
    ASSERT_EQ(mkdir(sPipes.c_str(), 0755), 0);
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", sPipes.c_str());
    // A file beside the pipe directory that an escaping name would point at.
    const std::string sVictim = m_dir.dir() + "victim";
    {
        FILE* pFile = std::fopen(sVictim.c_str(), "w");
        ASSERT_NE(pFile, nullptr);
        std::fclose(pFile);
    }
    struct Case {
        std::string sName;
        int nCode;
    };
    // sun_path holds 108 bytes with the closing null. Directory, slash and the long name make
    // exactly 108: with a directory of 20 characters the name has 87, and 20 + 1 + 87 leaves no
    // room for the null. The length 8 in the last case keeps the embedded null in the name;
    // without it the string would end after victim. The empty name leads to the directory itself,
    // which is already there.
    const Case cases[] = {
        {"", EADDRINUSE},
        {"missing/inner", ENOENT},
        {std::string(108 - sPipes.size() - 1, 'x'), ENAMETOOLONG},
        {"../victim", EINVAL},
        {"a/../../victim", EINVAL},
        {"..", EINVAL},
        {std::string("victim\0x", 8), EINVAL},
    };
    int nBefore = kvtest::openDescriptorCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        try {
            KovaPipeServer server(c.sName);
            ADD_FAILURE() << "set-up succeeded";
        } catch (const KovaException& e) {
            EXPECT_EQ(e.getCode(), c.nCode);
            // Texts the set-up checks before it looks at the directory stay the short ones.
            if (c.nCode == EINVAL || c.nCode == ENAMETOOLONG) {
                EXPECT_EQ(e.getText(), "KovaPipeServer::init: failed to prepare pipe.");
            } else {
                EXPECT_EQ(e.getText().rfind("KovaPipeServer::init: failed to prepare pipe. ", 0),
                          0u);
                EXPECT_NE(e.getText().find("Socket file " + sPipes + "/" + c.sName),
                          std::string::npos)
                    << e.getText();
            }
        }
        // A failure part of the way through set-up must give back every descriptor it opened.
        EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
    }
    struct stat st;
    // A name that escaped could have put a socket in place of this file or removed it.
    ASSERT_EQ(stat(sVictim.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    kvtest::ScopedEnv missing("KVNET_PIPE_DIR", (m_dir.dir() + "no-such-dir").c_str());
    try {
        KovaPipeServer server("p");
        ADD_FAILURE() << "set-up succeeded";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getCode(), ENOENT);
        const std::string sMissing = m_dir.dir() + "no-such-dir";
        EXPECT_EQ(e.getText(), "KovaPipeServer::init: failed to prepare pipe. Socket file " +
                                   sMissing + "/p: the directory " + sMissing +
                                   " does not exist. The pipe directory comes from "
                                   "KVNET_PIPE_DIR=" +
                                   sMissing +
                                   "; create it owned by root or the running user, writable "
                                   "by neither others nor a group the running user is not in "
                                   "(or with the sticky bit), or set KVNET_PIPE_DIR to such a "
                                   "directory.");
    }
}

TEST_F(PipeTest, StaleSocketFileIsReplacedAndNewestServerWins) {
    {
        // A server that crashed: its socket is gone, its file is not.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socketPath("shared").c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
        // Closing the descriptor doesn't remove the file that bind made, which is just what a
        // crash leaves.
        close(fd);
    }
    // Constructing the connection raises no error here; the transfer does, which is why only that
    // is inside the try. ECONNREFUSED means that the file is there but nobody listens behind it.
    KovaPipeConnection early("shared");
    try {
        early.transfer(1);
        ADD_FAILURE() << "connected to a stale socket file";
    } catch (const KovaException& e) {
        EXPECT_EQ(e.getCode(), ECONNREFUSED);
    }

    KovaPipeServer older("shared");
    // Takes the name over from a server that is still open, so from here on the path leads to the
    // newer one and the older has no file of its own to remove.
    KovaPipeServer newer("shared");
    // The older one's close leaves the newer one's file alone.
    older.close();
    KovaPipeConnection client("shared");
    client.transfer(42);
    auto spAccepted = acceptWithin(newer);
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 42);
    newer.close();
    EXPECT_NE(access(socketPath("shared").c_str(), F_OK), 0);
}

TEST_F(PipeTest, WaitsInALoopOnOneOpenServer) {
    KovaPipeServer server("loop");
    // Counted with the server open, so its own three descriptors are included, and the same count
    // at the end means that none of the accepted connections was left open.
    int nBaseline = kvtest::openDescriptorCount();
    // Clients queued before the wait are all handed out, in order.
    std::vector<std::unique_ptr<KovaPipeConnection>> clients;
    for (int i = 0; i < 3; ++i) {
        // Each client connects and sends with no wait running: the listening socket queues them.
        // The values 0, 1 and 2 then show the order.
        clients.emplace_back(new KovaPipeConnection("loop"));
        clients.back()->transfer(i);
    }
    for (int i = 0; i < 3; ++i) {
        auto spAccepted = acceptWithin(server);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveInt(), i);
    }
    clients.clear();
    for (int i = 0; i < 50; ++i) {
        KovaPipeConnection client("loop");
        client.transfer(i);
        auto spAccepted = acceptWithin(server);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveInt(), i);
    }
    EXPECT_EQ(kvtest::openDescriptorCount(), nBaseline);
}

TEST_F(PipeTest, CloseWithNobodyWaitingAndTheNextWaitSetsUpAgain) {
    kvtest::LogCapture log(9);
    KovaPipeServer server("reopen");
    int nOpen = kvtest::openDescriptorCount();
    server.close();
    EXPECT_TRUE(log.has("KovaPipeServer::close: releasing resources"));
    EXPECT_EQ(kvtest::openDescriptorCount(), nOpen - 3);
    server.close(); // a second close has nothing left to release

    Waiter waiter(server);
    ASSERT_TRUE(log.waitFor(kReady));
    KovaPipeConnection client("reopen");
    client.transfer(5);
    ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(10)));
    auto spAccepted = waiter.result.get();
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 5);
}

TEST_F(PipeTest, CloseFromAnotherThreadEndsTheWait) {
    kvtest::LogCapture log(9);
    KovaPipeServer server("wake");
    int nOpen = kvtest::openDescriptorCount();
    for (int nRound = 0; nRound < 3; ++nRound) {
        SCOPED_TRACE(nRound);
        // Without this the ready record of an earlier wait would satisfy waitFor before this
        // round's wait is ready. From round 1 on the server is closed at this point, and the wait
        // sets it up again.
        log.clear();
        Waiter waiter(server);
        ASSERT_TRUE(log.waitFor(kReady));
        server.close();
        // With a wait blocked, close signals it and the waiter does the release before it returns.
        // So its end is awaited before the descriptors are counted.
        ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(10)));
        EXPECT_FALSE(waiter.result.get()); // empty, and no exception
        EXPECT_TRUE(log.has("KovaPipeServer::close: signaling wait thread"));
        EXPECT_TRUE(log.has("KovaPipeServer::waitForClient : Shutting down thread"));
        EXPECT_TRUE(log.has("KovaPipeServer::close: releasing resources"));
        // The waiter released everything, the socket file included.
        EXPECT_EQ(kvtest::openDescriptorCount(), nOpen - 3);
        EXPECT_NE(access(socketPath("wake").c_str(), F_OK), 0);
    }
}

TEST_F(PipeTest, DestroyingTheServerWhileAWaitBlocks) {
    kvtest::LogCapture log(9);
    int nBefore = kvtest::openDescriptorCount();
    // spServer is the only owner and the waiter merely has a reference, so assigning null destroys
    // the server while the wait runs.
    KovaSmartPointer<KovaIPCServer> spServer = new KovaPipeServer("destroy");
    Waiter waiter(*spServer);
    ASSERT_TRUE(log.waitFor(kReady));
    // The destructor wakes the waiter and returns only once it has let go of the server.
    spServer = nullptr;
    ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(10)));
    EXPECT_FALSE(waiter.result.get());
    EXPECT_EQ(kvtest::openDescriptorCount(), nBefore);
}

TEST_F(PipeTest, CloseRacingTheStartOfAWait) {
    KovaPipeServer server("race");
    int nBaseline = kvtest::openDescriptorCount();
    for (int nRound = 0; nRound < 200; ++nRound) {
        Waiter waiter(server);
        // A close before the wait has marked itself only releases the server, and the wait then
        // sets it up again; one that comes later wakes it. Either way no descriptor is used
        // after it was closed.
        bool bFinished = false;
        // A close that comes before the wait has no lasting effect, so it is repeated, with up to
        // 1 ms between tries, until the wait ends. 2000 tries bound the loop if it never does.
        for (int i = 0; i < 2000 && !bFinished; ++i) {
            server.close();
            bFinished = waiter.finishedWithin(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(bFinished);
        EXPECT_FALSE(waiter.result.get());
    }
    server.close();
    // The baseline was taken with the server open, so three less means that listening socket and
    // wake pipe are closed and 200 rounds leaked nothing.
    EXPECT_EQ(kvtest::openDescriptorCount(), nBaseline - 3);
}

TEST_F(PipeTest, CloseWhileAClientIsHandedOutEndsTheNextWait) {
    KovaPipeServer server("handout");
    int nOpen = kvtest::openDescriptorCount();
    std::atomic<bool> bClosed{false};
    std::atomic<bool> bShutDown{false};
    // The close lands on the waiter's own thread, after its accept and before it returns.
    KovaSupport::KovaLogging::getInstance().setRecordHandler(
        [&](int, const KovaSupport::KovaString& sText) {
            const std::string sRecord(sText.c_str());
            if (sRecord.find("returned from accept with clientSocket=") != std::string::npos &&
                !bClosed.exchange(true)) {
                server.close();
            }
            if (sRecord == "KovaPipeServer::waitForClient : Shutting down thread") {
                bShutDown = true;
            }
        });
    KovaSupport::KovaLogging& logging = KovaSupport::KovaLogging::getInstance();
    struct Restore {
        KovaSupport::KovaLogging& logging;
        int nLevel;
        bool bAccess;
        ~Restore() {
            logging.setRecordHandler(nullptr);
            logging.setLogLevel(nLevel);
            logging.setAccessAllowed(bAccess);
        }
    } restore{logging, logging.getLogLevel(), logging.isAccessAllowed()};
    logging.setLogLevel(9);
    logging.setAccessAllowed(true);

    std::unique_ptr<KovaPipeConnection> spClient(new KovaPipeConnection("handout"));
    spClient->transfer(8);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(bClosed.load());
    // The client already taken is still handed out, and the server stays open until the next
    // wait has seen the wake.
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 8);
    EXPECT_FALSE(bShutDown.load());
    EXPECT_EQ(access(socketPath("handout").c_str(), F_OK), 0);
    spAccepted = nullptr;
    spClient.reset();

    Waiter next(server);
    bool bFinished = next.finishedWithin(std::chrono::seconds(10));
    if (!bFinished) {
        server.close(); // so that a failing wait does not hang the test
    }
    ASSERT_TRUE(bFinished);
    EXPECT_FALSE(next.result.get());
    EXPECT_TRUE(bShutDown.load());
    EXPECT_EQ(kvtest::openDescriptorCount(), nOpen - 3);
    EXPECT_NE(access(socketPath("handout").c_str(), F_OK), 0);
}

TEST_F(PipeTest, CloseRacingAnArrivingClient) {
    kvtest::LogCapture log(9);
    KovaPipeServer server("arrive");
    int nOpen = kvtest::openDescriptorCount();
    for (int nRound = 0; nRound < 100; ++nRound) {
        SCOPED_TRACE(nRound);
        log.clear();
        Waiter waiter(server);
        ASSERT_TRUE(log.waitFor(kReady));
        std::thread client([] {
            try {
                KovaPipeConnection connection("arrive");
            } catch (const KovaException&) {
                // The close came first and took the socket file away.
            }
        });
        server.close();
        client.join();
        // Woken or handed the client, the wait ends; a client it took leaves the wake for the
        // next wait, which ends at once.
        bool bFinished = waiter.finishedWithin(std::chrono::seconds(10));
        if (!bFinished) {
            server.close();
        }
        ASSERT_TRUE(bFinished);
        waiter.result.get();
    }
    server.close();
    EXPECT_EQ(kvtest::openDescriptorCount(), nOpen - 3);
    EXPECT_NE(access(socketPath("arrive").c_str(), F_OK), 0);
}

namespace {

std::atomic<int> g_nSignals{0};

void countSignal(int) {
    g_nSignals.fetch_add(1);
}

} // namespace

TEST_F(PipeTest, SignalDuringTheWaitDoesNotEndIt) {
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = countSignal; // no SA_RESTART: the poll is interrupted
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    kvtest::LogCapture log(9);
    KovaPipeServer server("signal");
    // std::async gives no access to its thread, so the thread hands over its own id before it
    // blocks in the wait. pthread_kill needs it to aim the signal at that thread.
    std::promise<pthread_t> threadId;
    auto waiter = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
        threadId.set_value(pthread_self());
        try {
            KovaSmartPointer<KovaConnection> spAccepted = server.waitForClient(false);
            // -2 stands for an empty result, so that it can't be taken for the value 3 that the
            // client sends.
            return {spAccepted ? spAccepted->receiveInt() : -2, "accepted"};
        } catch (const KovaException& e) {
            return {e.getCode(), e.getText()};
        }
    });
    pthread_t waiterThread = threadId.get_future().get();
    ASSERT_TRUE(log.waitFor(kReady));
    // Signals until several have landed while the wait blocks; none of them ends it.
    int nBefore = g_nSignals.load();
    // Signals that are still pending merge into one, so those that landed are counted, not those
    // sent. The 1 ms wait spaces them out and also checks that the wait hasn't ended; 1000 tries
    // bound the loop.
    for (int i = 0; i < 1000 && g_nSignals.load() < nBefore + 20; ++i) {
        pthread_kill(waiterThread, SIGUSR1);
        ASSERT_EQ(waiter.wait_for(std::chrono::milliseconds(1)), std::future_status::timeout);
    }
    EXPECT_GE(g_nSignals.load(), nBefore + 20);

    KovaPipeConnection client("signal");
    client.transfer(3);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::make_pair(3, std::string("accepted")));
    // Put back only after the waiter has finished, so that no signal of this test meets the old
    // action, which by default ends the process.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(PipeTest, DescriptorsAreCloseOnExec) {
    std::set<int> before = openDescriptors();
    KovaPipeServer server("cloexec");
    KovaPipeConnection client("cloexec");
    client.transfer(1);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted);
    std::set<int> after = openDescriptors();
    int nNew = 0;
    for (int fd : after) {
        if (!before.count(fd)) {
            ++nNew;
            SCOPED_TRACE(fd);
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    // The listening socket, both ends of the wake pipe, the client and the accepted socket.
    EXPECT_EQ(nNew, 5);
}

TEST_F(PipeTest, DescriptorsAbove1024) {
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 1200) {
        GTEST_SKIP() << "descriptor limit too low";
    }
    struct rlimit raised = limit;
    // The soft limit may be raised up to the hard one without privileges. 1200 leaves room above
    // the last filler for the sockets and the wake pipe.
    if (raised.rlim_cur < 1200) {
        raised.rlim_cur = 1200;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    std::vector<int> fillers;
    // open returns the lowest free number, so the numbers up to 1100 fill up and whatever the test
    // opens next lies above. That is past 1024, where select's fd_set ends. The listening socket
    // gets a number just over 1100, such as 1101, which the search for 110 below matches.
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        if (fd >= 1100) {
            break;
        }
    }
    {
        kvtest::LogCapture log(9);
        KovaPipeServer server("high");
        KovaPipeConnection client("high");
        client.transfer(11);
        auto spAccepted = acceptWithin(server);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveInt(), 11);
        // The listening socket's number is in the record: above every filler.
        EXPECT_TRUE(log.contains(std::string("high") + kReady + "110"));

        // And a close still wakes a wait on descriptors that high.
        log.clear();
        Waiter waiter(server);
        ASSERT_TRUE(log.waitFor(kReady));
        server.close();
        ASSERT_TRUE(waiter.finishedWithin(std::chrono::seconds(10)));
        EXPECT_FALSE(waiter.result.get());
    }
    for (int fd : fillers) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &limit);
}
