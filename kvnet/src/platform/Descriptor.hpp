// One owner per descriptor: closes it once, when the owner ends or is given another.
#pragma once

#include <unistd.h> // kept for the units that took the system declarations from here

namespace KovaNet {
namespace detail {

// Closes a descriptor held as a plain int (a public class's cell, a file record); errno is kept.
// Prefer a Descriptor: this is for holders whose layout is fixed.
void closeDescriptor(int nFd) noexcept;
// The same without keeping errno, for a path that reports nothing after it.
void closeUnsaved(int nFd) noexcept;

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int nFd) : m_nFd(nFd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : m_nFd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return m_nFd; }
    bool valid() const { return m_nFd >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int nFd = m_nFd;
        m_nFd = -1;
        return nFd;
    }
    // Closes the descriptor held (if any) and takes nFd; errno is left as it was, so a failure
    // being reported survives the clean-up.
    void reset(int nFd = -1) noexcept {
        // Inline: most resets (a moved-from or empty owner) have nothing to close.
        if (m_nFd >= 0 && m_nFd != nFd) {
            closeDescriptor(m_nFd);
        }
        m_nFd = nFd;
    }

    // Closes the descriptor held (if any) where errno has nothing to keep: a path that has
    // reported nothing and reports nothing after it. Not repeated on EINTR, as the others.
    void closeNow() noexcept {
        if (m_nFd >= 0) {
            closeUnsaved(m_nFd);
            m_nFd = -1;
        }
    }

private:
    int m_nFd = -1;
};

} // namespace detail
} // namespace KovaNet
