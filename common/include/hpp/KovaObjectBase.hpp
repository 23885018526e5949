/// @file
/// Base of every reference-counted object: an atomic intrusive count plus run-time class names.
/// Objects start with a count of 0; KovaSmartPointer takes the first reference, and the last
/// release destroys the object.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <atomic>

namespace KovaSupport {

/// The base of every reference-counted object.
///
/// The count is atomic, so references may be taken and given up on any thread. Objects must be
/// created with new: the last release() deletes them. Hold them in KovaSmartPointer rather than
/// calling addRef() and release() by hand.
class KVSUPT_API KovaObjectBase {
public:
    /// An object with a count of 0.
    KovaObjectBase() : m_nRefCount(0) {}
    /// Runs when the last reference is released (or for an object never counted).
    virtual ~KovaObjectBase();

    /// Takes one reference; returns the new count.
    virtual long addRef();
    /// Destroys the object when the count reaches 0; returns the new count.
    virtual long release();
    /// The current count (a snapshot when other threads hold references).
    virtual long refCount() const;
    /// True when getClassName() equals sClassName.
    virtual bool isA(const KovaString& sClassName) const;
    /// The object's run-time class name, demangled, such as "KovaNet::KovaPipeConnection".
    virtual KovaString getClassName() const;

    /// Demangles a run-time type name and drops one leading "*"; a name that does not
    /// demangle is returned as it is, null gives the empty string.
    static KovaString normalizeClassName(const char* pszTypeName);

protected:
    /// A copy is a new object with a count of its own.
    KovaObjectBase(const KovaObjectBase&) : m_nRefCount(0) {}
    /// Assignment leaves the count alone.
    KovaObjectBase& operator=(const KovaObjectBase&) { return *this; }

private:
    std::atomic<long> m_nRefCount;
};

} // namespace KovaSupport
