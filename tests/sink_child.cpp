// A receiving process for the sink tests: runs a callback sink with the transport from
// PXINTF_CALLB_CONN_TYPE, prints "address <address>" and then one line per notification:
//   base <handle> <id>            callbacks 0, 3 and 5 read the base content (a long)
//   text <handle> <string> <int>  callback 1 reads a string and an int
// On SIGTERM it prints "statistics delivered <n> dropped <n> empty <n>" (the sink's counts of
// messages delivered, dropped for any reason, and empty connections) and ends cleanly.
// SINK_CHILD_NOFILE lowers its descriptor limit.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sys/resource.h>

using namespace KovaNet;

namespace {

std::mutex g_outputMutex;

class BaseCallback : public KovaNotificationCallback {
public:
    explicit BaseCallback(int nId) : KovaNotificationCallback(nId) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nId = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(g_outputMutex);
        std::printf("base %d %ld\n", getId(), nId);
        std::fflush(stdout);
    }
};

class TextCallback : public KovaNotificationCallback {
public:
    explicit TextCallback(int nId) : KovaNotificationCallback(nId) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        KovaString sText = spConnection->receiveString();
        int nValue = spConnection->receiveInt();
        std::lock_guard<std::mutex> guard(g_outputMutex);
        std::printf("text %d %s %d\n", getId(), sText.c_str(), nValue);
        std::fflush(stdout);
    }
};

} // namespace

int main() {
    // A lowered descriptor limit for the flood tests.
    if (const char* pszLimit = std::getenv("SINK_CHILD_NOFILE")) {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(std::atoi(pszLimit));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Blocked before the sink thread starts, so only sigwait below takes it.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        KovaLibraryCallbackSink sink("sink_child");
        KovaCallbackContainer& registry = sink.getCallbackContainer();
        registry.add(new BaseCallback(0));
        registry.add(new TextCallback(1));
        registry.add(new BaseCallback(3));
        registry.add(new BaseCallback(5));
        {
            std::lock_guard<std::mutex> guard(g_outputMutex);
            std::printf("address %s\n", sink.getCallbackAddress().c_str());
            std::fflush(stdout);
        }
        int nSignal = 0;
        sigwait(&signals, &nSignal);
        KovaSinkStatistics stats = sink.getStatistics();
        uint64_t nDropped = 0;
        for (uint64_t n : stats.anDropped) {
            nDropped += n;
        }
        std::lock_guard<std::mutex> guard(g_outputMutex);
        std::printf("statistics delivered %llu dropped %llu empty %llu\n",
                    static_cast<unsigned long long>(stats.nDelivered),
                    static_cast<unsigned long long>(nDropped),
                    static_cast<unsigned long long>(sink.getEmptyConnections()));
        std::fflush(stdout);
        return 0;
    } catch (const KovaSupport::KovaException& e) {
        std::printf("failed %s %d\n", e.getText().c_str(), e.getCode());
        std::fflush(stdout);
        return 1;
    }
}
