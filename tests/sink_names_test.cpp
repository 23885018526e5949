// A pipe sink's name: claimed so that no sink takes over a live socket. Sinks of other
// process-id namespaces that share the pipe directory (each "pxintf1"), sinks and claims made
// at once, a stale socket (replaced), a live socket of a server that does not claim (passed
// over, and the probe is no dropped message there), and lock files that are not ours.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"
#include "hostile_peer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;

namespace {

const char kUnshare[] = "/usr/bin/unshare";

void notify(const KovaString& sAddress, int nId) {
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, 0));
    spProxy->remoteNotify(KovaNotification(nId));
}

std::string ownPipeName() {
    char sz[64];
    std::snprintf(sz, sizeof sz, "pxintf%x", static_cast<unsigned>(getpid()));
    return sz;
}

// Counts the base content (a long) of each notification.
class Counter : public KovaNotificationCallback {
public:
    Counter() : KovaNotificationCallback(0) {}
    bool waitFor(long nValue) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10),
                               [&] { return m_values.count(nValue) > 0; });
    }
    std::multiset<long> values() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nValue = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(m_mutex);
        m_values.insert(nValue);
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::multiset<long> m_values;
};

// A live socket of a server that claims nothing: bound, listening, never accepting by itself.
class RawListener {
public:
    explicit RawListener(const std::string& sPath)
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sPath.c_str());
        EXPECT_EQ(::bind(m_fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address),
                  0);
        EXPECT_EQ(::listen(m_fd.get(), 8), 0);
    }
    // A connection waiting to be accepted within nTimeoutMs, else -1.
    int acceptWithin(int nTimeoutMs) {
        if (!kvtest::readable(m_fd.get(), nTimeoutMs)) {
            return -1;
        }
        return ::accept4(m_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    kvtest::Fd m_fd;
};

// Every test has its own pipe directory (0770), which sinks in other namespaces share.
class SinkNames : public ::testing::Test {
protected:
    SinkNames()
        : m_pipeDir("PXINTF_CALLB_CONN_TYPE", "pipe"),
          m_env("KVNET_PIPE_DIR", (chmodded(m_dir), m_dir.path().c_str())) {}

    static const kvtest::TempDir& chmodded(const kvtest::TempDir& dir) {
        ::chmod(dir.path().c_str(), 0770);
        return dir;
    }
    std::string path(const std::string& sName) const { return m_dir.dir() + sName; }

    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_pipeDir;
    kvtest::ScopedEnv m_env;
};

// Sinks in process-id namespaces of their own need root and a kernel that allows them.
bool namespacesAvailable(std::string& sWhy) {
    if (geteuid() != 0) {
        sWhy = "process-id namespaces of their own (unshare -p) need root";
        return false;
    }
    if (access(kUnshare, X_OK) != 0) {
        sWhy = std::string(kUnshare) + " is not installed";
        return false;
    }
    kvtest::ChildProcess trial(kUnshare, {"-p", "--fork", "/bin/true"});
    if (trial.wait() != 0) {
        sWhy = "this system does not allow a process-id namespace (unshare -p failed)";
        return false;
    }
    return true;
}

#define REQUIRE_NAMESPACES()                                                                       \
    do {                                                                                           \
        std::string sWhy;                                                                          \
        if (!namespacesAvailable(sWhy)) {                                                          \
            GTEST_SKIP() << sWhy;                                                                  \
        }                                                                                          \
    } while (0)

// The sink process of sink_child, as process 1 of a process-id namespace of its own. It is
// sent SIGTERM when the unshare process in front of it is killed.
class NamespacedSink {
public:
    explicit NamespacedSink(const std::string& sPipeDir)
        : m_child(kUnshare, {"-p", "--kill-child=SIGTERM", SINK_CHILD},
                  {"PXINTF_CALLB_CONN_TYPE=pipe", "KVNET_PIPE_DIR=" + sPipeDir}) {}

    // The address the sink printed, empty when it printed none.
    std::string address() {
        std::string sLine;
        if (!m_child.readLine(sLine) || sLine.rfind("address ", 0) != 0) {
            ADD_FAILURE() << "no address: " << sLine << m_child.remainingOutput();
            return std::string();
        }
        return sLine.substr(8);
    }
    bool readLine(std::string& sLine) { return m_child.readLine(sLine); }
    // Ends the sink; the lines it printed until then, its statistics line last.
    std::vector<std::string> finish() {
        m_child.kill(SIGKILL);
        m_child.wait();
        std::vector<std::string> lines;
        std::string sLine;
        while (m_child.readLine(sLine)) {
            lines.push_back(sLine);
            if (sLine.rfind("statistics ", 0) == 0) {
                break;
            }
        }
        return lines;
    }

private:
    kvtest::ChildProcess m_child;
};

} // namespace

TEST_F(SinkNames, SinksOfProcessIdNamespacesSharingADirectoryKeepTheirOwnNames) {
    REQUIRE_NAMESPACES();
    NamespacedSink first(m_dir.path());
    std::string sFirst = first.address();
    ASSERT_EQ(sFirst, "pipe:pxintf1") << "process 1 of its namespace";
    NamespacedSink second(m_dir.path());
    std::string sSecond = second.address();
    EXPECT_EQ(sSecond, "pipe:pxintf1_1") << "the first name is the live first sink's";

    for (int i = 0; i < 20; ++i) {
        notify(sFirst, 100 + i);
        std::string sLine;
        ASSERT_TRUE(first.readLine(sLine)) << "notification " << i << " did not reach the first";
        EXPECT_EQ(sLine, "base 0 " + std::to_string(100 + i));
    }
    notify(sSecond, 7);
    std::string sLine;
    ASSERT_TRUE(second.readLine(sLine));
    EXPECT_EQ(sLine, "base 0 7");

    std::vector<std::string> rest = second.finish();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "statistics delivered 1 dropped 0 empty 0");
    rest = first.finish();
    ASSERT_FALSE(rest.empty());
    // The second found the name claimed and never needed to test the first's socket.
    EXPECT_EQ(rest.back(), "statistics delivered 20 dropped 0 empty 0");
}

TEST_F(SinkNames, SinksStartedAtOnceInNamespacesOfTheirOwnAllGetNamesOfTheirOwn) {
    REQUIRE_NAMESPACES();
    // Each tries pxintf1, pxintf1_1, ... in the same order at the same time, and pxintf1 holds
    // a stale socket that all of them would replace.
    kvtest::makeStaleSocket(path("pxintf1"));
    constexpr int kSinks = 5;
    std::vector<std::unique_ptr<NamespacedSink>> sinks;
    for (int i = 0; i < kSinks; ++i) {
        sinks.push_back(std::make_unique<NamespacedSink>(m_dir.path()));
    }
    std::vector<std::string> addresses;
    for (auto& pSink : sinks) {
        addresses.push_back(pSink->address());
        EXPECT_EQ(addresses.back().rfind("pipe:pxintf1", 0), 0u) << addresses.back();
    }
    EXPECT_EQ(std::set<std::string>(addresses.begin(), addresses.end()).size(),
              static_cast<std::size_t>(kSinks));
    for (int i = 0; i < kSinks; ++i) {
        notify(addresses[static_cast<std::size_t>(i)], 40 + i);
    }
    for (int i = 0; i < kSinks; ++i) {
        NamespacedSink& sink = *sinks[static_cast<std::size_t>(i)];
        std::string sLine;
        ASSERT_TRUE(sink.readLine(sLine)) << addresses[static_cast<std::size_t>(i)];
        EXPECT_EQ(sLine, "base 0 " + std::to_string(40 + i));
        // Only its own notification reached it.
        std::vector<std::string> rest = sink.finish();
        ASSERT_EQ(rest.size(), 1u) << addresses[static_cast<std::size_t>(i)];
        EXPECT_EQ(rest[0], "statistics delivered 1 dropped 0 empty 0");
    }
}

TEST_F(SinkNames, ALiveSocketWithoutAClaimIsPassedOverAndItsProbeIsNoDrop) {
    REQUIRE_NAMESPACES();
    NamespacedSink first(m_dir.path());
    std::string sFirst = first.address();
    ASSERT_EQ(sFirst, "pipe:pxintf1");
    // As a server that does not claim its name (one of an earlier release, or a pipe server
    // an application made) leaves it: a live socket and no lock.
    ASSERT_EQ(unlink(path(".kvnet-lock-pxintf1").c_str()), 0);
    NamespacedSink second(m_dir.path());
    EXPECT_EQ(second.address(), "pipe:pxintf1_1");
    notify(sFirst, 5);
    std::string sLine;
    ASSERT_TRUE(first.readLine(sLine));
    EXPECT_EQ(sLine, "base 0 5");
    second.finish();
    std::vector<std::string> rest = first.finish();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.back(), "statistics delivered 1 dropped 0 empty 1");
}

TEST_F(SinkNames, StaleSocketsAreReplacedLiveOnesAndForeignLockFilesPassedOver) {
    const std::string sName = ownPipeName();
    struct Case {
        const char* pszWhat;
        std::function<void()> prepare;
        std::string sExpected;
    };
    std::unique_ptr<RawListener> pListener;
    KovaSmartPointer<KovaPipeServer> spServer;
    kvtest::TempDir elsewhere;
    const std::string sTarget = elsewhere.dir() + "target";
    const std::vector<Case> cases = {
        {"a stale socket", [&] { kvtest::makeStaleSocket(path(sName)); }, sName},
        {"a live raw listener", [&] { pListener = std::make_unique<RawListener>(path(sName)); },
         sName + "_1"},
        {"a pipe server made directly", [&] { spServer = new KovaPipeServer(sName); },
         sName + "_1"},
        {"a FIFO at the lock file",
         [&] { ASSERT_EQ(mkfifo(path(".kvnet-lock-" + sName).c_str(), 0600), 0); }, sName + "_1"},
        {"a symbolic link at the lock file",
         [&] {
             FILE* pFile = std::fopen(sTarget.c_str(), "w");
             ASSERT_NE(pFile, nullptr);
             std::fclose(pFile);
             ASSERT_EQ(symlink(sTarget.c_str(), path(".kvnet-lock-" + sName).c_str()), 0);
         },
         sName + "_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        c.prepare();
        struct stat before = {};
        bool bHadFile = lstat(path(sName).c_str(), &before) == 0;
        {
            KovaLibraryCallbackSink sink("names");
            ASSERT_EQ(sink.getCallbackAddress(), "pipe:" + c.sExpected);
            KovaSmartPointer<Counter> spCounter(new Counter);
            sink.getCallbackContainer().add(spCounter.get());
            notify(sink.getCallbackAddress(), 3);
            EXPECT_TRUE(spCounter->waitFor(3));
            if (c.sExpected != sName) {
                // What holds the first name is left as it was.
                struct stat after = {};
                ASSERT_EQ(lstat(path(sName).c_str(), &after), bHadFile ? 0 : -1);
                EXPECT_EQ(after.st_ino, before.st_ino);
            }
        }
        // The sink removed its own socket file and lock file, and nothing else.
        EXPECT_NE(access(path(c.sExpected).c_str(), F_OK), 0);
        EXPECT_NE(access(path(".kvnet-lock-" + c.sExpected).c_str(), F_OK), 0);
        if (pListener) {
            // The raw listener was tested with one connection that sent nothing.
            int nProbe = pListener->acceptWithin(10000);
            ASSERT_GE(nProbe, 0);
            char c1;
            EXPECT_EQ(recv(nProbe, &c1, 1, 0), 0);
            ::close(nProbe);
            EXPECT_LT(pListener->acceptWithin(0), 0) << "more than one probe";
            pListener.reset();
        }
        if (spServer) {
            // A pipe server that an application makes still takes over a name, sink or not.
            KovaLibraryCallbackSink sink("names");
            ASSERT_EQ(sink.getCallbackAddress(), "pipe:" + sName + "_1");
            KovaPipeServer newer(sName + "_1");
            KovaPipeConnection client(sName + "_1");
            client.transfer(9);
            auto spAccepted = newer.waitForClient(false);
            ASSERT_TRUE(spAccepted);
            EXPECT_EQ(spAccepted->receiveInt(), 9);
            spServer = nullptr;
        }
        struct stat target = {};
        if (lstat(sTarget.c_str(), &target) == 0) {
            EXPECT_EQ(target.st_size, 0) << "the link's target was touched";
        }
        // A fresh directory state for the next case.
        ::unlink(path(sName).c_str());
        ::unlink(path(".kvnet-lock-" + sName).c_str());
    }
}

TEST_F(SinkNames, SinksMadeAtOnceInOneProcessGetNamesOfTheirOwn) {
    constexpr int kSinks = 8;
    std::vector<std::future<std::unique_ptr<KovaLibraryCallbackSink>>> starts;
    for (int i = 0; i < kSinks; ++i) {
        starts.push_back(std::async(
            std::launch::async, [] { return std::make_unique<KovaLibraryCallbackSink>("race"); }));
    }
    std::vector<std::unique_ptr<KovaLibraryCallbackSink>> sinks;
    std::vector<KovaSmartPointer<Counter>> counters;
    std::set<std::string> addresses;
    for (auto& start : starts) {
        sinks.push_back(start.get());
        counters.push_back(new Counter);
        sinks.back()->getCallbackContainer().add(counters.back().get());
        addresses.insert(sinks.back()->getCallbackAddress());
    }
    EXPECT_EQ(addresses.size(), static_cast<std::size_t>(kSinks));
    for (int i = 0; i < kSinks; ++i) {
        notify(sinks[static_cast<std::size_t>(i)]->getCallbackAddress(), 60 + i);
    }
    for (int i = 0; i < kSinks; ++i) {
        ASSERT_TRUE(counters[static_cast<std::size_t>(i)]->waitFor(60 + i));
        EXPECT_EQ(counters[static_cast<std::size_t>(i)]->values().size(), 1u);
    }
}

// An empty connection is what a probe leaves at a live sink: counted apart, recorded at level
// 9, never a dropped message.
class EmptyConnections : public ::testing::TestWithParam<const char*> {};

TEST_P(EmptyConnections, AreCountedApartAndNotDropped) {
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    kvtest::ScopedEnv type("PXINTF_CALLB_CONN_TYPE", GetParam());
    kvtest::LogCapture log(9);
    KovaLibraryCallbackSink sink("empty");
    for (int i = 0; i < 3; ++i) {
        hostile::RawPeer peer(GetParam(), sink.getCallbackAddress(), dir.dir());
    }
    ASSERT_TRUE(kvtest::waitUntil([&] { return sink.getEmptyConnections() == 3; }))
        << sink.getEmptyConnections();
    {
        hostile::RawPeer peer(GetParam(), sink.getCallbackAddress(), dir.dir());
        peer.send(std::string(3, '\0')); // a message too short: that one is dropped
    }
    ASSERT_TRUE(kvtest::waitUntil(
        [&] { return sink.getStatistics().dropped(KovaSinkDropReason::Malformed) == 1; }));
    EXPECT_EQ(sink.getEmptyConnections(), 3u);
    EXPECT_TRUE(log.contains("KovaLibraryCallbackSink::run: empty connection from "));
    for (const auto& record : log.records()) {
        if (record.second.find("empty connection") != std::string::npos) {
            EXPECT_EQ(record.first, 9) << record.second;
        }
    }
    KovaSinkStatistics stats = sink.getStatistics();
    uint64_t nDropped = 0;
    for (uint64_t n : stats.anDropped) {
        nDropped += n;
    }
    EXPECT_EQ(nDropped, 1u);
    EXPECT_EQ(stats.nConnectionsAccepted, 4u);
}

INSTANTIATE_TEST_SUITE_P(Transports, EmptyConnections, ::testing::Values("pipe", "socket"));
