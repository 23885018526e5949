#include "notify/Queued.hpp"

#include "notify/ChannelRegistry.hpp"
#include "notify/KeptChannel.hpp"
#include "notify/OwnConnection.hpp"
#include "notify/Receipts.hpp"

#include "KovaException.hpp"
#include "KovaLogging.hpp"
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

namespace {

// Tickets are unique in the process and never 0.
std::atomic<uint64_t> g_nLastTicket{0};

// No caller waits for a queued notification, so more of them travel unanswered than a kept
// call's window: sixteen times the proxy's window, up to the unsent answers that a sink holds
// for a connection by default (more would be answers it may drop when the notifier reads late).
constexpr size_t kQueuedWindowFactor = 16;
constexpr size_t kMaxQueuedWindow = 1024;

size_t queuedWindow(int nWindow) {
    return std::min(kMaxQueuedWindow, static_cast<size_t>(nWindow) * kQueuedWindowFactor);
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
                settleReceipt(*entry.pOwner, entry.nReceipt, kReceiptDelivered,
                              Failure{KovaString(), 0});
            } else {
                settleUnconfirmed(entry);
            }
            return;
        } catch (const KovaRefusalException& e) {
            Failure f{e.getText(), e.getCode()};
            f.bRefusal = true;
            f.sReason = refusalReason(e.getCode());
            settleReceipt(*entry.pOwner, entry.nReceipt, kReceiptRefused, f);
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
        } catch (const std::exception& e) {
            // Out of memory or threads, say: the entry still gets its one receipt.
            entry.bWritten = entry.bWritten || bWritten;
            Failure f{KovaString("KovaProxyDependent::enqueue: ") + e.what(), EIO};
            f.sReason = e.what();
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
    if (channel.m_inFlight.empty()) {
        // Nothing left to wait for, whatever the count says: the writer must not spin on it.
        channel.m_nQueuedLeft.store(0);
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
        // Queued entries that a kept call took in flight wait for the writer too.
        auto work = [&] { return !channel.m_pending.empty() || channel.m_nQueuedLeft.load() > 0; };
        if (!bInFlight && !work()) {
            channel.m_bWriterWaiting = true;
            bool bWork = channel.m_writerWake.wait_for(q, kThreadIdle, work);
            channel.m_bWriterWaiting = false;
            if (!bWork) {
                channel.m_bWriter = false;
                return;
            }
        }
        Deadline deadline(channel.m_nQueuedDeadlineMs);
        Waiter me;
        if (channel.await(q, me, deadline) != Waiter::Holder) {
            // Another holder kept the channel till the deadline; q is held again.
            continue;
        }
        {
            HolderGuard guard(channel);
            try {
                bInFlight = serveAsHolder(channel, deadline);
            } catch (const std::exception& e) {
                // A detached thread must not end the process; what it held in flight is
                // failed, still as the holder.
                KOVA_LOG(1) << "KovaProxyDependent: the writer to " << channel.m_sAddress
                            << " failed: " << e.what() << endrecord;
                channel.failAll("the writer failed; the outcome is unknown.", EIO);
                channel.publish();
                bInFlight = false;
            }
        }
        q.lock();
    }
}

} // namespace

void composeQueued(OwnRoute& route, const Composer& composer, Message& message) {
    // The workspace goes back however addContent ends, its connection pointing at its own
    // buffer again.
    struct Borrowed {
        OwnRoute& route;
        OwnWorkspace* p;
        ~Borrowed() {
            std::string& sOwn = p->message.buffer();
            if (p->spPipe) {
                p->spPipe->reuse(-1, sOwn, false);
            }
            if (p->spSocket) {
                p->spSocket->reuse(-1, sOwn, false);
            }
            route.giveBack(p);
        }
    } workspace{route, route.take()};
    OwnWorkspace& w = *workspace.p;
    std::string& sBytes = message.buffer();
    const Target& target = route.target();
    if (target.eKind == Target::Pipe) {
        if (!w.spPipe) {
            w.spPipe.reset(new PipeContentConnection(-1, sBytes, target.sPipeName));
        }
        w.spPipe->reuse(-1, sBytes, false);
        composer.pfnCompose(composer.pContext, *w.spPipe);
    } else {
        if (!w.spSocket) {
            w.spSocket.reset(
                new SocketContentConnection(-1, sBytes, target.sHost, target.nPort, true, false));
        }
        w.spSocket->reuse(-1, sBytes, false);
        composer.pfnCompose(composer.pContext, *w.spSocket);
    }
}

uint64_t enqueueQueued(const OwnRoute& route, uint32_t nHandle, long nNotificationId,
                       Message& message, const std::shared_ptr<ProxyState>& spState, bool bWait) {
    ProxyState& state = *spState;
    // The proxy's state holds its channel while the proxy lives.
    Channel* pChannel = nullptr;
    uint64_t nTicket = 0;
    {
        std::unique_lock<std::mutex> lock(state.mutex());
        state.adoptLocked();
        // Without a handler, an earlier notification's report is thrown instead of queuing.
        if (!state.pHandler.load() && !state.failures.empty()) {
            Failure f = state.failures.front();
            state.failures.pop_front();
            lock.unlock();
            throw KovaRefusalException(f.sText, f.nCode, f.nNotificationId, true);
        }
        if (message.contentSize() > frame::kMaxFramedContent) {
            throw KovaException("KovaProxyDependent::enqueue: a queued notification's content "
                                "is limited to 268435455 bytes.",
                                EMSGSIZE);
        }
        auto full = [&] { return state.nEnqueued - state.nReceipted >= state.nCapacity.load(); };
        if (full()) {
            if (!bWait) {
                return 0;
            }
            if (inReceiptHandler()) {
                throw KovaException("KovaProxyDependent::enqueue: the queue is full, and a "
                                    "receipt handler never waits for room.",
                                    EAGAIN);
            }
            // Only a full queue needs the clock.
            const Deadline deadline(state.nDeadlineMs.load());
            if (!state.changed().wait_until(lock, deadline.end(), [&] { return !full(); })) {
                throw KovaException("KovaProxyDependent::enqueue: the queue to " + route.text() +
                                        " is still full at the deadline; nothing was queued.",
                                    ETIMEDOUT);
            }
        }
        // The proxy's channel, looked up under the same lock (see channelOf).
        if (!state.spChannel || state.nChannelPid != state.nPid) {
            state.spChannel = channelFor(route.text(), route.target());
            state.nChannelPid = state.nPid;
        }
        pChannel = static_cast<Channel*>(state.spChannel.get());
        nTicket = ++g_nLastTicket;
        QueuedTicket t;
        t.nTicket = nTicket;
        t.nNotificationId = nNotificationId;
        state.queued.push_back(std::move(t));
        ++state.nEnqueued;
    }
    Channel& channel = *pChannel;
    // Its due time is set when the writer takes it. No reference to the state goes with it:
    // the proxy waits for its receipts, or hands its state to the channel (closeQueued).
    Entry entry(std::move(message));
    entry.nHandle = nHandle;
    entry.nNotificationId = nNotificationId;
    entry.nDeadlineMs = state.nDeadlineMs.load();
    entry.nWindow = queuedWindow(state.nWindow.load());
    entry.message.setFramedHead(nHandle, frame::kFormKept);
    entry.pOwner = &state;
    entry.nReceipt = nTicket;
    {
        std::lock_guard<std::mutex> q(channel.m_queueLock);
        if (!channel.m_bWriter) {
            try {
                std::thread(writerLoop, channel.shared_from_this()).detach();
                channel.m_bWriter = true;
            } catch (const std::system_error& e) {
                std::lock_guard<std::mutex> lock(state.mutex());
                for (size_t i = 0; i < state.queued.size(); ++i) {
                    if (state.queued[i].nTicket == nTicket) {
                        state.queued.erase(i);
                        break;
                    }
                }
                --state.nEnqueued;
                // Tickets behind it that were settled meanwhile waited only for it.
                postSettledLocked(state);
                throw KovaException(KovaString("KovaProxyDependent::enqueue: the writer thread "
                                               "could not start; nothing was queued: ") +
                                        e.what(),
                                    EAGAIN);
            }
        }
        if (entry.nDeadlineMs > channel.m_nQueuedDeadlineMs) {
            channel.m_nQueuedDeadlineMs = entry.nDeadlineMs;
        }
        channel.enqueue(std::move(entry));
        if (channel.m_bWriterWaiting) {
            channel.m_writerWake.notify_one();
        }
    }
    return nTicket;
}

uint64_t receiptNow(const std::shared_ptr<ProxyState>& spState, long nNotificationId, int nOutcome,
                    const Failure& f) {
    std::lock_guard<std::mutex> lock(spState->mutex());
    spState->adoptLocked();
    uint64_t nTicket = ++g_nLastTicket;
    QueuedTicket t;
    t.nTicket = nTicket;
    t.nNotificationId = nNotificationId;
    t.bSettled = true;
    t.nOutcome = nOutcome;
    t.setFailure(f);
    spState->queued.push_back(std::move(t));
    ++spState->nEnqueued;
    postSettledLocked(*spState);
    return nTicket;
}

void flushQueued(const std::shared_ptr<ProxyState>& spState, const Deadline& deadline) {
    ProxyState& state = *spState;
    {
        std::unique_lock<std::mutex> lock(state.mutex());
        state.adoptLocked();
        const uint64_t nTarget = state.nEnqueued;
        if (state.nReceipted < nTarget && inReceiptHandler()) {
            throw KovaException("KovaProxyDependent::flush: called from a receipt handler, "
                                "which the receipts it would wait for come after.",
                                EDEADLK);
        }
        if (state.nReceipted < nTarget) {
            // Receipts kept while the receipt thread could not start go now if it can.
            lock.unlock();
            resumeReceipts();
            lock.lock();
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
        if (!done()) {
            lock.unlock();
            resumeReceipts();
            lock.lock();
        }
        if (done() ||
            (!inReceiptHandler() && state.changed().wait_until(lock, deadline.end(), done))) {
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
            auto it = std::stable_partition(pending.begin(), pending.end(),
                                            [&](const Entry& e) { return e.pOwner != &state; });
            std::move(it, pending.end(), std::back_inserter(mine));
            pending.erase(it, pending.end());
            spChannel->m_nPending.store(pending.size(), std::memory_order_relaxed);
            // Entries in flight point to the state: the channel keeps it until they are gone.
            // Without a holder nobody touches them, and they can be looked at here.
            bool bInFlight = spChannel->m_bHeld;
            for (size_t i = 0; !bInFlight && i < spChannel->m_inFlight.size(); ++i) {
                bInFlight = spChannel->m_inFlight[i].pOwner == &state;
            }
            if (bInFlight) {
                spChannel->m_orphans.push_back(spState);
            }
        }
        for (const Entry& e : mine) {
            takenBack.push_back(e.nReceipt);
        }
    }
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
            Failure f{KovaString(), ETIMEDOUT};
            f.sReason = bTaken ? "the proxy was destroyed while it waited for the sink's "
                                 "answer; the outcome is unknown."
                               : "the proxy was destroyed before it was written.";
            f.sText = "KovaProxyDependent::~KovaProxyDependent: notification " +
                      std::to_string(t.nNotificationId) + ": " + f.sReason;
            t.setFailure(f);
        }
        postSettledLocked(state);
    }
    if (inReceiptHandler()) {
        // Destroyed from a handler, the proxy cannot wait for its receipts: what is left goes
        // to no handler (failures are only counted), since the handler may go with it.
        state.pHandler = nullptr;
        return;
    }
    // The handler must not be called once the proxy is gone; without a receipt thread its
    // receipts are given here, where the caller holds no lock of the library's.
    giveWaitingReceiptsHere();
    std::unique_lock<std::mutex> lock(state.mutex());
    state.changed().wait(lock, [&] { return state.nReceipted >= state.nEnqueued; });
}

} // namespace detail
} // namespace KovaNet
