#include "platform/Descriptor.hpp"

#include <cerrno>
#include <unistd.h>

namespace KovaNet {
namespace detail {

void closeUnsaved(int nFd) noexcept {
    // Not repeated on EINTR: on Linux the descriptor is gone even then, and a second close
    // could hit a number another thread has just been given.
    ::close(nFd);
}

void closeDescriptor(int nFd) noexcept {
    if (nFd < 0) {
        return;
    }
    int nSaved = errno;
    closeUnsaved(nFd);
    errno = nSaved;
}

} // namespace detail
} // namespace KovaNet
