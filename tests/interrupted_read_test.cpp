// A signal that the process handles must not cut a message short on the stream transports: a
// read blocked when the signal arrives goes on once the handler has run.
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "KovaServerSocket.hpp"
#include "KovaSocketConnection.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace KovaNet;

namespace {

std::atomic<int> g_nSignals{0};

void countSignal(int) {
    ++g_nSignals;
}

// The scheduler state of one of this process's threads ('S' while it sleeps in a call).
char threadState(long nTid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(nTid) + "/stat");
    std::string sLine;
    std::getline(stat, sLine);
    std::size_t nPos = sLine.rfind(')');
    return nPos != std::string::npos && nPos + 2 < sLine.size() ? sLine[nPos + 2] : '?';
}

class InterruptedRead : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // No SA_RESTART: the kernel then ends a blocked recv with EINTR.
        struct sigaction action = {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &m_oldAction);
        g_nSignals = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &m_oldAction, nullptr); }

    struct sigaction m_oldAction;
};

} // namespace

TEST_P(InterruptedRead, ReadGoesOnAfterTheHandler) {
    const std::string sTransport = GetParam();
    kvtest::TempDir dir;
    kvtest::ScopedEnv pipeDir("KVNET_PIPE_DIR", dir.path().c_str());
    KovaSmartPointer<KovaIPCServer> spServer;
    KovaSmartPointer<KovaConnection> spClient;
    if (sTransport == "pipe") {
        spServer = new KovaPipeServer("interrupted");
        spClient = new KovaPipeConnection("interrupted");
    } else {
        spServer = new KovaServerSocket(0, 5, "127.0.0.1");
    }

    std::atomic<long> nReaderTid{0};
    int nValue = 0;
    int nErrorCode = -1;
    std::thread reader([&] {
        KovaSmartPointer<KovaConnection> spAccepted = spServer->waitForClient(false);
        nReaderTid = static_cast<long>(syscall(SYS_gettid));
        try {
            nValue = spAccepted->receiveInt();
            nErrorCode = 0;
        } catch (const KovaSupport::KovaException& e) {
            nErrorCode = e.getCode();
        }
    });
    if (sTransport == "socket") {
        spServer->waitForInit();
        int nPort = static_cast<KovaServerSocket*>(spServer.get())->getBoundPort();
        spClient = new KovaSocketConnection("127.0.0.1", nPort, false, false);
    }
    spClient->establish();
    ASSERT_TRUE(kvtest::waitUntil(
        [&] { return nReaderTid.load() != 0 && threadState(nReaderTid.load()) == 'S'; }));
    // The reader sleeps in its read now (or is about to): interrupt it and let the handler run.
    syscall(SYS_tgkill, getpid(), nReaderTid.load(), SIGUSR1);
    ASSERT_TRUE(kvtest::waitUntil([] { return g_nSignals.load() == 1; }));
    spClient->transfer(4711);
    reader.join();
    EXPECT_EQ(nErrorCode, 0);
    EXPECT_EQ(nValue, 4711);
    spServer->close();
}

INSTANTIATE_TEST_SUITE_P(StreamTransports, InterruptedRead, ::testing::Values("pipe", "socket"));
