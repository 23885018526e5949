/*
 * Implements an intrusive reference count and a run-time class name for the objects that derive
 * from it. The count lives inside the object, and the release() that takes it to zero deletes the
 * object, so a counted object has to come from new. Class names are taken from the dynamic type
 * and demangled before they are compared.
 */
#include "KovaObjectBase.hpp"

#include <cstdlib>
#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace KovaSupport {

KovaObjectBase::~KovaObjectBase() = default;

long KovaObjectBase::addRef() {
    return m_nRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

long KovaObjectBase::release() {
    // Acquire-release order lets the thread that deletes the object see what other owners wrote
    // before their release.
    long n = m_nRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
        delete this;
    }
    return n;
}

long KovaObjectBase::refCount() const {
    return m_nRefCount.load(std::memory_order_relaxed);
}

bool KovaObjectBase::isA(const KovaString& sClassName) const {
    return getClassName() == sClassName;
}

KovaString KovaObjectBase::getClassName() const {
    return normalizeClassName(typeid(*this).name());
}

KovaString KovaObjectBase::normalizeClassName(const char* pszTypeName) {
    if (!pszTypeName) {
        return KovaString();
    }
    if (*pszTypeName == '*') {
        ++pszTypeName;
    }
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(pszTypeName, nullptr, nullptr, &status), std::free);
    return status == 0 && demangled ? KovaString(demangled.get()) : KovaString(pszTypeName);
}

} // namespace KovaSupport
