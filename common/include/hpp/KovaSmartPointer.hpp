// Intrusive reference-counting pointer over classes derived from KovaObjectBase. addRef and
// release are reached through T, so classes whose KovaObjectBase is not the first base work too.
#pragma once

#include <cstddef>

namespace KovaSupport {

template <class T>
class KovaSmartPointer {
public:
    KovaSmartPointer() : m_p(nullptr) {}
    KovaSmartPointer(T* p) : m_p(p) { // NOLINT: implicit by design
        if (m_p) {
            m_p->addRef();
        }
    }
    KovaSmartPointer(const KovaSmartPointer& other) : m_p(other.m_p) {
        if (m_p) {
            m_p->addRef();
        }
    }
    template <class U>
    KovaSmartPointer(const KovaSmartPointer<U>& other) : m_p(other.get()) {
        if (m_p) {
            m_p->addRef();
        }
    }
    ~KovaSmartPointer() {
        if (m_p) {
            m_p->release();
        }
    }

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
    KovaSmartPointer& operator=(const KovaSmartPointer& other) { return *this = other.m_p; }
    template <class U>
    KovaSmartPointer& operator=(const KovaSmartPointer<U>& other) {
        return *this = other.get();
    }

    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    operator T*() const { return m_p; } // NOLINT: implicit by design
    T* get() const { return m_p; }

    // Hands the raw pointer out together with the reference held; the pointer becomes empty.
    T* getOwnership() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }

    bool operator==(const KovaSmartPointer& other) const { return m_p == other.m_p; }
    bool operator!=(const KovaSmartPointer& other) const { return m_p != other.m_p; }
    bool operator==(T* p) const { return m_p == p; }
    bool operator!=(T* p) const { return m_p != p; }
    bool operator==(std::nullptr_t) const { return m_p == nullptr; }
    bool operator!=(std::nullptr_t) const { return m_p != nullptr; }
    // Smart pointers carry no order of their own.
    bool operator<(const KovaSmartPointer&) const { return false; }

private:
    T* m_p;
};

} // namespace KovaSupport
