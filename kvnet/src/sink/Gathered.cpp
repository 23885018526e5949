/*
 * Serves a callback's reads from bytes already in memory and sends its writes to the live
 * descriptor within a time budget. A slot sets up a connection for each message, attaching the
 * descriptor by pointing the base class at a cell inside the object. Letting go clears that
 * pointer and hands the byte buffer back, after which calls fall through to the base class. The
 * dispatch's reference is then handed back to the slot, which renews the same object for the next
 * message only if nobody else still holds it.
 */
#include "sink/Gathered.hpp"

#include "platform/Io.hpp"
#include "platform/Socket.hpp"
#include "platform/SocketOps.hpp"

#include "KovaException.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <type_traits>
#include <typeinfo>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaException;

// With 3 bytes left and 4 wanted, a plain read returns 3, while a wait-for-all read returns -1 and
// leaves nothing for later reads.
long GatheredBytes::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    if (toRead <= 0) {
        return 0;
    }
    std::size_t nLeft = left();
    std::size_t nWanted = static_cast<std::size_t>(toRead);
    if (nLeft == 0 || (bWaitForAll && nLeft < nWanted)) {
        // As a stream whose peer closed: what there was is consumed, then the end.
        m_nPosition = m_bytes.size();
        *error = ENOTCONN;
        return -1;
    }
    std::size_t nTaken = nLeft < nWanted ? nLeft : nWanted;
    std::memcpy(bufPtr, next(), nTaken);
    m_nPosition += nTaken;
    return static_cast<long>(nTaken);
}

// Copies without moving the position, so the same bytes can still be read. nSize goes in as the
// room in pBuffer and comes out as the count copied; zero or less copies nothing and gives false.
bool GatheredBytes::peek(void* pBuffer, int& nSize, int& nErrorCode) const {
    std::size_t nLeft = left();
    std::size_t nWanted = nSize > 0 ? static_cast<std::size_t>(nSize) : 0;
    std::size_t nTaken = nLeft < nWanted ? nLeft : nWanted;
    if (nTaken > 0) {
        std::memcpy(pBuffer, next(), nTaken);
    }
    nSize = static_cast<int>(nTaken);
    (void)nErrorCode;
    return nTaken != 0;
}

// Returns 0 or an errno, and charges the time taken to the budget, which later writes of the same
// dispatch share.
int sendBounded(int nFd, const char* buf, long bufLen, WriteBudget& budget) {
    if (bufLen <= 0) {
        return 0;
    }
    int nLeftMs = std::max(budget.nLeftMs, 0);
    IoEnd end = IoEnd::after(nLeftMs).watching(budget.nWakeFd, budget.pClosing);
    long long nStart = monotonicMs();
    int nError = sendAll(nFd, buf, static_cast<std::size_t>(bufLen), end);
    // Whole milliseconds of the clock passed, so that many short waits add up (what is left,
    // rounded, would stay at the start).
    long long nSpent = monotonicMs() - nStart;
    // From 1000 ms, a send that took 300 leaves 700. The time spent is capped at what was left, so
    // the budget never goes below zero, and a timeout empties it whatever the clock says.
    budget.nLeftMs =
        nError == ETIMEDOUT ? 0 : nLeftMs - static_cast<int>(std::min<long long>(nSpent, nLeftMs));
    return nError == ETIMEDOUT ? EAGAIN : nError;
}

namespace {

template <typename Base>
constexpr bool isSocket = std::is_base_of<KovaSocketConnection, Base>::value;

} // namespace

template <typename Base>
template <typename... BaseArgs>
Gathered<Base>::Gathered(GatheredSetUp&& setUp, BaseArgs&&... baseArgs)
    : Base(std::forward<BaseArgs>(baseArgs)...), m_bytes(std::move(setUp.bytes), setUp.nPosition),
      m_eWrites(setUp.eWrites), m_budget(setUp.budget) {
    if constexpr (isSocket<Base>) {
        // The cell the base made goes: this object's own serves every message.
        delete this->m_pClient;
        this->m_pClient = nullptr;
    }
    attach(setUp);
    this->setLocalAccess(setUp.bLocalAccess);
}

// Detaching must come first: the base destructor runs after m_nCell is gone and must not find a
// pointer to it.
template <typename Base>
Gathered<Base>::~Gathered() {
    detach();
}

template <typename Base>
void Gathered<Base>::attach(const GatheredSetUp& setUp) {
    // The loop keeps owning the descriptor. A socket base is given it after construction, so
    // that no socket option is set unless the callback writes; a pipe base must not take it
    // (it would close it when its cell cannot be allocated).
    m_nCell = setUp.nFd;
    if constexpr (isSocket<Base>) {
        this->m_pClient = &m_nCell;
    } else {
        this->m_pipeHandle = &m_nCell;
    }
}

// The object must have been let go of, since attach overwrites the base's pointer without freeing
// what it held.
template <typename Base>
void Gathered<Base>::renew(GatheredSetUp&& setUp, unsigned int iAccessRights) {
    // As KovaConnection's constructor leaves it, then the base's.
    this->m_bConnected = false;
    this->m_bClientConnection = false;
    this->m_sRemoteName.clear();
    this->m_bRaw = false;
    this->m_sServiceName.clear();
    this->m_sServerName.clear();
    this->m_sPortName.clear();
    this->setConnectTimeout(0);
    if constexpr (isSocket<Base>) {
        (void)iAccessRights;
        this->m_nPort = 0;
        this->m_bIdentify = false;
        // Overrides the false set above for sockets only; a pipe keeps false.
        this->m_bConnected = true;
    } else {
        this->m_sPipeName.clear();
        this->m_iAccessRights = iAccessRights;
    }
    m_bytes = GatheredBytes(std::move(setUp.bytes), setUp.nPosition);
    m_eWrites = setUp.eWrites;
    m_budget = setUp.budget;
    // The next message may come on another descriptor, whose option has not been set yet.
    m_bNoDelay = false;
    attach(setUp);
    this->m_bLocalAccess = setUp.bLocalAccess;
}

template <typename Base>
bool Gathered<Base>::serves(KovaServerSocket* pServer) const {
    if constexpr (isSocket<Base>) {
        return this->m_pSourceServer == pServer;
    } else {
        return pServer == nullptr;
    }
}

template <typename Base>
int Gathered<Base>::attached() const {
    if constexpr (isSocket<Base>) {
        return this->m_pClient ? *this->m_pClient : -1;
    } else {
        return this->m_pipeHandle ? *static_cast<int*>(this->m_pipeHandle) : -1;
    }
}

// Can be repeated, as when letGo is followed by the destructor: the second time the pointer is
// null and deleting it does nothing.
template <typename Base>
void Gathered<Base>::detach() {
    if constexpr (isSocket<Base>) {
        // The object's own cell is a member and must never be deleted.
        if (this->m_pClient != &m_nCell) {
            delete this->m_pClient; // one the base made after it was let go of
        }
        this->m_pClient = nullptr;
    } else {
        this->m_pipeHandle = nullptr;
    }
    m_nCell = -1;
}

template <typename Base>
ByteBuffer Gathered<Base>::letGo() {
    detach();
    return m_bytes.take();
}

// Reads a length, then that many bytes. A zero length is an empty string and a negative one is
// rejected before the cast to an unsigned size.
template <typename Base>
KovaString Gathered<Base>::receiveString() {
    if (attached() < 0) {
        return Base::receiveString();
    }
    this->establish();
    int nLen = this->receiveInt();
    if (nLen == 0) {
        return KovaString();
    }
    if (nLen < 0) {
        throw KovaException("KovaConnection::get: failed read", EBADMSG);
    }
    const std::size_t nWanted = static_cast<std::size_t>(nLen);
    // Checked before the bytes are searched, so that a length larger than the message cannot read
    // past the buffer.
    if (m_bytes.left() < nWanted) {
        // As the piecewise read of a stream whose peer closed: all consumed, then the end.
        m_bytes.skip(m_bytes.left());
        throw KovaException("KovaConnection::get: failed read", ENOTCONN);
    }
    // The value ends at its first zero byte; the rest is consumed and dropped.
    const char* p = m_bytes.next();
    const void* pZero = std::memchr(p, '\0', nWanted);
    KovaString sValue(p, pZero ? static_cast<const char*>(pZero) - p : nWanted);
    // With length 6 over "ab", a zero byte and "cde", the value is "ab" but the position moves by
    // 6, to the start of the next value.
    m_bytes.skip(nWanted);
    return sValue;
}

// Detaches before the base cleans up, so that cleanup finds no descriptor of the sink's to close.
template <typename Base>
void Gathered<Base>::disconnect() {
    detach();
    this->cleanup();
}

template <typename Base>
long Gathered<Base>::transfer(const char* buf, long bufLen, long* error) {
    int nFd = attached();
    if (nFd < 0) {
        return Base::transfer(buf, bufLen, error);
    }
    // What each base returns for a failed write.
    constexpr long nFailed = isSocket<Base> ? -1 : 0;
    *error = 0;
    // Comes before the refusal below, so an empty write gives 0 with no error even where writes
    // are refused.
    if (bufLen <= 0) {
        return 0;
    }
    if (m_eWrites == PeerWrites::Refused) {
        *error = EPIPE;
        return nFailed;
    }
    if constexpr (isSocket<Base>) {
        // Done at the first write only, which spares read-only callbacks the system call.
        if (!m_bNoDelay) {
            setNoDelay(nFd);
            m_bNoDelay = true;
        }
    }
    int nError = sendBounded(nFd, buf, bufLen, m_budget);
    if (nError != 0) {
        *error = nError;
        return nFailed;
    }
    return bufLen;
}

template <typename Base>
long Gathered<Base>::receive(char* bufPtr, long toRead, long* error, bool bWaitForAll) {
    if (attached() < 0) {
        return Base::receive(bufPtr, toRead, error, bWaitForAll);
    }
    *error = 0;
    return m_bytes.receive(bufPtr, toRead, error, bWaitForAll);
}

template <typename Base>
bool Gathered<Base>::peekBytes(void* pBuffer, int& nSize, int& nErrorCode) {
    if (attached() < 0) {
        return Base::peekBytes(pBuffer, nSize, nErrorCode);
    }
    // The peek below leaves the code untouched, so running out of bytes shows as false with code
    // 0.
    nErrorCode = 0;
    return m_bytes.peek(pBuffer, nSize, nErrorCode);
}

// Names Base rather than the object's own type, so callbacks see the ordinary connection class.
template <typename Base>
KovaString Gathered<Base>::getClassName() const {
    return this->normalizeClassName(typeid(Base).name());
}

// The member templates are defined here, so other sources can link only against these two
// instantiations.
template class Gathered<KovaSocketConnection>;
template class Gathered<KovaPipeConnection>;

namespace {

// Only the address matters: each type gets its own variable, which makes a cheap type tag.
template <typename T>
constexpr char kKind = 0;

} // namespace

GatheredSlot::~GatheredSlot() {
    clear();
}

// The fields are reset before the release, which may destroy the object.
void GatheredSlot::clear() {
    if (m_pHeld) {
        KovaConnection* p = m_pHeld;
        m_pHeld = nullptr;
        m_bAlone = false;
        p->release();
    }
}

// Reuses the held object when it is the slot's alone, of the same type and for the same server;
// otherwise drops it and makes another. The caller adds the dispatch's reference.
template <typename T, typename... Args>
T* GatheredSlot::make(GatheredSetUp&& setUp, unsigned int iAccessRights, KovaServerSocket* pServer,
                      Args&&... args) {
    if (m_pHeld && m_bAlone && m_pKind == &kKind<T>) {
        T* p = static_cast<T*>(m_pHeld);
        if (p->serves(pServer)) {
            // Cleared before the object goes out again; handBack sets it once the dispatch's
            // reference is back.
            m_bAlone = false;
            p->renew(std::move(setUp), iAccessRights);
            return p;
        }
    }
    clear();
    T* p = new T(std::move(setUp), std::forward<Args>(args)...);
    p->addRef();
    m_pHeld = p;
    m_pKind = &kKind<T>;
    return p;
}

void GatheredSlot::socket(GatheredSetUp&& setUp, KovaServerSocket* pServer,
                          KovaSupport::KovaSmartPointer<KovaConnection>& spInto,
                          GatheredEnd*& pEnd) {
    // The base starts with descriptor -1 and gets the real one from attach.
    auto* p = make<GatheredSocketConnection>(std::move(setUp), 0, pServer, -1, KovaString(),
                                             pServer, false);
    pEnd = p;
    spInto = p;
}

void GatheredSlot::pipe(GatheredSetUp&& setUp, unsigned int iAccessRights,
                        KovaSupport::KovaSmartPointer<KovaConnection>& spInto, GatheredEnd*& pEnd) {
    setUp.bLocalAccess = true;
    auto* p = make<GatheredPipeConnection>(std::move(setUp), iAccessRights, nullptr, nullptr,
                                           iAccessRights);
    pEnd = p;
    spInto = p;
}

void GatheredSlot::handBack(KovaSupport::KovaSmartPointer<KovaConnection>& spFrom) {
    KovaConnection* p = spFrom.getOwnership();
    if (p && p == m_pHeld) {
        // A remaining count of 1 is the slot's own reference, so no callback kept the connection.
        // With 2 or more, control falls to the clear below.
        if (p->release() == 1) {
            m_bAlone = true;
            return;
        }
    } else if (p) {
        // The callback put another connection in its place; the one handed out may be kept.
        p->release();
    }
    // Also reached when the callback emptied or replaced spFrom: the slot then cannot tell who
    // holds its object, so the next message gets a new one.
    if (m_pHeld && !m_bAlone) {
        // A callback kept it: it is left to that holder.
        clear();
    }
}

} // namespace detail
} // namespace KovaNet
