/*
 * Resizes and trims a buffer whose bytes sit inside the object until more than 32 are needed, then
 * in a realloc'd block. m_pHeap tells which place is in use, so reserve() copies the bytes
 * whenever it switches.
 */
#include "sink/ByteBuffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace KovaNet {
namespace detail {

void ByteBuffer::reserve(std::size_t nCapacity) {
    nCapacity = std::max(nCapacity, m_nSize);
    if (nCapacity <= kInline) {
        if (m_pHeap && nCapacity < m_nCapacity) {
            std::memcpy(m_inline, m_pHeap, m_nSize);
            std::free(m_pHeap);
            m_pHeap = nullptr;
            m_nCapacity = 0;
        }
        return;
    }
    if (m_pHeap && nCapacity == m_nCapacity) {
        return;
    }
    // On failure realloc leaves the old block alone, so the throw below loses nothing.
    char* p = static_cast<char*>(std::realloc(m_pHeap, nCapacity));
    if (!p) {
        throw std::bad_alloc();
    }
    if (!m_pHeap) {
        std::memcpy(p, m_inline, m_nSize);
    }
    m_pHeap = p;
    m_nCapacity = nCapacity;
}

void ByteBuffer::append(const char* p, std::size_t n) {
    if (n == 0) {
        return;
    }
    if (room() < n) {
        // With 30 bytes held inline, appending 5 reserves max(35, 64), that is 64.
        reserve(std::max(m_nSize + n, 2 * capacity()));
    }
    std::memcpy(end(), p, n);
    m_nSize += n;
}

void ByteBuffer::eraseFront(std::size_t n) {
    n = std::min(n, m_nSize);
    if (n < m_nSize) {
        std::memmove(data(), data() + n, m_nSize - n);
    }
    m_nSize -= n;
}

void ByteBuffer::release() {
    std::free(m_pHeap);
    m_pHeap = nullptr;
    m_nSize = 0;
    m_nCapacity = 0;
}

} // namespace detail
} // namespace KovaNet
