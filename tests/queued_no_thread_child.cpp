// A queued notifier whose receipt thread cannot start (the address space is capped just above
// what the process uses, so no new thread gets a stack). It queues one notification to a sink
// of its own whose callback waits for a gate, caps the address space, opens the gate, and
// prints one line per step:
//   "capped": the cap is in place; "flush timeout" or "flush ok": the first flush, within
//   300 ms, under the cap; "final ok" or "final <code>": a flush once the cap is lifted;
//   "receipts <n> capped <m>": receipts given, and how many of them while capped (the
//   settling writer's thread, which holds the kept channel, must not run them).
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaReceipt.hpp"
#include "KovaReceiptHandler.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

using namespace KovaNet;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_bOpen = false;
std::atomic<bool> g_bCapped{false};

class GatedCallback : public KovaNotificationCallback {
public:
    GatedCallback() : KovaNotificationCallback(3) {}

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        spConnection->receiveLong();
        std::unique_lock<std::mutex> lock(g_mutex);
        g_changed.wait_for(lock, std::chrono::seconds(20), [] { return g_bOpen; });
    }
};

class Counter : public KovaReceiptHandler {
public:
    void onReceipt(const KovaReceipt&) override {
        ++m_nReceipts;
        if (g_bCapped) {
            ++m_nCapped;
        }
    }
    std::atomic<int> m_nReceipts{0};
    std::atomic<int> m_nCapped{0};
};

void say(const char* psz) {
    std::printf("%s\n", psz);
    std::fflush(stdout);
}

} // namespace

int main() {
    KovaLibraryCallbackSink sink("queued_no_thread_child");
    sink.getCallbackContainer().add(new GatedCallback());
    Counter counter;
    {
        KovaSmartPointer<KovaProxyDependent> spProxy(
            new KovaProxyDependent(sink.getCallbackAddress(), 3));
        spProxy->setDelivery(KovaProxyDependent::DeliveryQueued);
        spProxy->setReceiptHandler(&counter);
        spProxy->setDeadline(300);
        // The writer starts here, before the cap; the receipt thread only with the receipt.
        spProxy->enqueue(KovaSupport::KovaNotification(1));
        rlimit old{};
        ::getrlimit(RLIMIT_AS, &old);
        long nPages = 0;
        std::ifstream("/proc/self/statm") >> nPages;
        rlimit capped = old;
        capped.rlim_cur = static_cast<rlim_t>(nPages) * ::sysconf(_SC_PAGESIZE) + (4 << 20);
        if (::setrlimit(RLIMIT_AS, &capped) != 0) {
            say("cap failed");
            return 1;
        }
        g_bCapped = true;
        say("capped");
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_bOpen = true;
            g_changed.notify_all();
        }
        try {
            spProxy->flush();
            say("flush ok");
        } catch (const KovaSupport::KovaException& e) {
            say(e.getCode() == ETIMEDOUT ? "flush timeout" : "flush failed");
        }
        g_bCapped = false;
        ::setrlimit(RLIMIT_AS, &old);
        try {
            spProxy->setDeadline(5000);
            spProxy->flush();
            say("final ok");
        } catch (const KovaSupport::KovaException& e) {
            std::printf("final %d\n", e.getCode());
            std::fflush(stdout);
        }
    }
    std::printf("receipts %d capped %d\n", counter.m_nReceipts.load(), counter.m_nCapped.load());
    std::fflush(stdout);
    return 0;
}
