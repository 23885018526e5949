// A receiving process for the queued delivery tests: a callback sink (transport from
// PXINTF_CALLB_CONN_TYPE) whose callback 3 reads the base content (a long) and refuses every
// id divisible by 5 by throwing. It prints "address <address>", then "got <id>" for each
// notification it ran to the end and "refused <id>" for each it refused, each before the
// sink answers. It runs until it is killed.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"

#include <csignal>
#include <cstdio>
#include <mutex>

using namespace KovaNet;

namespace {

std::mutex g_outputMutex;

class RefusingCallback : public KovaNotificationCallback {
public:
    RefusingCallback() : KovaNotificationCallback(3) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nId = spConnection->receiveLong();
        bool bRefuse = nId % 5 == 0;
        {
            std::lock_guard<std::mutex> guard(g_outputMutex);
            std::printf("%s %ld\n", bRefuse ? "refused" : "got", nId);
            std::fflush(stdout);
        }
        if (bRefuse) {
            throw KovaSupport::KovaException("refused by the test", EPERM);
        }
    }
};

} // namespace

int main() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        KovaLibraryCallbackSink sink("queued_sink_child");
        sink.getCallbackContainer().add(new RefusingCallback());
        {
            std::lock_guard<std::mutex> guard(g_outputMutex);
            std::printf("address %s\n", sink.getCallbackAddress().c_str());
            std::fflush(stdout);
        }
        int nSignal = 0;
        sigwait(&signals, &nSignal);
        return 0;
    } catch (const KovaSupport::KovaException& e) {
        std::printf("failed %s %d\n", e.getText().c_str(), e.getCode());
        std::fflush(stdout);
        return 1;
    }
}
