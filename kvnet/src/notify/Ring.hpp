// A queue, oldest first, in a ring whose room stays between uses: taking an item in and letting
// it go allocates nothing once the ring has grown to what is held at once. An item lives in its
// slot only while it is in the ring, so a slot holds nothing (no buffer, no owner) before or
// after.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace KovaNet {
namespace detail {

template <typename T>
class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() { clear(); }

    bool empty() const { return m_nSize == 0; }
    size_t size() const { return m_nSize; }
    T& operator[](size_t n) { return *slot(m_nHead + n); }
    const T& operator[](size_t n) const { return *slot(m_nHead + n); }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[m_nSize - 1]; }
    const T& back() const { return (*this)[m_nSize - 1]; }

    void push_back(T&& item) {
        if (m_nSize == m_nCapacity) {
            grow();
        }
        new (m_pSlots[(m_nHead + m_nSize) & (m_nCapacity - 1)].bytes) T(std::move(item));
        ++m_nSize;
    }
    void pop_front() {
        slot(m_nHead)->~T();
        m_nHead = (m_nHead + 1) & (m_nCapacity - 1);
        --m_nSize;
    }
    void dropFront(size_t nCount) {
        nCount = std::min(nCount, m_nSize);
        for (size_t i = 0; i < nCount; ++i) {
            pop_front();
        }
    }
    void clear() { dropFront(m_nSize); }
    // Removes the item at n; those after it move up one (for the rare removal from within).
    void erase(size_t n) {
        for (size_t i = n; i + 1 < m_nSize; ++i) {
            (*this)[i] = std::move((*this)[i + 1]);
        }
        slot(m_nHead + m_nSize - 1)->~T();
        --m_nSize;
    }
    // Moves every item out, oldest first, and leaves the ring empty.
    void takeAll(std::vector<T>& out) {
        out.reserve(out.size() + m_nSize);
        for (size_t i = 0; i < m_nSize; ++i) {
            out.push_back(std::move((*this)[i]));
        }
        clear();
    }

    template <typename RingType, typename Value>
    class Iterator {
    public:
        Iterator(RingType* pRing, size_t n) : m_pRing(pRing), m_n(n) {}
        Value& operator*() const { return (*m_pRing)[m_n]; }
        Value* operator->() const { return &(*m_pRing)[m_n]; }
        Iterator& operator++() {
            ++m_n;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return m_n != other.m_n; }

    private:
        RingType* m_pRing;
        size_t m_n;
    };
    Iterator<Ring, T> begin() { return {this, 0}; }
    Iterator<Ring, T> end() { return {this, m_nSize}; }
    Iterator<const Ring, const T> begin() const { return {this, 0}; }
    Iterator<const Ring, const T> end() const { return {this, m_nSize}; }

private:
    struct Slot {
        alignas(T) unsigned char bytes[sizeof(T)];
    };
    T* slot(size_t n) const {
        return std::launder(reinterpret_cast<T*>(m_pSlots[n & (m_nCapacity - 1)].bytes));
    }
    void grow() {
        size_t nCapacity = m_nCapacity == 0 ? 16 : m_nCapacity * 2;
        std::unique_ptr<Slot[]> pSlots(new Slot[nCapacity]);
        for (size_t i = 0; i < m_nSize; ++i) {
            T* pFrom = slot(m_nHead + i);
            new (pSlots[i].bytes) T(std::move(*pFrom));
            pFrom->~T();
        }
        m_pSlots = std::move(pSlots);
        m_nCapacity = nCapacity;
        m_nHead = 0;
    }

    std::unique_ptr<Slot[]> m_pSlots;
    size_t m_nCapacity = 0; // a power of two
    size_t m_nHead = 0;
    size_t m_nSize = 0;
};

} // namespace detail
} // namespace KovaNet
