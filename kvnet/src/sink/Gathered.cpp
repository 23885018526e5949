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
Gathered<Base>::Gathered(GatheredSetUp setUp, BaseArgs&&... baseArgs)
    : Base(std::forward<BaseArgs>(baseArgs)...), m_bytes(std::move(setUp.bytes), setUp.nPosition),
      m_eWrites(setUp.eWrites), m_budget(setUp.budget) {
    if constexpr (isSocket<Base>) {
        // Given after construction, so that no socket option is set unless the callback writes.
        *this->m_pClient = setUp.nFd;
    } else {
        // The loop keeps owning the descriptor: the base must not take it (it would close it
        // when its cell cannot be allocated), so the cell is this object's own.
        m_nPipeCell = setUp.nFd;
        this->m_pipeHandle = &m_nPipeCell;
    }
    this->setLocalAccess(setUp.bLocalAccess);
}

template <typename Base>
Gathered<Base>::~Gathered() {
    detach();
}

template <typename Base>
int Gathered<Base>::attached() const {
    if constexpr (isSocket<Base>) {
        return this->m_pClient ? *this->m_pClient : -1;
    } else {
        return this->m_pipeHandle ? *static_cast<int*>(this->m_pipeHandle) : -1;
    }
}

template <typename Base>
void Gathered<Base>::detach() {
    if constexpr (isSocket<Base>) {
        delete this->m_pClient;
        this->m_pClient = nullptr;
    } else {
        this->m_pipeHandle = nullptr;
    }
}

template <typename Base>
ByteBuffer Gathered<Base>::letGo() {
    detach();
    return m_bytes.take();
}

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
    if (m_bytes.left() < nWanted) {
        // As the piecewise read of a stream whose peer closed: all consumed, then the end.
        m_bytes.skip(m_bytes.left());
        throw KovaException("KovaConnection::get: failed read", ENOTCONN);
    }
    // The value ends at its first zero byte; the rest is consumed and dropped.
    const char* p = m_bytes.next();
    const void* pZero = std::memchr(p, '\0', nWanted);
    KovaString sValue(p, pZero ? static_cast<const char*>(pZero) - p : nWanted);
    m_bytes.skip(nWanted);
    return sValue;
}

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
    if (bufLen <= 0) {
        return 0;
    }
    if (m_eWrites == PeerWrites::Refused) {
        *error = EPIPE;
        return nFailed;
    }
    if constexpr (isSocket<Base>) {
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
    nErrorCode = 0;
    return m_bytes.peek(pBuffer, nSize, nErrorCode);
}

template <typename Base>
KovaString Gathered<Base>::getClassName() const {
    return this->normalizeClassName(typeid(Base).name());
}

template class Gathered<KovaSocketConnection>;
template class Gathered<KovaPipeConnection>;

namespace {

template <typename T>
constexpr char kKind = 0;

} // namespace

GatheredSlot::~GatheredSlot() {
    clear();
}

// The slot holds two references, so that letting go of one tells, in the same atomic step
// that orders it after every other holder's last use, whether anyone else still holds it.
void GatheredSlot::clear() {
    if (m_pHeld) {
        KovaSupport::KovaObjectBase* p = m_pHeld;
        m_pHeld = nullptr;
        p->release();
        p->release();
    }
}

template <typename T, typename... Args>
T* GatheredSlot::make(Args&&... args) {
    if (m_pHeld && m_pKind == &kKind<T>) {
        if (m_pHeld->release() == 1) {
            // Only the slot holds it, detached: it ends and a new one begins in its place.
            T* p = static_cast<T*>(m_pHeld);
            m_pHeld = nullptr;
            p->~T();
            try {
                p = new (p) T(std::forward<Args>(args)...);
            } catch (...) {
                ::operator delete(p);
                throw;
            }
            p->addRef();
            p->addRef();
            m_pHeld = p;
            return p;
        }
        // A callback kept it: it is left to that holder.
        KovaSupport::KovaObjectBase* pKept = m_pHeld;
        m_pHeld = nullptr;
        pKept->release();
    }
    clear();
    T* p = new T(std::forward<Args>(args)...);
    p->addRef();
    p->addRef();
    m_pHeld = p;
    m_pKind = &kKind<T>;
    return p;
}

KovaSupport::KovaSmartPointer<KovaConnection>
GatheredSlot::socket(GatheredSetUp setUp, KovaServerSocket* pServer, GatheredEnd*& pEnd) {
    auto* p = make<GatheredSocketConnection>(std::move(setUp), -1, KovaString(), pServer, false);
    pEnd = p;
    return KovaSupport::KovaSmartPointer<KovaConnection>(p);
}

KovaSupport::KovaSmartPointer<KovaConnection>
GatheredSlot::pipe(GatheredSetUp setUp, unsigned int iAccessRights, GatheredEnd*& pEnd) {
    setUp.bLocalAccess = true;
    auto* p = make<GatheredPipeConnection>(std::move(setUp), nullptr, iAccessRights);
    pEnd = p;
    return KovaSupport::KovaSmartPointer<KovaConnection>(p);
}

} // namespace detail
} // namespace KovaNet
