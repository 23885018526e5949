#include "notify/Receipts.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaReceipt.hpp"
#include "KovaReceiptHandler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaException;

static_assert(static_cast<int>(kReceiptDelivered) == static_cast<int>(KovaReceipt::Delivered) &&
                  static_cast<int>(kReceiptRefused) == static_cast<int>(KovaReceipt::Refused) &&
                  static_cast<int>(kReceiptUnconfirmed) ==
                      static_cast<int>(KovaReceipt::Unconfirmed) &&
                  static_cast<int>(kReceiptNotSent) == static_cast<int>(KovaReceipt::NotSent) &&
                  static_cast<int>(kReceiptOutcomeUnknown) ==
                      static_cast<int>(KovaReceipt::OutcomeUnknown),
              "the outcomes match");

namespace {

thread_local bool t_bInHandler = false;

// The receipts waiting for the receipt thread, in the order their proxies settled them.
struct Receipts {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<ReceiptNote> notes;
    bool bRunning = false;
};

std::atomic<Receipts*> g_pReceipts{nullptr};

Receipts& receipts() {
    // Never destroyed: the thread may run until the process ends. A child after fork gets a
    // fresh one; the parent's lock may be held by a thread the child lacks, and its receipts
    // are the parent's.
    static bool bRegistered = [] {
        g_pReceipts = new Receipts;
        ::pthread_atfork(nullptr, nullptr, [] { g_pReceipts = new Receipts; });
        return true;
    }();
    (void)bRegistered;
    return *g_pReceipts.load();
}

void giveReceipt(ReceiptNote& note) {
    ProxyState& state = *note.first;
    QueuedTicket& t = note.second;
    auto* pHandler = static_cast<KovaReceiptHandler*>(state.pHandler.load());
    if (pHandler) {
        KovaReceipt receipt(t.nTicket, t.nNotificationId,
                            static_cast<KovaReceipt::Outcome>(t.nOutcome), t.failure.sReason);
        t_bInHandler = true;
        try {
            pHandler->onReceipt(receipt);
        } catch (const KovaException& e) {
            KOVA_LOG(1) << "KovaReceiptHandler::onReceipt: ticket " << t.nTicket
                        << " ended by exception: " << e.getText() << endrecord;
        } catch (const std::exception& e) {
            KOVA_LOG(1) << "KovaReceiptHandler::onReceipt: ticket " << t.nTicket
                        << " ended by exception: " << e.what() << endrecord;
        } catch (...) {
            KOVA_LOG(1) << "KovaReceiptHandler::onReceipt: ticket " << t.nTicket
                        << " ended by an unknown exception" << endrecord;
        }
        t_bInHandler = false;
    }
    std::lock_guard<std::mutex> lock(state.mutex());
    if (t.nOutcome == kReceiptDelivered) {
        state.eLast = Confirmation::Confirmed;
    } else if (t.nOutcome == kReceiptUnconfirmed) {
        state.eLast = Confirmation::Unconfirmed;
    } else if (!pHandler) {
        // Without a handler a failure is reported as in kept delivery, by a later call or
        // flush.
        t.failure.nTicket = 0;
        t.failure.nNotificationId = t.nNotificationId;
        state.failures.push_back(t.failure);
    }
    ++state.nReceipted;
    state.changed().notify_all();
}

void receiptLoop(Receipts* pReceipts) {
    Receipts& r = *pReceipts;
    std::deque<ReceiptNote> batch;
    std::unique_lock<std::mutex> lock(r.lock);
    for (;;) {
        if (!r.wake.wait_for(lock, kThreadIdle, [&] { return !r.notes.empty(); })) {
            r.bRunning = false;
            return;
        }
        batch.swap(r.notes);
        lock.unlock();
        for (ReceiptNote& note : batch) {
            giveReceipt(note);
        }
        batch.clear();
        lock.lock();
    }
}

} // namespace

void postReceipts(std::vector<ReceiptNote>& ready) {
    Receipts& r = receipts();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        for (ReceiptNote& note : ready) {
            r.notes.push_back(std::move(note));
        }
        if (r.bRunning) {
            r.wake.notify_one();
            ready.clear();
            return;
        }
        try {
            std::thread(receiptLoop, &r).detach();
            r.bRunning = true;
            ready.clear();
            return;
        } catch (const std::system_error& e) {
            KOVA_LOG(1) << "KovaProxyDependent: the receipt thread could not start (" << e.what()
                        << "); receipts are given on the writer's thread" << endrecord;
        }
        ready.clear();
        ready.insert(ready.end(), std::make_move_iterator(r.notes.begin()),
                     std::make_move_iterator(r.notes.end()));
        r.notes.clear();
    }
    for (ReceiptNote& note : ready) {
        giveReceipt(note);
    }
    ready.clear();
}

// Under state's lock: moves the settled tickets at the front to ready.
void takeSettled(const std::shared_ptr<ProxyState>& spState, std::vector<ReceiptNote>& ready) {
    std::deque<QueuedTicket>& queued = spState->queued;
    while (!queued.empty() && queued.front().bSettled) {
        ready.emplace_back(spState, std::move(queued.front()));
        queued.pop_front();
    }
}

bool inReceiptHandler() {
    return t_bInHandler;
}

void settleReceipt(const std::shared_ptr<ProxyState>& spOwner, uint64_t nReceipt, int nOutcome,
                   const Failure& f) {
    std::vector<ReceiptNote> ready;
    {
        std::lock_guard<std::mutex> lock(spOwner->mutex());
        std::deque<QueuedTicket>& queued = spOwner->queued;
        auto it = std::find_if(queued.begin(), queued.end(),
                               [&](const QueuedTicket& t) { return t.nTicket == nReceipt; });
        if (it == queued.end() || it->bSettled) {
            // Given already (its proxy went), or the parent's in a child.
            return;
        }
        it->bSettled = true;
        it->nOutcome = nOutcome;
        it->failure = f;
        takeSettled(spOwner, ready);
    }
    if (!ready.empty()) {
        postReceipts(ready);
    }
}

} // namespace detail
} // namespace KovaNet
