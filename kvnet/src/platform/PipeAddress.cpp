/*
 * Turns a pipe name into the path of its socket file, and that path into a socket address. The
 * path is the pipe directory with the name appended, so makePipeAddress refuses names that could
 * lead elsewhere and paths that would not fit. The caller's address and length are written on
 * success alone.
 */
#include "platform/PipeAddress.hpp"

#include "KovaLogging.hpp"
#include "platform/PipeDirectory.hpp"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sys/socket.h>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;
using KovaSupport::KovaString;

namespace {

// True when a path component of sPipeName is "..".
bool leavesDirectory(const KovaString& sPipeName) {
    std::size_t nStart = 0;
    for (;;) {
        std::size_t nEnd = sPipeName.find('/', nStart);
        std::size_t nLen = (nEnd == KovaString::npos ? sPipeName.size() : nEnd) - nStart;
        // A component counts when it is exactly two dots: "a..b" and "..." pass, "x/../y" is
        // caught at its second component.
        if (nLen == 2 && sPipeName.compare(nStart, 2, "..") == 0) {
            return true;
        }
        if (nEnd == KovaString::npos) {
            return false;
        }
        nStart = nEnd + 1;
    }
}

} // namespace

KovaString fullPipeName(const KovaString& sPipeName) {
    KovaString sFullPipeName = pipeDirectory() + sPipeName;
    KOVA_LOG(9) << "KovaPipeServer::getFullPipeName () : sFullPipeName is : " << sFullPipeName
                << endrecord;
    return sFullPipeName;
}

int makePipeAddress(const KovaString& sPipeName, sockaddr_un& address,
                    unsigned int& nAddressLength) {
    KovaString sPath = fullPipeName(sPipeName);
    // A zero byte would silently cut the path short and name another socket file.
    if (sPipeName.find('\0') != KovaString::npos || leavesDirectory(sPipeName)) {
        return EINVAL;
    }
    // Equality is refused too, so that at least one byte of the zeroed array remains as
    // terminator.
    if (sPath.size() >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, sPath.data(), sPath.size());
    nAddressLength = static_cast<unsigned int>(offsetof(sockaddr_un, sun_path) + sPath.size());
    return 0;
}

} // namespace detail
} // namespace KovaNet
