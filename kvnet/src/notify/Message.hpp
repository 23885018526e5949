// One notification as it goes on the wire, built in place: the content is written once, after
// room for the longest head, and the head of whichever form it goes in is written into that
// room. Changing the form (kept to plain, for a sink that stopped answering) rewrites the head
// only.
#pragma once

#include "wire/NotificationFrame.hpp"

#include "KovaString.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <utility>
#include <vector>

namespace KovaNet {

using KovaSupport::KovaString;
class KovaConnection;

namespace detail {

// Buffers of messages that are done with, kept for the next ones: a queued notification is
// composed on the caller's thread and freed on the writer's, so without them every one would
// cost an allocation (and a free that crosses threads). Each thread keeps a few, and hands
// them on to the others in runs, under one lock per run.
namespace buffers {
namespace pool {

// Larger buffers are freed: a kept one costs its whole room.
constexpr size_t kMostKeptBytes = 1024;
// What one thread keeps, what it hands on or takes in one run, and what all keep between them.
constexpr size_t kThreadKeeps = 64;
constexpr size_t kRun = kThreadKeeps / 2;
constexpr size_t kSharedKeeps = 2048;

// The buffers handed on between threads. Never destroyed: a writer thread may still free
// messages while the process exits. A child after fork gets a fresh one: the parent's lock
// may be held by a thread the child lacks.
struct Shared {
    std::mutex lock;
    std::vector<std::string> kept;
};

inline std::atomic<Shared*> g_pShared{nullptr};

inline Shared& shared() {
    static bool bRegistered = [] {
        g_pShared = new Shared;
        ::pthread_atfork(nullptr, nullptr, [] { g_pShared = new Shared; });
        return true;
    }();
    (void)bRegistered;
    return *g_pShared.load(std::memory_order_relaxed);
}

// A thread's own, reached through one plain thread-local cell; the keeper, made at the
// thread's first use, hands them on or frees them when the thread ends.
struct ThreadKept {
    std::vector<std::string>* pKept = nullptr;
    // The keeper is gone (messages freed after that, at the thread's end, are freed).
    bool bGone = false;
};
inline thread_local ThreadKept t_kept;

struct Keeper {
    std::vector<std::string> kept;
    Keeper() {
        kept.reserve(kThreadKeeps);
        t_kept.pKept = &kept;
    }
    ~Keeper() {
        t_kept.pKept = nullptr;
        t_kept.bGone = true;
        Shared& s = shared();
        std::lock_guard<std::mutex> l(s.lock);
        while (!kept.empty() && s.kept.size() < kSharedKeeps) {
            s.kept.push_back(std::move(kept.back()));
            kept.pop_back();
        }
    }
};

// This thread's own; null once they are gone.
inline std::vector<std::string>* threadKept() {
    ThreadKept& t = t_kept;
    if (t.pKept || t.bGone) {
        return t.pKept;
    }
    static thread_local Keeper keeper;
    return t.pKept;
}

} // namespace pool

// An empty buffer, with the room of an earlier message when one is kept.
inline std::string take() {
    std::vector<std::string>* pKept = pool::threadKept();
    if (!pKept) {
        return std::string();
    }
    std::vector<std::string>& kept = *pKept;
    if (kept.empty()) {
        pool::Shared& s = pool::shared();
        std::lock_guard<std::mutex> l(s.lock);
        for (size_t n = 0; n < pool::kRun && !s.kept.empty(); ++n) {
            kept.push_back(std::move(s.kept.back()));
            s.kept.pop_back();
        }
        if (kept.empty()) {
            return std::string();
        }
    }
    std::string sBytes(std::move(kept.back()));
    kept.pop_back();
    return sBytes;
}

// sBytes is done with: kept when it is small enough, else freed. Never throws (a message's
// destructor calls it): what cannot be kept is freed.
inline void give(std::string&& sBytes) noexcept {
    const size_t nCapacity = sBytes.capacity();
    if (nCapacity <= std::string().capacity() || nCapacity > pool::kMostKeptBytes) {
        return;
    }
    try {
        std::vector<std::string>* pKept = pool::threadKept();
        if (!pKept) {
            return;
        }
        std::vector<std::string>& kept = *pKept;
        if (kept.size() >= pool::kThreadKeeps) {
            pool::Shared& s = pool::shared();
            std::lock_guard<std::mutex> l(s.lock);
            for (size_t n = 0; n < pool::kRun && s.kept.size() < pool::kSharedKeeps; ++n) {
                s.kept.push_back(std::move(kept.back()));
                kept.pop_back();
            }
            if (kept.size() >= pool::kThreadKeeps) {
                return;
            }
        }
        sBytes.clear();
        kept.push_back(std::move(sBytes));
    } catch (...) {
        // Out of memory for the lists: sBytes is freed instead.
    }
}

} // namespace buffers

class Message {
public:
    static constexpr size_t kRoom = frame::kHeadSize + frame::kKeptFieldsSize;

    Message() : m_sBytes(buffers::take()) { m_sBytes.resize(kRoom); }
    ~Message() { buffers::give(std::move(m_sBytes)); }
    Message(Message&&) = default;
    Message& operator=(Message&&) = default;
    Message(const Message&) = default;
    Message& operator=(const Message&) = default;
    // Empty again for the next notification, keeping the buffer's room for its content.
    void reset() {
        // Cutting back to the room is a store; only a buffer without it (moved from) grows.
        if (m_sBytes.size() >= kRoom) {
            m_sBytes.erase(kRoom);
        } else {
            m_sBytes.resize(kRoom);
        }
        m_nStart = 0;
    }
    // The buffer that the content is appended to (the room stays in front of it).
    std::string& buffer() { return m_sBytes; }
    size_t contentSize() const { return m_sBytes.size() - kRoom; }
    const char* content() const { return m_sBytes.data() + kRoom; }

    // The plain form: the handle as a typed long (the low 32 bits, then four zero bytes).
    void setPlainHead(uint32_t nHandle) {
        m_nStart = kRoom - frame::kHeadSize;
        uint8_t* p = head();
        frame::putU32(p, nHandle);
        frame::putU32(p + 4, 0);
    }
    // A framed form (kFormFramed, or kFormKept with its fields zero until setKeptFields); the
    // content must be at most kMaxFramedContent.
    void setFramedHead(uint32_t nHandle, uint32_t nForm) {
        m_nStart = nForm == frame::kFormKept ? 0 : kRoom - frame::kHeadSize;
        frame::encodeHead(head(), nHandle, nForm, static_cast<uint32_t>(contentSize()));
    }
    // The kept form's sender id and sequence, after setFramedHead(.., kFormKept).
    void setKeptFields(uint64_t nSenderId, uint32_t nSequence) {
        frame::putU64(head() + frame::kHeadSize, nSenderId);
        frame::putU32(head() + frame::kHeadSize + 8, nSequence);
    }

    // The message: head and content.
    const char* data() const { return m_sBytes.data() + m_nStart; }
    size_t size() const { return m_sBytes.size() - m_nStart; }

private:
    uint8_t* head() { return reinterpret_cast<uint8_t*>(&m_sBytes[m_nStart]); }

    std::string m_sBytes;
    size_t m_nStart = 0;
};

// Where a pipe or TCP notification goes: the callback address's parts.
struct Target {
    enum Kind { Pipe, Tcp };
    Kind eKind = Pipe;
    KovaString sPipeName;
    KovaString sHost;
    int nPort = 0;
};

// One notification, ready to send.
struct Notice {
    KovaString sAddress;
    Target target;
    uint32_t nHandle = 0;
    // The notification's id, named in reports.
    long nNotificationId = 0;
    // What addContent wrote; or, while compose is set, what it will write once the
    // connection is established (on a connection of the transport's class, given).
    Message message;
    std::function<void(KovaConnection&)> compose;
};

} // namespace detail
} // namespace KovaNet
