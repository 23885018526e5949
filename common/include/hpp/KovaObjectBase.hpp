// Base of every reference-counted object: an atomic intrusive count plus run-time class names.
// Objects start with a count of 0; KovaSmartPointer takes the first reference, and the last
// release destroys the object.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <atomic>

namespace KovaSupport {

class KVSUPT_API KovaObjectBase {
public:
    KovaObjectBase() : m_nRefCount(0) {}
    virtual ~KovaObjectBase();

    virtual long addRef();
    // Destroys the object when the count reaches 0; returns the new count.
    virtual long release();
    virtual long refCount() const;
    virtual bool isA(const KovaString& sClassName) const;
    virtual KovaString getClassName() const;

    // Demangles a run-time type name and drops one leading "*".
    static KovaString normalizeClassName(const char* pszTypeName);

protected:
    // A copy is a new object with a count of its own.
    KovaObjectBase(const KovaObjectBase&) : m_nRefCount(0) {}
    KovaObjectBase& operator=(const KovaObjectBase&) { return *this; }

private:
    std::atomic<long> m_nRefCount;
};

} // namespace KovaSupport
