#include "notify/Queued.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/KeptChannel.hpp"
#include "notify/OwnConnection.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
#include "KovaReceipt.hpp"
#include "KovaReceiptHandler.hpp"
#include "KovaRefusalException.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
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

// How long an idle writer or receipt thread stays for more work before it ends.
constexpr std::chrono::seconds kThreadIdle(2);

// Tickets are unique in the process and never 0.
std::atomic<uint64_t> g_nLastTicket{0};

thread_local bool t_bInHandler = false;

using Note = std::pair<std::shared_ptr<ProxyState>, QueuedTicket>;

// The receipts waiting for the receipt thread, in the order their proxies settled them.
struct Receipts {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Note> notes;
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

void giveReceipt(Note& note) {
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
    std::deque<Note> batch;
    std::unique_lock<std::mutex> lock(r.lock);
    for (;;) {
        if (!r.wake.wait_for(lock, kThreadIdle, [&] { return !r.notes.empty(); })) {
            r.bRunning = false;
            return;
        }
        batch.swap(r.notes);
        lock.unlock();
        for (Note& note : batch) {
            giveReceipt(note);
        }
        batch.clear();
        lock.lock();
    }
}

void postReceipts(std::vector<Note>& ready) {
    Receipts& r = receipts();
    {
        std::lock_guard<std::mutex> lock(r.lock);
        for (Note& note : ready) {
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
    for (Note& note : ready) {
        giveReceipt(note);
    }
    ready.clear();
}

// Under state's lock: moves the settled tickets at the front to ready.
void takeSettled(const std::shared_ptr<ProxyState>& spState, std::vector<Note>& ready) {
    std::deque<QueuedTicket>& queued = spState->queued;
    while (!queued.empty() && queued.front().bSettled) {
        ready.emplace_back(spState, std::move(queued.front()));
        queued.pop_front();
    }
}

// A queued entry on a connection of its own: the first contact with a sink not known to
// answer (bConfirm), or the plain form for one that does not.
void sendAlone(Channel& channel, Entry& entry, bool bConfirm, const Deadline& deadline) {
    Notice notice{channel.m_sAddress,    channel.m_target,         entry.nHandle,
                  entry.nNotificationId, std::move(entry.message), nullptr};
    for (int nTries = 1;; ++nTries) {
        bool bWritten = false;
        try {
            Confirmation e = sendOnOwnConnection(notice, bConfirm, deadline, &bWritten);
            if (e == Confirmation::Confirmed) {
                settleQueued(entry, kReceiptDelivered, Failure{KovaString(), 0});
            } else {
                settleUnconfirmed(entry);
            }
            return;
        } catch (const KovaRefusalException& e) {
            Failure f{e.getText(), e.getCode()};
            f.bRefusal = true;
            f.sReason = refusalReason(e.getCode());
            settleQueued(entry, kReceiptRefused, f);
            return;
        } catch (const KovaException& e) {
            int nCode = e.getCode();
            bool bNotThere = nCode == ECONNREFUSED || nCode == ENOENT || nCode == EAGAIN;
            if (!bWritten && bNotThere && pauseBeforeConnect(deadline, nTries)) {
                continue;
            }
            entry.bWritten = entry.bWritten || bWritten;
            Failure f{e.getText(), nCode};
            f.sReason = e.getText();
            settleFailed(entry, f);
            return;
        }
    }
}

// As the channel's holder: writes what is queued and collects the answers. True when entries
// are left in flight.
bool serveAsHolder(Channel& channel, const Deadline& deadline) {
    bool bAlone = channel.m_inFlight.empty() && (channel.m_bPlainOnly || !channel.m_bAnswers);
    uint64_t nAnswered = 0;
    Entry entry;
    {
        std::lock_guard<std::mutex> q(channel.m_queueLock);
        if (bAlone && !channel.m_pending.empty() && channel.m_pending.front().nReceipt != 0) {
            entry = std::move(channel.m_pending.front());
            channel.m_pending.erase(channel.m_pending.begin());
            channel.m_nPending.store(channel.m_pending.size(), std::memory_order_relaxed);
        } else {
            bAlone = false;
        }
        nAnswered = channel.m_nLastTicket;
    }
    if (bAlone) {
        sendAlone(channel, entry, !channel.m_bPlainOnly, deadline);
        return false;
    }
    int nError = channel.drive(deadline, 0, nAnswered, true);
    if (nError == ETIMEDOUT && channel.m_nDescriptor < 0 && !channel.m_inFlight.empty()) {
        channel.failAll("the sink could not be reached within the deadline.", ETIMEDOUT);
        channel.publish();
    }
    return !channel.m_inFlight.empty();
}

// The address's writer: runs while notifications are queued there, and ends after a while
// without any.
void writerLoop(std::shared_ptr<Channel> spChannel) {
    Channel& channel = *spChannel;
    std::unique_lock<std::mutex> q(channel.m_queueLock);
    bool bInFlight = false;
    for (;;) {
        if (!bInFlight && channel.m_pending.empty() &&
            !channel.m_writerWake.wait_for(q, kThreadIdle,
                                           [&] { return !channel.m_pending.empty(); })) {
            channel.m_bWriter = false;
            return;
        }
        Deadline deadline(channel.m_nQueuedDeadlineMs);
        Waiter me;
        if (channel.await(q, me, deadline) != Waiter::Holder) {
            // Another holder kept the channel till the deadline; q is held again.
            continue;
        }
        {
            HolderGuard guard(channel);
            bInFlight = serveAsHolder(channel, deadline);
        }
        q.lock();
    }
}

} // namespace

bool inReceiptHandler() {
    return t_bInHandler;
}

bool pauseBeforeConnect(const Deadline& deadline, int nTries) {
    // Nothing tells when a sink opens its server again: tries back off from 1 ms to 64 ms,
    // within the deadline.
    int nLeft = deadline.left();
    if (nLeft <= 1) {
        return false;
    }
    int nPause = std::min(std::min(1 << std::min(nTries - 1, 6), 64), nLeft - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(nPause));
    return deadline.left() > 0;
}

void settleQueued(Entry& entry, int nOutcome, const Failure& f) {
    std::vector<Note> ready;
    {
        std::lock_guard<std::mutex> lock(entry.spOwner->mutex());
        std::deque<QueuedTicket>& queued = entry.spOwner->queued;
        auto it = std::find_if(queued.begin(), queued.end(),
                               [&](const QueuedTicket& t) { return t.nTicket == entry.nReceipt; });
        if (it == queued.end() || it->bSettled) {
            // Given already (its proxy went), or the parent's in a child.
            return;
        }
        it->bSettled = true;
        it->nOutcome = nOutcome;
        it->failure = f;
        takeSettled(entry.spOwner, ready);
    }
    if (!ready.empty()) {
        postReceipts(ready);
    }
}

uint64_t enqueueQueued(Notice& notice, const std::shared_ptr<ProxyState>& spState,
                       const Deadline& deadline, bool bWait) {
    ProxyState& state = *spState;
    if (!state.pHandler.load()) {
        throwPendingFailure(state);
    }
    if (notice.message.contentSize() > frame::kMaxFramedContent) {
        throw KovaException("KovaProxyDependent::enqueue: a queued notification's content is "
                            "limited to 268435455 bytes.",
                            EMSGSIZE);
    }
    std::shared_ptr<Channel> spChannel = channelOf(state, notice.sAddress, notice.target);
    Channel& channel = *spChannel;
    uint64_t nTicket = 0;
    {
        std::unique_lock<std::mutex> lock(state.mutex());
        state.adoptLocked();
        auto full = [&] { return state.nEnqueued - state.nReceipted >= state.nCapacity.load(); };
        while (full()) {
            if (!bWait) {
                return 0;
            }
            if (t_bInHandler) {
                throw KovaException("KovaProxyDependent::enqueue: the queue is full, and a "
                                    "receipt handler never waits for room.",
                                    EAGAIN);
            }
            if (state.changed().wait_until(lock, deadline.end()) == std::cv_status::timeout &&
                full()) {
                throw KovaException("KovaProxyDependent::enqueue: the queue to " + notice.sAddress +
                                        " is still full at the deadline; nothing was queued.",
                                    ETIMEDOUT);
            }
        }
        nTicket = ++g_nLastTicket;
        QueuedTicket t;
        t.nTicket = nTicket;
        t.nNotificationId = notice.nNotificationId;
        state.queued.push_back(std::move(t));
        ++state.nEnqueued;
    }
    Entry entry;
    entry.nHandle = notice.nHandle;
    entry.nNotificationId = notice.nNotificationId;
    entry.nDeadlineMs = state.nDeadlineMs.load();
    entry.due = Deadline::Clock::now() + std::chrono::milliseconds(entry.nDeadlineMs);
    entry.nWindow = static_cast<size_t>(state.nWindow.load());
    entry.message = std::move(notice.message);
    entry.message.setFramedHead(notice.nHandle, frame::kFormKept);
    entry.spOwner = spState;
    entry.nReceipt = nTicket;
    {
        std::lock_guard<std::mutex> q(channel.m_queueLock);
        if (!channel.m_bWriter) {
            try {
                std::thread(writerLoop, spChannel).detach();
                channel.m_bWriter = true;
            } catch (const std::system_error& e) {
                std::lock_guard<std::mutex> lock(state.mutex());
                state.queued.erase(
                    std::find_if(state.queued.begin(), state.queued.end(),
                                 [&](const QueuedTicket& t) { return t.nTicket == nTicket; }));
                --state.nEnqueued;
                throw KovaException(KovaString("KovaProxyDependent::enqueue: the writer thread "
                                               "could not start; nothing was queued: ") +
                                        e.what(),
                                    EAGAIN);
            }
        }
        channel.m_nQueuedDeadlineMs = std::max(channel.m_nQueuedDeadlineMs, entry.nDeadlineMs);
        channel.enqueue(std::move(entry));
        channel.m_writerWake.notify_one();
    }
    return nTicket;
}

uint64_t receiptNow(const std::shared_ptr<ProxyState>& spState, long nNotificationId, int nOutcome,
                    const Failure& f) {
    std::vector<Note> ready;
    uint64_t nTicket = ++g_nLastTicket;
    {
        std::lock_guard<std::mutex> lock(spState->mutex());
        spState->adoptLocked();
        QueuedTicket t;
        t.nTicket = nTicket;
        t.nNotificationId = nNotificationId;
        t.bSettled = true;
        t.nOutcome = nOutcome;
        t.failure = f;
        spState->queued.push_back(std::move(t));
        ++spState->nEnqueued;
        takeSettled(spState, ready);
    }
    if (!ready.empty()) {
        postReceipts(ready);
    }
    return nTicket;
}

void flushQueued(const std::shared_ptr<ProxyState>& spState, const Deadline& deadline) {
    ProxyState& state = *spState;
    {
        std::unique_lock<std::mutex> lock(state.mutex());
        state.adoptLocked();
        const uint64_t nTarget = state.nEnqueued;
        if (state.nReceipted < nTarget && t_bInHandler) {
            throw KovaException("KovaProxyDependent::flush: called from a receipt handler, "
                                "which the receipts it would wait for come after.",
                                EDEADLK);
        }
        if (!state.changed().wait_until(lock, deadline.end(),
                                        [&] { return state.nReceipted >= nTarget; })) {
            throw KovaException("KovaProxyDependent::flush: receipts of queued notifications "
                                "are missing at the deadline.",
                                ETIMEDOUT);
        }
    }
    throwPendingFailure(state);
}

void closeQueued(const std::shared_ptr<ProxyState>& spState, const Deadline& deadline) {
    ProxyState& state = *spState;
    std::shared_ptr<Channel> spChannel;
    {
        std::unique_lock<std::mutex> lock(state.mutex());
        state.adoptLocked();
        auto done = [&] { return state.nReceipted >= state.nEnqueued; };
        if (done() || (!t_bInHandler && state.changed().wait_until(lock, deadline.end(), done))) {
            return;
        }
        if (state.nChannelPid == state.nPid) {
            spChannel = std::static_pointer_cast<Channel>(state.spChannel);
        }
    }
    // What no holder took yet never goes; what one took may have been written.
    std::vector<uint64_t> takenBack;
    if (spChannel) {
        std::vector<Entry> mine;
        {
            std::lock_guard<std::mutex> q(spChannel->m_queueLock);
            std::vector<Entry>& pending = spChannel->m_pending;
            auto it = std::stable_partition(pending.begin(), pending.end(), [&](const Entry& e) {
                return e.spOwner.get() != &state;
            });
            std::move(it, pending.end(), std::back_inserter(mine));
            pending.erase(it, pending.end());
            spChannel->m_nPending.store(pending.size(), std::memory_order_relaxed);
        }
        for (const Entry& e : mine) {
            takenBack.push_back(e.nReceipt);
        }
    }
    std::vector<Note> ready;
    {
        std::unique_lock<std::mutex> lock(state.mutex());
        for (QueuedTicket& t : state.queued) {
            if (t.bSettled) {
                continue;
            }
            t.bSettled = true;
            bool bTaken =
                std::find(takenBack.begin(), takenBack.end(), t.nTicket) == takenBack.end();
            t.nOutcome = bTaken ? kReceiptOutcomeUnknown : kReceiptNotSent;
            t.failure = Failure{KovaString(), ETIMEDOUT};
            t.failure.sReason = bTaken ? "the proxy was destroyed while it waited for the "
                                         "sink's answer; the outcome is unknown."
                                       : "the proxy was destroyed before it was written.";
            t.failure.sText = "KovaProxyDependent::~KovaProxyDependent: notification " +
                              std::to_string(t.nNotificationId) + ": " + t.failure.sReason;
        }
        takeSettled(spState, ready);
    }
    if (!ready.empty()) {
        postReceipts(ready);
    }
    if (t_bInHandler) {
        return;
    }
    // The handler must not be called once the proxy is gone.
    std::unique_lock<std::mutex> lock(state.mutex());
    state.changed().wait(lock, [&] { return state.nReceipted >= state.nEnqueued; });
}

} // namespace detail
} // namespace KovaNet
