// Sinks set up by KovaSinkOptions: a chosen pipe name (claimed as the sink's own names are,
// refused when a live sink holds it, a stale socket replaced, one winner when sinks race for
// it), a fixed port (free and taken), the bind and advertised addresses, the port that moves
// and the level-1 record that says so, and the record each sink keeps of itself.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaSinkOptions.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;
using kvtest::ChildProcess;
using kvtest::Fd;
using kvtest::LogCapture;
using kvtest::ScopedEnv;
using kvtest::TempDir;

namespace {

class Counter : public KovaNotificationCallback {
public:
    Counter() : KovaNotificationCallback(0) {}
    bool waitFor(long nValue) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::seconds(10),
                               [&] { return m_values.count(nValue) > 0; });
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

void notify(const KovaString& sAddress, long nId) {
    KovaSmartPointer<KovaProxyDependent> spProxy(new KovaProxyDependent(sAddress, 0));
    spProxy->remoteNotify(KovaNotification(nId));
}

// Delivers a notification to a sink of this process and waits for it.
void expectDelivery(KovaLibraryCallbackSink& sink, long nId) {
    Counter* pCounter = new Counter();
    sink.getCallbackContainer().add(pCounter);
    notify(sink.getCallbackAddress(), nId);
    EXPECT_TRUE(pCounter->waitFor(nId)) << sink.getCallbackAddress();
}

std::string readFile(const std::string& sPath) {
    std::ifstream in(sPath);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& sPath) {
    struct stat st;
    return ::lstat(sPath.c_str(), &st) == 0;
}

// A listening TCP or UDP socket on sAddress:nPort (0: any free port); returns the port.
int holdPort(std::unique_ptr<Fd>& pSocket, bool bUdp, const char* pszAddress, int nPort) {
    pSocket.reset(new Fd(::socket(AF_INET, (bUdp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0)));
    Fd& socketFd = *pSocket;
    // As the sinks: a port whose closed connections linger in TIME_WAIT can still be held.
    int nOn = 1;
    ::setsockopt(socketFd.get(), SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof nOn);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    inet_pton(AF_INET, pszAddress, &address.sin_addr);
    if (::bind(socketFd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (!bUdp && ::listen(socketFd.get(), 1) != 0)) {
        return -1;
    }
    socklen_t nLength = sizeof address;
    ::getsockname(socketFd.get(), reinterpret_cast<sockaddr*>(&address), &nLength);
    return ntohs(address.sin_port);
}

// A port that was free a moment ago: bound with port 0, then released.
int freePort(bool bUdp) {
    std::unique_ptr<Fd> pSocket;
    return holdPort(pSocket, bUdp, "127.0.0.1", 0);
}

class SinkOptionsTest : public ::testing::Test {
protected:
    SinkOptionsTest()
        : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()), m_type("PXINTF_CALLB_CONN_TYPE", nullptr) {
        ::chmod(m_dir.path().c_str(), 0770);
    }
    std::string path(const std::string& sName) const { return m_dir.dir() + sName; }

    TempDir m_dir;
    ScopedEnv m_env;
    ScopedEnv m_type;
};

TEST_F(SinkOptionsTest, NamedPipeSinkServesItsNameAndKeepsARecordWhileItLives) {
    {
        KovaSinkOptions options;
        options.setPipeName("orders");
        KovaLibraryCallbackSink sink("named", options);
        EXPECT_EQ("pipe:orders", sink.getCallbackAddress());
        expectDelivery(sink, 7);
        std::string sRecord = readFile(path(".kvnet-sink-orders"));
        EXPECT_NE(std::string::npos, sRecord.find("address=pipe:orders\n")) << sRecord;
        EXPECT_NE(std::string::npos, sRecord.find("\npid=" + std::to_string(getpid()) + "\n"))
            << sRecord;
        struct stat st;
        ASSERT_EQ(0, ::stat(path(".kvnet-sink-orders").c_str(), &st));
        EXPECT_EQ(0660u, st.st_mode & 0777);
    }
    EXPECT_FALSE(exists(path("orders")));
    EXPECT_FALSE(exists(path(".kvnet-sink-orders")));
    EXPECT_FALSE(exists(path(".kvnet-lock-orders")));
}

TEST_F(SinkOptionsTest, ChosenNameOfALiveSinkIsRefusedWithItsPathAndOwner) {
    KovaSinkOptions options;
    options.setPipeName("orders");
    KovaLibraryCallbackSink first("first", options);
    try {
        KovaLibraryCallbackSink second("second", options);
        FAIL() << "a second sink took " << second.getCallbackAddress();
    } catch (const KovaException& e) {
        EXPECT_EQ(EADDRINUSE, e.getCode());
        EXPECT_NE(std::string::npos, e.getText().find(path("orders"))) << e.getText();
        EXPECT_NE(std::string::npos, e.getText().find("process " + std::to_string(getpid())))
            << e.getText();
    }
    // The first still has its name and its record.
    expectDelivery(first, 3);
    EXPECT_TRUE(exists(path(".kvnet-sink-orders")));
}

TEST_F(SinkOptionsTest, ChosenNameWithAStaleSocketIsTakenOver) {
    kvtest::makeStaleSocket(path("orders"));
    KovaSinkOptions options;
    options.setPipeName("orders");
    KovaLibraryCallbackSink sink("named", options);
    expectDelivery(sink, 11);
}

TEST_F(SinkOptionsTest, ChosenNameAtALiveSocketWithoutAClaimIsRefusedNamingItsOwner) {
    // A sink built without options, in another process, under the chosen name's socket:
    // its lock is another name's, so only the probe can tell it is live.
    ChildProcess child(NAMED_SINK, {"name=other"});
    std::string sLine;
    ASSERT_TRUE(child.readLine(sLine)) << child.remainingOutput();
    ASSERT_EQ(0u, sLine.find("address pipe:other")) << sLine;
    ASSERT_EQ(0, ::link(path("other").c_str(), path("alias").c_str()));
    KovaSinkOptions options;
    options.setPipeName("alias");
    try {
        KovaLibraryCallbackSink sink("named", options);
        FAIL() << "took over a live socket";
    } catch (const KovaException& e) {
        EXPECT_EQ(EADDRINUSE, e.getCode());
        EXPECT_NE(std::string::npos, e.getText().find("process " + std::to_string(child.pid())))
            << e.getText();
    }
    ::unlink(path("alias").c_str());
    child.kill(SIGTERM);
    EXPECT_EQ(0, child.wait());
}

TEST_F(SinkOptionsTest, SinksRacingForOneNameLeaveExactlyOneWinner) {
    constexpr int kRacers = 6;
    std::vector<std::unique_ptr<ChildProcess>> racers;
    for (int i = 0; i < kRacers; ++i) {
        racers.emplace_back(new ChildProcess(NAMED_SINK, {"name=contested"}));
    }
    int nWinners = 0;
    pid_t nWinner = -1;
    for (auto& pRacer : racers) {
        std::string sLine;
        ASSERT_TRUE(pRacer->readLine(sLine)) << pRacer->remainingOutput();
        if (sLine.rfind("address pipe:contested", 0) == 0) {
            ++nWinners;
            nWinner = pRacer->pid();
        } else {
            EXPECT_EQ(0u, sLine.rfind("refused 98 ", 0)) << sLine;
            EXPECT_EQ(1, pRacer->wait());
        }
    }
    ASSERT_EQ(1, nWinners);
    // The winner is the one that gets the notification.
    notify("pipe:contested", 5);
    for (auto& pRacer : racers) {
        if (pRacer->pid() == nWinner) {
            std::string sLine;
            ASSERT_TRUE(pRacer->readLine(sLine));
            EXPECT_EQ("base 5", sLine);
            pRacer->kill(SIGTERM);
            EXPECT_EQ(0, pRacer->wait());
        }
    }
}

struct WrongOption {
    const char* pszWhat;
    std::function<void(KovaSinkOptions&)> set;
    int nCode;
};

TEST_F(SinkOptionsTest, WrongOptionsAreRefusedWhenTheSinkIsConstructed) {
    const WrongOption cases[] = {
        {"unknown transport", [](KovaSinkOptions& o) { o.setTransport("tcp"); }, EINVAL},
        {"pipe name for TCP", [](KovaSinkOptions& o) { o.setTransport("socket").setPipeName("x"); },
         EINVAL},
        {"port for a pipe", [](KovaSinkOptions& o) { o.setTransport("pipe").setPort(6000); },
         EINVAL},
        {"port too large", [](KovaSinkOptions& o) { o.setPort(65536); }, EINVAL},
        {"negative port", [](KovaSinkOptions& o) { o.setPort(-2); }, EINVAL},
        {"host name as bind address", [](KovaSinkOptions& o) { o.setBindAddress("localhost"); },
         EINVAL},
        {"advertised host with a port", [](KovaSinkOptions& o) { o.setAdvertisedHost("h:1"); },
         EINVAL},
        {"empty pipe name", [](KovaSinkOptions& o) { o.setPipeName(""); }, EINVAL},
        {"pipe name leaving the directory", [](KovaSinkOptions& o) { o.setPipeName("../x"); },
         EINVAL},
        {"negative settle time", [](KovaSinkOptions& o) { o.setSettleTime(-1); }, EINVAL},
    };
    for (const WrongOption& c : cases) {
        KovaSinkOptions options;
        c.set(options);
        try {
            KovaLibraryCallbackSink sink("wrong", options);
            ADD_FAILURE() << c.pszWhat << ": accepted as " << sink.getCallbackAddress();
        } catch (const KovaException& e) {
            EXPECT_EQ(c.nCode, e.getCode()) << c.pszWhat << ": " << e.getText();
            EXPECT_EQ(0u, e.getText().find("KovaLibraryCallbackSink::")) << e.getText();
        }
    }
}

TEST_F(SinkOptionsTest, FixedFreePortIsTheSinksOwn) {
    for (const char* pszTransport : {"socket", "udp"}) {
        bool bUdp = std::string(pszTransport) == "udp";
        // Someone else may take the free port between our release and the sink's bind: retry.
        std::unique_ptr<KovaLibraryCallbackSink> pSink;
        int nPort = -1;
        for (int nAttempt = 0; nAttempt < 5 && !pSink; ++nAttempt) {
            nPort = freePort(bUdp);
            KovaSinkOptions options;
            options.setTransport(pszTransport).setPort(nPort).setBindAddress("127.0.0.1");
            try {
                pSink.reset(new KovaLibraryCallbackSink("fixed", options));
            } catch (const KovaException& e) {
                ASSERT_EQ(EADDRINUSE, e.getCode()) << e.getText();
            }
        }
        ASSERT_TRUE(pSink);
        EXPECT_EQ(nPort, pSink->getCallbackPort());
        EXPECT_EQ(std::string(pszTransport) + ":127.0.0.1:" + std::to_string(nPort),
                  pSink->getCallbackAddress());
        expectDelivery(*pSink, nPort);
        EXPECT_TRUE(exists(path(".kvnet-sink-" + std::string(pszTransport) + "-127.0.0.1-" +
                                std::to_string(nPort))));
    }
}

TEST_F(SinkOptionsTest, FixedTakenPortIsRefusedNamingThePortAndNeverMoves) {
    for (bool bUdp : {false, true}) {
        std::unique_ptr<Fd> holder;
        int nPort = holdPort(holder, bUdp, "127.0.0.1", 0);
        ASSERT_GT(nPort, 0);
        KovaSinkOptions options;
        options.setTransport(bUdp ? "udp" : "socket").setPort(nPort).setBindAddress("127.0.0.1");
        try {
            KovaLibraryCallbackSink sink("fixed", options);
            ADD_FAILURE() << "listens at " << sink.getCallbackAddress();
        } catch (const KovaException& e) {
            EXPECT_EQ(EADDRINUSE, e.getCode());
            EXPECT_NE(std::string::npos, e.getText().find("port " + std::to_string(nPort)))
                << e.getText();
        }
    }
}

TEST_F(SinkOptionsTest, PortZeroGetsTheSystemsChoiceAboveTheShortRange) {
    KovaSinkOptions options;
    options.setTransport("socket").setPort(0).setBindAddress("127.0.0.1");
    KovaLibraryCallbackSink sink("any", options);
    int nPort = sink.getCallbackPort();
    ASSERT_GT(nPort, 0);
    // The system's ports are commonly above 32767, where a short turns negative.
    EXPECT_EQ("socket:127.0.0.1:" + std::to_string(nPort), sink.getCallbackAddress());
    expectDelivery(sink, 1);
}

TEST_F(SinkOptionsTest, BindAddressIsWhereTheSinkListensAndTheAdvertisedHostWhatItNames) {
    {
        KovaSinkOptions options;
        options.setTransport("socket").setPort(0).setBindAddress("127.0.0.2");
        KovaLibraryCallbackSink sink("bound", options);
        int nPort = sink.getCallbackPort();
        EXPECT_EQ("socket:127.0.0.2:" + std::to_string(nPort), sink.getCallbackAddress());
        expectDelivery(sink, 2);
        // Nothing listens on the same port of another loopback address.
        Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        EXPECT_NE(0,
                  ::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address));
        EXPECT_EQ(ECONNREFUSED, errno);
    }
    {
        LogCapture log(1);
        KovaSinkOptions options;
        options.setTransport("udp")
            .setPort(0)
            .setBindAddress("127.0.0.1")
            .setAdvertisedHost("sink.example");
        KovaLibraryCallbackSink sink("advertised", options);
        EXPECT_EQ("udp:sink.example:" + std::to_string(sink.getCallbackPort()),
                  sink.getCallbackAddress());
        EXPECT_FALSE(log.contains("beyond loopback"));
    }
}

TEST_F(SinkOptionsTest, EveryAddressIsSaidAtLevelOneWithWhatRemoteNotifiersNeed) {
    LogCapture log(1);
    KovaSinkOptions options;
    options.setTransport("socket").setPort(0).setBindAddress("*");
    KovaLibraryCallbackSink sink("everywhere", options);
    EXPECT_TRUE(log.contains("any host that can reach it may notify it"));
    EXPECT_TRUE(log.contains("remote notifiers need an advertised host"));
    // The address names this host as "localhost" resolves, and a local notifier reaches it.
    expectDelivery(sink, 4);
}

TEST_F(SinkOptionsTest, PortThatMovesIsSaidAtLevelOne) {
    // The first port of the series taken: by us, or by another test's sink, which may let it
    // go before ours binds; then the sink gets it and the case is tried again.
    for (int nAttempt = 0; nAttempt < 5; ++nAttempt) {
        std::unique_ptr<Fd> holder;
        holdPort(holder, false, "127.0.0.1", 5023);
        LogCapture log(1);
        KovaSinkOptions options;
        options.setTransport("socket").setBindAddress("127.0.0.1");
        KovaLibraryCallbackSink sink("moved", options);
        int nPort = sink.getCallbackPort();
        if (nPort == 5023) {
            continue;
        }
        EXPECT_GT(nPort, 5023);
        EXPECT_TRUE(log.contains("port 5023")) << sink.getCallbackAddress();
        EXPECT_TRUE(log.contains("the sink listens on port " + std::to_string(nPort)));
        for (const auto& record : log.records()) {
            if (record.second.find("taken; the sink listens") != std::string::npos) {
                EXPECT_EQ(1, record.first);
            }
        }
        return;
    }
    FAIL() << "port 5023 could not be held";
}

TEST_F(SinkOptionsTest, EnvironmentDecidesWhatTheOptionsLeaveOpen) {
    ScopedEnv type("PXINTF_CALLB_CONN_TYPE", "udp");
    KovaSinkOptions options;
    options.setMaxSenders(8);
    KovaLibraryCallbackSink sink("env", options);
    EXPECT_EQ(0u, sink.getCallbackAddress().find("udp:")) << sink.getCallbackAddress();
}

} // namespace
