#include "KovaProxyDependentContainer.hpp"

#include <mutex>

namespace KovaNet {

using KovaSupport::KovaCriticalSection;

namespace {

// Orders creation and deletion of the instance. Constant-initialised and trivially destroyed,
// so it still works while the library is being unloaded.
std::mutex g_instanceMutex;

} // namespace

std::atomic<KovaProxyDependentContainer*> KovaProxyDependentContainer::m_pThis{nullptr};

KovaProxyDependentContainer::KovaProxyDependentContainer() = default;

KovaProxyDependentContainer::~KovaProxyDependentContainer() = default;

KovaProxyDependentContainer& KovaProxyDependentContainer::getInstance() {
    KovaProxyDependentContainer* pThis = m_pThis.load(std::memory_order_acquire);
    if (pThis == nullptr) {
        std::lock_guard<std::mutex> guard(g_instanceMutex);
        pThis = m_pThis.load(std::memory_order_relaxed);
        if (pThis == nullptr) {
            pThis = new KovaProxyDependentContainer;
            m_pThis.store(pThis, std::memory_order_release);
        }
    }
    return *pThis;
}

void KovaProxyDependentContainer::deleteInstance() {
    KovaProxyDependentContainer* pThis = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_instanceMutex);
        pThis = m_pThis.exchange(nullptr, std::memory_order_acq_rel);
    }
    // Outside the mutex: a proxy's destructor may ask for the registry again.
    delete pThis;
}

void KovaProxyDependentContainer::add(KovaSmartPointer<KovaProxyDependent> spDependent) {
    if (spDependent == nullptr) {
        return;
    }
    // The full handle, as lookup and remove compare it: keying by the int handle would file a
    // proxy whose handle does not fit an int under a key that no lookup of its handle finds.
    KovaProxyDependentIdentifier key(spDependent->getRemoteName(),
                                     spDependent->getFullDependentHandle());
    KovaCriticalSection guard(m_lock, true);
    m_proxyDependentMap[key] = spDependent;
}

KovaSmartPointer<KovaProxyDependent>
KovaProxyDependentContainer::lookup(const KovaString& sRemoteName, long hDependent) {
    KovaCriticalSection guard(m_lock, true);
    auto it = m_proxyDependentMap.find(KovaProxyDependentIdentifier(sRemoteName, hDependent));
    if (it == m_proxyDependentMap.end()) {
        return KovaSmartPointer<KovaProxyDependent>();
    }
    return it->second;
}

void KovaProxyDependentContainer::remove(const KovaString& sRemoteName, long hDependent) {
    KovaSmartPointer<KovaProxyDependent> spRemoved;
    KovaCriticalSection guard(m_lock, true);
    auto it = m_proxyDependentMap.find(KovaProxyDependentIdentifier(sRemoteName, hDependent));
    if (it != m_proxyDependentMap.end()) {
        // Released after the erase and the unlock, so its destructor finds the map consistent.
        spRemoved = it->second;
        m_proxyDependentMap.erase(it);
    }
}

int KovaProxyDependentContainer::size() {
    // Under the lock: reading the count while another thread changes the map is a data race.
    KovaCriticalSection guard(m_lock, true);
    return static_cast<int>(m_proxyDependentMap.size());
}

KovaProxyDependentContainer::ProxyDependentMap::iterator
KovaProxyDependentContainer::at(int i_nIndex) {
    if (i_nIndex < 0 || static_cast<std::size_t>(i_nIndex) >= m_proxyDependentMap.size()) {
        return m_proxyDependentMap.end();
    }
    auto it = m_proxyDependentMap.begin();
    std::advance(it, i_nIndex);
    return it;
}

KovaSmartPointer<KovaProxyDependent> KovaProxyDependentContainer::operator[](int i_nIndex) {
    KovaCriticalSection guard(m_lock, true);
    auto it = at(i_nIndex);
    if (it == m_proxyDependentMap.end()) {
        return KovaSmartPointer<KovaProxyDependent>();
    }
    return it->second;
}

void KovaProxyDependentContainer::remove(int i_nIndex) {
    KovaSmartPointer<KovaProxyDependent> spRemoved;
    KovaCriticalSection guard(m_lock, true);
    auto it = at(i_nIndex);
    if (it != m_proxyDependentMap.end()) {
        spRemoved = it->second;
        m_proxyDependentMap.erase(it);
    }
}

} // namespace KovaNet
