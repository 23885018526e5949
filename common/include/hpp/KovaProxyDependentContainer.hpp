/// @file
/// The process-wide registry of proxy dependents, keyed by (callback address, callback handle)
/// and ordered by that key, so that a notifying process can find, walk and drop the proxies of
/// its subscribers. A recursive lock guards it and can be held across several calls.
#pragma once

#include "KovaCriticalSection.hpp"
#include "KovaNetExport.hpp"
#include "KovaProxyDependent.hpp"
#include "KovaSmartPointer.hpp"
#include "KovaString.hpp"

#include <atomic>
#include <map>

/// The key of a proxy: the sink's callback address and the callback's handle.
struct KVNET_API KovaProxyDependentIdentifier {
    /// An empty address and handle 0.
    KovaProxyDependentIdentifier() : m_hDependent(0) {}
    /// The key of the proxy for sRemoteName and hDependent.
    KovaProxyDependentIdentifier(const KovaSupport::KovaString& sRemoteName, long hDependent)
        : m_sRemoteName(sRemoteName), m_hDependent(hDependent) {}
    /// Copies the key.
    KovaProxyDependentIdentifier(const KovaProxyDependentIdentifier&) = default;
    /// Copies the key.
    KovaProxyDependentIdentifier& operator=(const KovaProxyDependentIdentifier&) = default;
    ~KovaProxyDependentIdentifier() = default;

    /// The callback address, such as "pipe:pxintf1a2b".
    KovaSupport::KovaString m_sRemoteName;
    /// The callback handle with all its bits.
    long m_hDependent;
};

/// Orders keys by address (bytes compared unsigned, a prefix first), then by handle as signed
/// numbers.
inline bool operator<(const KovaProxyDependentIdentifier& a,
                      const KovaProxyDependentIdentifier& b) {
    int nCmp = a.m_sRemoteName.compare(b.m_sRemoteName);
    if (nCmp != 0) {
        return nCmp < 0;
    }
    return a.m_hDependent < b.m_hDependent;
}

namespace KovaNet {

/// The process-wide registry of proxy dependents, one reference per entry. Every member takes
/// the registry's recursive lock; getlock() hands it out to hold across several calls.
class KVNET_API KovaProxyDependentContainer {
public:
    /// The entries, ordered by key.
    using ProxyDependentMap =
        std::map<KovaProxyDependentIdentifier, KovaSmartPointer<KovaProxyDependent>>;

    /// The registry, created on first use. Safe to call from several threads at once.
    static KovaProxyDependentContainer& getInstance();
    /// Destroys the registry, releasing every proxy; nothing happens when none exists. No
    /// thread may still be using the registry.
    static void deleteInstance();

    /// The registry's recursive lock, for a caller that holds it across several calls.
    KovaSupport::KovaCriticalSectionObject& getlock() { return m_lock; }

    /// Stores the proxy under (getRemoteName(), getFullDependentHandle()), replacing (and
    /// releasing) another proxy under that key. A null pointer is ignored.
    void add(KovaSmartPointer<KovaProxyDependent> spDependent);
    /// A new reference to the proxy under the key, or null.
    KovaSmartPointer<KovaProxyDependent> lookup(const KovaString& sRemoteName, long hDependent);
    /// Drops (and releases) the proxy under the key; nothing happens when there is none.
    void remove(const KovaString& sRemoteName, long hDependent);
    /// The number of entries.
    int size();
    /// The proxy at a position in key order, counted from 0; null when there is no such entry.
    KovaSmartPointer<KovaProxyDependent> operator[](int i_nIndex);
    /// Drops the entry at a position in key order; a position past the end is ignored.
    void remove(int i_nIndex);

private:
    KovaProxyDependentContainer();
    ~KovaProxyDependentContainer();
    KovaProxyDependentContainer(const KovaProxyDependentContainer&);
    KovaProxyDependentContainer& operator=(const KovaProxyDependentContainer&);

    // The entry at a position, or the end; the lock must be held.
    ProxyDependentMap::iterator at(int i_nIndex);

    KovaSupport::KovaCriticalSectionObject m_lock;
    ProxyDependentMap m_proxyDependentMap;
    static std::atomic<KovaProxyDependentContainer*> m_pThis;
};

} // namespace KovaNet
