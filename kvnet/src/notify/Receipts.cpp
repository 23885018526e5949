#include "notify/Receipts.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaReceipt.hpp"
#include "KovaReceiptHandler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// A ticket settled inside a ReceiptBatch, marked when the batch ends.
struct Settled {
    ProxyState* pOwner;
    uint64_t nReceipt;
    int nOutcome;
    // Null for a success.
    std::unique_ptr<Failure> pFailure;
};

// This thread's batch while one lives (its storage stays for the next one).
thread_local bool t_bBatch = false;
thread_local std::vector<Settled> t_batch;

// Under the owner's lock: marks the ticket settled; it is looked for at hint first (a batch's
// tickets come in order), else among the others, which are in ticket order too; hint is left
// after it.
void markSettled(Ring<QueuedTicket>& queued, size_t& nHint, uint64_t nReceipt, int nOutcome,
                 std::unique_ptr<Failure>& pFailure) {
    if (nHint >= queued.size() || queued[nHint].nTicket != nReceipt) {
        size_t nLow = 0;
        size_t nHigh = queued.size();
        while (nLow < nHigh) {
            size_t nMiddle = nLow + (nHigh - nLow) / 2;
            if (queued[nMiddle].nTicket < nReceipt) {
                nLow = nMiddle + 1;
            } else {
                nHigh = nMiddle;
            }
        }
        nHint = nLow;
        if (nHint >= queued.size() || queued[nHint].nTicket != nReceipt) {
            // Given already (its proxy went), or the parent's in a child.
            return;
        }
    }
    QueuedTicket& t = queued[nHint];
    if (!t.bSettled) {
        t.bSettled = true;
        t.nOutcome = nOutcome;
        t.pFailure = std::move(pFailure);
    }
    ++nHint;
}

// The receipts waiting for the receipt thread, in the order their proxies settled them.
struct Receipts {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<ReceiptNote> notes;
    // A thread gives receipts: the receipt thread, or a caller standing in for it.
    bool bRunning = false;
    // The receipt thread waits for notes (a post wakes it only then).
    bool bWaiting = false;
    // The receipt thread could not start; logged once per failure run.
    bool bStartFailed = false;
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

// Calls the handler (if any) with the note's receipt.
void callHandler(ReceiptNote& note) {
    ProxyState& state = *note.pState;
    QueuedTicket& t = note.ticket;
    auto* pHandler = static_cast<KovaReceiptHandler*>(state.pHandler.load());
    // The handler's absence is what counts below, whatever it is by then.
    t.bSettled = pHandler != nullptr;
    if (!pHandler) {
        return;
    }
    KovaReceipt receipt(t.nTicket, t.nNotificationId, static_cast<KovaReceipt::Outcome>(t.nOutcome),
                        t.pFailure ? t.pFailure->sReason : KovaString());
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

// Under the proxy's lock: what a given receipt leaves in its proxy's state.
void recordGiven(ProxyState& state, QueuedTicket& t) {
    if (t.nOutcome == kReceiptDelivered) {
        state.eLast = Confirmation::Confirmed;
    } else if (t.nOutcome == kReceiptUnconfirmed) {
        state.eLast = Confirmation::Unconfirmed;
    } else if (!t.bSettled) {
        // Without a handler a failure is reported as in kept delivery, by a later call or
        // flush.
        Failure f = t.pFailure ? *t.pFailure : Failure();
        f.nTicket = 0;
        f.nNotificationId = t.nNotificationId;
        state.failures.push_back(f);
    }
    ++state.nReceipted;
}

// Gives a batch's receipts in order; each run of one proxy's is then recorded under one lock
// of that proxy, before anything after it (flush and the destructor wait for the count).
void giveBatch(std::vector<ReceiptNote>& batch) {
    for (size_t i = 0; i < batch.size();) {
        ProxyState& state = *batch[i].pState;
        size_t nEnd = i;
        for (; nEnd < batch.size() && batch[nEnd].pState == &state; ++nEnd) {
            callHandler(batch[nEnd]);
        }
        std::lock_guard<std::mutex> lock(state.mutex());
        for (size_t j = i; j < nEnd; ++j) {
            recordGiven(state, batch[j].ticket);
        }
        state.changed().notify_all();
        i = nEnd;
    }
}

// With r.lock held through l and r.bRunning set by this thread: gives the notes, one batch at
// a time without the lock, until none is left or (bStay) none came for the idle time.
void giveNotes(Receipts& r, std::unique_lock<std::mutex>& l, bool bStay) {
    // Both keep their room: the notes and the batch are swapped back and forth.
    std::vector<ReceiptNote> batch;
    for (;;) {
        if (r.notes.empty()) {
            if (!bStay) {
                break;
            }
            r.bWaiting = true;
            bool bCame = r.wake.wait_for(l, kThreadIdle, [&] { return !r.notes.empty(); });
            r.bWaiting = false;
            if (!bCame) {
                break;
            }
        }
        batch.swap(r.notes);
        l.unlock();
        giveBatch(batch);
        batch.clear();
        l.lock();
    }
    r.bRunning = false;
}

void receiptLoop(Receipts* pReceipts) {
    std::unique_lock<std::mutex> l(pReceipts->lock);
    giveNotes(*pReceipts, l, true);
}

// Under r.lock, with notes waiting: wakes the receipt thread, or starts it. False when it
// cannot start (the notes stay for the next start).
bool runReceipts(Receipts& r) {
    if (r.bRunning) {
        if (r.bWaiting) {
            r.wake.notify_one();
        }
        return true;
    }
    try {
        std::thread(receiptLoop, &r).detach();
        r.bRunning = true;
        r.bStartFailed = false;
        return true;
    } catch (const std::system_error& e) {
        if (!r.bStartFailed) {
            r.bStartFailed = true;
            KOVA_LOG(1) << "KovaProxyDependent: the receipt thread could not start (" << e.what()
                        << "); receipts wait for the next start" << endrecord;
        }
        return false;
    }
}

} // namespace

void postSettledLocked(ProxyState& state) {
    Ring<QueuedTicket>& queued = state.queued;
    if (queued.empty() || !queued.front().bSettled) {
        return;
    }
    Receipts& r = receipts();
    std::lock_guard<std::mutex> lock(r.lock);
    while (!queued.empty() && queued.front().bSettled) {
        // The run's first note holds the state for the run (the notes go as one batch).
        std::shared_ptr<ProxyState> spKeep;
        if (r.notes.empty() || r.notes.back().pState != &state) {
            spKeep = state.shared_from_this();
        }
        r.notes.push_back(ReceiptNote{&state, std::move(spKeep), std::move(queued.front())});
        queued.pop_front();
    }
    runReceipts(r);
}

bool resumeReceipts() {
    Receipts& r = receipts();
    std::lock_guard<std::mutex> lock(r.lock);
    return r.notes.empty() || runReceipts(r);
}

void giveWaitingReceiptsHere() {
    Receipts& r = receipts();
    std::unique_lock<std::mutex> l(r.lock);
    if (r.notes.empty() || runReceipts(r)) {
        return;
    }
    // Stands in for the receipt thread until none is left, so that the order holds.
    r.bRunning = true;
    giveNotes(r, l, false);
}

bool inReceiptHandler() {
    return t_bInHandler;
}

ReceiptBatch::ReceiptBatch() : m_bOuter(!t_bBatch) {
    t_bBatch = true;
}

ReceiptBatch::~ReceiptBatch() {
    if (!m_bOuter) {
        return;
    }
    t_bBatch = false;
    std::vector<Settled>& batch = t_batch;
    for (size_t i = 0; i < batch.size();) {
        ProxyState& owner = *batch[i].pOwner;
        std::lock_guard<std::mutex> lock(owner.mutex());
        Ring<QueuedTicket>& queued = owner.queued;
        size_t nHint = 0;
        size_t nEnd = i;
        for (; nEnd < batch.size() && batch[nEnd].pOwner == &owner; ++nEnd) {
            markSettled(queued, nHint, batch[nEnd].nReceipt, batch[nEnd].nOutcome,
                        batch[nEnd].pFailure);
        }
        postSettledLocked(owner);
        i = nEnd;
    }
    batch.clear();
}

void settleReceipt(ProxyState& owner, uint64_t nReceipt, int nOutcome, const Failure& f) {
    if (t_bBatch) {
        t_batch.push_back(Settled{&owner, nReceipt, nOutcome, nullptr});
        if (f.nCode != 0 || !f.sText.empty() || !f.sReason.empty()) {
            t_batch.back().pFailure.reset(new Failure(f));
        }
        return;
    }
    std::unique_ptr<Failure> pFailure;
    if (f.nCode != 0 || !f.sText.empty() || !f.sReason.empty()) {
        pFailure.reset(new Failure(f));
    }
    std::lock_guard<std::mutex> lock(owner.mutex());
    Ring<QueuedTicket>& queued = owner.queued;
    size_t nHint = 0;
    markSettled(queued, nHint, nReceipt, nOutcome, pFailure);
    // Posted under the proxy's lock, so that two threads settling its tickets at once hand
    // them on in ticket order.
    postSettledLocked(owner);
}

} // namespace detail
} // namespace KovaNet
