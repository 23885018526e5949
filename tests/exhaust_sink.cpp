// A sink process for the descriptor-exhaustion test. It starts a callback sink (transport from
// PXINTF_CALLB_CONN_TYPE), prints "address <address>", then uses up every descriptor under a
// lowered limit and prints "exhausted". Once the sink has failed to accept a waiting notifier
// it measures the CPU time of the process's other threads over one second and prints
//   cpu <ms> wall <ms> failures <n>
// then frees the descriptors and prints "delivered <id>" when the notification arrives, or
// "lost" after ten seconds.
#include "KovaLibraryCallbackSink.hpp"
#include "KovaLogging.hpp"
#include "KovaNotificationCallback.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KovaNet;

namespace {

std::mutex g_mutex;
std::condition_variable g_cond;
int g_nFailures = 0;
long g_nDelivered = -1;

class Recorder : public KovaNotificationCallback {
public:
    Recorder() : KovaNotificationCallback(0) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nId = spConnection->receiveLong();
        std::lock_guard<std::mutex> guard(g_mutex);
        g_nDelivered = nId;
        g_cond.notify_all();
    }
};

double cpuOfOtherThreadsMs() {
    struct rusage all, self;
    getrusage(RUSAGE_SELF, &all);
    getrusage(RUSAGE_THREAD, &self);
    auto ms = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    return ms(all) - ms(self);
}

void say(const char* pszFormat, double a = 0, double b = 0, double c = 0) {
    std::printf(pszFormat, a, b, c);
    std::printf("\n");
    std::fflush(stdout);
}

} // namespace

int main() {
    auto& logging = KovaSupport::KovaLogging::getInstance();
    logging.setRecordHandler([](int nLevel, const KovaSupport::KovaString& sText) {
        // A failed accept is logged by the server or by the sink at level 1.
        if (nLevel == 1 && sText.find("waitForClient") != KovaSupport::KovaString::npos) {
            std::lock_guard<std::mutex> guard(g_mutex);
            ++g_nFailures;
            g_cond.notify_all();
        }
    });
    logging.setLogLevel(1);
    logging.setAccessAllowed(true);

    KovaLibraryCallbackSink sink("exhaust");
    sink.getCallbackContainer().add(new Recorder);
    std::printf("address %s\n", sink.getCallbackAddress().c_str());
    std::fflush(stdout);

    // Lower the limit just above the descriptors in use, then take all that are left.
    int nHighest = 0;
    for (int fd = 0; fd < 4096; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) {
            nHighest = fd;
        }
    }
    struct rlimit old;
    getrlimit(RLIMIT_NOFILE, &old);
    struct rlimit lowered = old;
    lowered.rlim_cur = static_cast<rlim_t>(nHighest + 8);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
        say("failed setrlimit");
        return 1;
    }
    std::vector<int> taken;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            if (errno != EMFILE) {
                say("failed open");
                return 1;
            }
            break;
        }
        taken.push_back(fd);
    }
    say("exhausted");

    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_cond.wait_for(lock, std::chrono::seconds(10), [] { return g_nFailures > 0; })) {
        say("failed: no accept failure");
        return 1;
    }
    lock.unlock();
    auto start = std::chrono::steady_clock::now();
    double fCpuStart = cpuOfOtherThreadsMs();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the period being measured
    double fCpu = cpuOfOtherThreadsMs() - fCpuStart;
    double fWall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    lock.lock();
    int nFailures = g_nFailures;
    lock.unlock();
    say("cpu %.0f wall %.0f failures %.0f", fCpu, fWall, nFailures);

    for (int fd : taken) {
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &old);
    lock.lock();
    if (g_cond.wait_for(lock, std::chrono::seconds(10), [] { return g_nDelivered >= 0; })) {
        say("delivered %.0f", static_cast<double>(g_nDelivered));
    } else {
        say("lost");
    }
    lock.unlock();
    logging.setAccessAllowed(false);
    logging.setRecordHandler(nullptr);
    return 0;
}
