// The bytes of a message as the sink gathers them: read straight into, grown without filling
// (realloc, which moves a large block's pages instead of copying them), and handed on whole
// from the connection to the dispatch and the callback's connection, never copied on the way.
// A few bytes live inside the object, so a small framed message costs no allocation.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

namespace KovaNet {
namespace detail {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(ByteBuffer&& other) noexcept { take(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept {
        if (this != &other) {
            if (m_pHeap) {
                release();
            }
            take(other);
        }
        return *this;
    }
    ~ByteBuffer() {
        if (m_pHeap) {
            release();
        }
    }
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    char* data() { return m_pHeap ? m_pHeap : m_inline; }
    const char* data() const { return m_pHeap ? m_pHeap : m_inline; }
    std::size_t size() const { return m_nSize; }
    bool empty() const { return m_nSize == 0; }
    // What the buffer takes in memory; the bytes inside the object count as nothing.
    std::size_t capacity() const { return m_pHeap ? m_nCapacity : kInline; }
    std::size_t heapCapacity() const { return m_pHeap ? m_nCapacity : 0; }
    std::size_t room() const { return capacity() - m_nSize; }
    char* end() { return data() + m_nSize; }

    // Room for nCapacity bytes in all (exactly, never less than the size); throws
    // std::bad_alloc when memory runs out, the bytes kept.
    void reserve(std::size_t nCapacity);
    // Bytes written at end() by the caller.
    void grew(std::size_t n) { m_nSize += n; }
    // Appends, growing to twice the capacity at least when there is no room.
    void append(const char* p, std::size_t n);
    void assign(const char* p, std::size_t n) {
        m_nSize = 0;
        append(p, n);
    }
    // Drops the first n bytes.
    void eraseFront(std::size_t n);
    // Keeps the first n bytes (n at most the size).
    void truncate(std::size_t n) { m_nSize = n < m_nSize ? n : m_nSize; }
    void swap(ByteBuffer& other) noexcept {
        ByteBuffer t(std::move(other));
        other = std::move(*this);
        *this = std::move(t);
    }
    void clear() { m_nSize = 0; }
    // Frees the memory.
    void release();

private:
    static constexpr std::size_t kInline = 32;

    void take(ByteBuffer& other) noexcept {
        m_pHeap = other.m_pHeap;
        m_nSize = other.m_nSize;
        m_nCapacity = other.m_nCapacity;
        if (!m_pHeap) {
            // All of it: a copy of known size is a few moves, not a call.
            std::memcpy(m_inline, other.m_inline, kInline);
        }
        other.m_pHeap = nullptr;
        other.m_nSize = 0;
        other.m_nCapacity = 0;
    }

    char* m_pHeap = nullptr;
    std::size_t m_nSize = 0;
    std::size_t m_nCapacity = 0; // of m_pHeap
    char m_inline[kInline] = {};
};

} // namespace detail
} // namespace KovaNet
