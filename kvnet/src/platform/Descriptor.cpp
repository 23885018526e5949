#include "platform/Descriptor.hpp"

#include <cerrno>
#include <unistd.h>

namespace KovaNet {
namespace detail {

void Descriptor::reset(int nFd) noexcept {
    if (m_nFd >= 0 && m_nFd != nFd) {
        int nSaved = errno;
        // Not repeated on EINTR: on Linux the descriptor is gone even then, and a second
        // close could hit a number another thread has just been given.
        ::close(m_nFd);
        errno = nSaved;
    }
    m_nFd = nFd;
}

} // namespace detail
} // namespace KovaNet
