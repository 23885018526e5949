/// @file
/// Intrusive reference-counting pointer over classes derived from KovaObjectBase. addRef and
/// release are reached through T, so classes whose KovaObjectBase is not the first base work too.
#pragma once

#include <cstddef>

namespace KovaSupport {

/// An intrusive reference-counting pointer to a T derived from KovaObjectBase.
///
/// Each non-null smart pointer holds one reference to its object; the object's last release
/// destroys it. One smart pointer is not safe to change from two threads at once; different
/// smart pointers to one object are.
///
/// @tparam T a class derived from KovaObjectBase.
template <class T>
class KovaSmartPointer {
public:
    /// Holds nothing.
    KovaSmartPointer() : m_p(nullptr) {}
    /// Takes a reference to p (a fresh object's first one); null holds nothing.
    KovaSmartPointer(T* p) : m_p(p) { // NOLINT: implicit by design
        if (m_p) {
            m_p->addRef();
        }
    }
    /// Takes a further reference to other's object.
    KovaSmartPointer(const KovaSmartPointer& other) : m_p(other.m_p) {
        if (m_p) {
            m_p->addRef();
        }
    }
    /// Takes a further reference to other's object, converted from U* to T*.
    template <class U>
    KovaSmartPointer(const KovaSmartPointer<U>& other) : m_p(other.get()) {
        if (m_p) {
            m_p->addRef();
        }
    }
    /// Releases the reference held, if any.
    ~KovaSmartPointer() {
        if (m_p) {
            m_p->release();
        }
    }

    /// Holds p instead: takes a reference to p, then releases the old object. Nothing happens
    /// when p is the object already held.
    KovaSmartPointer& operator=(T* p) {
        if (p != m_p) {
            T* pOld = m_p;
            m_p = p;
            if (m_p) {
                m_p->addRef();
            }
            if (pOld) {
                pOld->release();
            }
        }
        return *this;
    }
    /// Holds other's object instead, as operator=(T*).
    KovaSmartPointer& operator=(const KovaSmartPointer& other) { return *this = other.m_p; }
    /// Holds other's object instead, converted from U* to T*, as operator=(T*).
    template <class U>
    KovaSmartPointer& operator=(const KovaSmartPointer<U>& other) {
        return *this = other.get();
    }

    /// The object; null when nothing is held.
    T* operator->() const { return m_p; }
    /// The object; must not be called when nothing is held.
    T& operator*() const { return *m_p; }
    /// The raw pointer, without a reference of its own.
    operator T*() const { return m_p; } // NOLINT: implicit by design
    /// The raw pointer, without a reference of its own.
    T* get() const { return m_p; }

    /// Hands the raw pointer out together with the reference held; the pointer becomes empty.
    /// The caller then owns that reference and must release it.
    T* getOwnership() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

    /// True when both hold the same object (or both nothing).
    bool operator==(const KovaSmartPointer& other) const { return m_p == other.m_p; }
    /// True when the two hold different objects.
    bool operator!=(const KovaSmartPointer& other) const { return m_p != other.m_p; }
    /// True when p is the object held.
    bool operator==(T* p) const { return m_p == p; }
    /// True when p is not the object held.
    bool operator!=(T* p) const { return m_p != p; }
    /// True when nothing is held.
    bool operator==(std::nullptr_t) const { return m_p == nullptr; }
    /// True when an object is held.
    bool operator!=(std::nullptr_t) const { return m_p != nullptr; }
    /// Always false: smart pointers carry no order of their own.
    bool operator<(const KovaSmartPointer&) const { return false; }

private:
    T* m_p;
};

} // namespace KovaSupport
