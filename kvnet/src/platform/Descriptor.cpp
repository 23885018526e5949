#include "platform/Descriptor.hpp"

#include <cerrno>
#include <unistd.h>

namespace KovaNet {
namespace detail {

void closeDescriptor(int nFd) noexcept {
    if (nFd < 0) {
        return;
    }
    int nSaved = errno;
    // Not repeated on EINTR: on Linux the descriptor is gone even then, and a second close
    // could hit a number another thread has just been given.
    ::close(nFd);
    errno = nSaved;
}

void closeUnsaved(int nFd) noexcept {
    ::close(nFd);
}

} // namespace detail
} // namespace KovaNet
