// The receiving process of the soak runs: a callback sink (transport from
// PXINTF_CALLB_CONN_TYPE) whose callback 0 reads each notification's id. It prints
// "address <address>", and whenever the count of notifications has changed and then stayed
// the same for 100 ms:
//   status <distinct ids> <repeated ids> <open descriptors> <resident KiB>
// It ends cleanly on SIGTERM.
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotificationCallback.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace KovaNet;

namespace {

std::mutex g_mutex;
std::vector<bool> g_seen;
long g_nDistinct = 0;
long g_nRepeated = 0;
long g_nOutOfRange = 0;

class Counter : public KovaNotificationCallback {
public:
    Counter() : KovaNotificationCallback(0) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nId = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(g_mutex);
        if (nId < 0 || nId >= static_cast<long>(g_seen.size())) {
            ++g_nOutOfRange;
        } else if (g_seen[static_cast<std::size_t>(nId)]) {
            ++g_nRepeated;
        } else {
            g_seen[static_cast<std::size_t>(nId)] = true;
            ++g_nDistinct;
        }
    }
};

int descriptorCount() {
    int n = 0;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        while (readdir(pDir)) {
            ++n;
        }
        closedir(pDir);
    }
    return n - 3;
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long nSize = 0, nResident = 0;
    statm >> nSize >> nResident;
    return nResident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char** argv) {
    long nIds = argc > 1 ? std::atol(argv[1]) : 1000000;
    g_seen.assign(static_cast<std::size_t>(nIds), false);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    KovaLibraryCallbackSink sink("soak");
    sink.getCallbackContainer().add(new Counter);
    std::printf("address %s\n", sink.getCallbackAddress().c_str());
    std::fflush(stdout);

    long nLastSeen = -1;
    long nLastPrinted = -1;
    const struct timespec tick = {0, 100 * 1000 * 1000};
    for (;;) {
        // The tick of the status report; SIGTERM ends the wait and the process.
        if (sigtimedwait(&signals, nullptr, &tick) == SIGTERM) {
            break;
        }
        long nDistinct, nRepeated, nOutOfRange;
        {
            std::lock_guard<std::mutex> guard(g_mutex);
            nDistinct = g_nDistinct;
            nRepeated = g_nRepeated;
            nOutOfRange = g_nOutOfRange;
        }
        long nTotal = nDistinct + nRepeated + nOutOfRange;
        if (nTotal == nLastSeen && nTotal != nLastPrinted) {
            std::printf("status %ld %ld %d %ld\n", nDistinct, nRepeated + nOutOfRange,
                        descriptorCount(), residentKiB());
            std::fflush(stdout);
            nLastPrinted = nTotal;
        }
        nLastSeen = nTotal;
    }
    return 0;
}
