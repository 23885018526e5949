#include "platform/PipeNameClaim.hpp"

#include "platform/Descriptor.hpp"
#include "platform/SinkRecord.hpp"
#include "platform/Socket.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

namespace {

// Read and write for the owner and the group, as the socket files: the group's other services
// must be able to open the lock file to claim, or test, the name.
constexpr mode_t kLockMode = 0660;
// Attempts at a lock file that its owner removes or replaces meanwhile.
constexpr int kMaxAttempts = 16;

const char kLockPrefix[] = ".kvnet-lock-";

bool sameFile(const struct ::stat& a, const struct ::stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool failWith(PipeProblem& problem, int nCode, const KovaString& sWhat, const KovaString& sAdvice) {
    problem.nCode = nCode;
    problem.sWhat = sWhat;
    problem.sAdvice = sAdvice;
    return false;
}

using Probe = PipeLiveness;

// Whether the socket at hDirectory/pszName accepts a connection. The socket is reached through
// a descriptor of the file itself, so that a name swapped meanwhile cannot send the probe
// elsewhere; a system without /proc falls back to the path. Anything but a refusal counts as
// live: a socket that cannot be told dead is never taken over.
Probe probe(int hDirectory, const char* pszName, const KovaString& sPath, pid_t& nOwner) {
    nOwner = -1;
    Descriptor file(::openat(hDirectory, pszName, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        return errno == ENOENT ? Probe::Gone : Probe::Live;
    }
    struct ::stat st;
    if (::fstat(file.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return Probe::Stale; // not a socket: the server's own checks refuse or replace it
    }
    auto attempt = [&nOwner](const std::string& sTarget, int& nError) {
        struct sockaddr_un address;
        if (sTarget.size() >= sizeof address.sun_path) {
            nError = ENAMETOOLONG;
            return false;
        }
        std::memset(&address, 0, sizeof address);
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, sTarget.data(), sTarget.size());
        Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket.valid()) {
            nError = errno;
            return false;
        }
        int nRc;
        do {
            nRc = ::connect(
                socket.get(), reinterpret_cast<struct sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sTarget.size()));
        } while (nRc != 0 && errno == EINTR);
        nError = nRc == 0 ? 0 : errno;
        ucred credentials;
        if (nRc == 0 && peerCredentials(socket.get(), credentials) == 0 && credentials.pid > 0) {
            nOwner = credentials.pid;
        }
        return true; // closed at once, without a byte
    };
    int nError = 0;
    bool bTried = attempt("/proc/self/fd/" + std::to_string(file.get()), nError);
    if (!bTried || nError == ENOENT || nError == ENOTDIR) {
        bTried = attempt(sPath, nError);
    }
    if (!bTried) {
        return Probe::Live;
    }
    if (nError == ECONNREFUSED) {
        return Probe::Stale;
    }
    if (nError == ENOENT) {
        return Probe::Gone;
    }
    return Probe::Live; // accepted, a full backlog (EAGAIN), or no access to tell
}

KovaString ownerText(pid_t nOwner) {
    return nOwner > 0 ? " (process " + std::to_string(nOwner) + ")" : KovaString();
}

} // namespace

PipeLiveness probePipe(const KovaString& sPath, pid_t& nOwner) {
    std::size_t nSlash = sPath.rfind('/');
    if (nSlash == KovaString::npos) {
        // A name without a directory is in the current one, as for any system call.
        return probe(AT_FDCWD, sPath.c_str(), sPath, nOwner);
    }
    KovaString sDirectory = nSlash == 0 ? KovaString("/") : sPath.substr(0, nSlash);
    Descriptor directory(::open(sDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        int nError = errno;
        nOwner = -1;
        return nError == ENOENT ? PipeLiveness::Gone : PipeLiveness::Live;
    }
    return probe(directory.get(), sPath.c_str() + nSlash + 1, sPath, nOwner);
}

pid_t recordedOwner(const KovaString& sPath) {
    std::size_t nSlash = sPath.rfind('/');
    if (nSlash == KovaString::npos) {
        return -1;
    }
    KovaString sRecord = sPath.substr(0, nSlash + 1) + kSinkRecordPrefix + sPath.substr(nSlash + 1);
    Descriptor file(::open(sRecord.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        return -1;
    }
    char sz[1024];
    ssize_t n;
    do {
        n = ::read(file.get(), sz, sizeof sz - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return -1;
    }
    sz[n] = '\0';
    const char* p = std::strstr(sz, "\npid=");
    if (!p) {
        return -1;
    }
    long nPid = std::strtol(p + 5, nullptr, 10);
    return nPid > 0 ? static_cast<pid_t>(nPid) : -1;
}

PipeNameClaim::~PipeNameClaim() {
    release();
}

PipeNameClaim::PipeNameClaim(PipeNameClaim&& other) noexcept
    : m_hDirectory(other.m_hDirectory), m_hLock(other.m_hLock),
      m_sLockName(std::move(other.m_sLockName)), m_nOwner(other.m_nOwner) {
    other.m_hDirectory = other.m_hLock = -1;
}

PipeNameClaim& PipeNameClaim::operator=(PipeNameClaim&& other) noexcept {
    if (this != &other) {
        release();
        m_hDirectory = other.m_hDirectory;
        m_hLock = other.m_hLock;
        m_sLockName = std::move(other.m_sLockName);
        m_nOwner = other.m_nOwner;
        other.m_hDirectory = other.m_hLock = -1;
    }
    return *this;
}

PipeNameClaim::Outcome PipeNameClaim::claim(const KovaString& sPath, PipeProblem& problem) {
    release();
    std::size_t nSlash = sPath.rfind('/');
    KovaString sDirectory = nSlash == 0 ? KovaString("/") : sPath.substr(0, nSlash);
    KovaString sName = sPath.substr(nSlash + 1);
    if (nSlash == KovaString::npos || sName.empty() || sName == "." || sName == "..") {
        failWith(problem, EADDRINUSE, "the path names a directory, not a socket file",
                 "give the pipe a name");
        return Outcome::Failed;
    }
    struct ::stat st;
    Descriptor directory(openCheckedDirectory(sDirectory, st, problem));
    if (!directory.valid()) {
        return Outcome::Failed;
    }
    KovaString sLockName = kLockPrefix + sName;
    const char* pszLock = sLockName.c_str();

    Descriptor lock;
    for (int i = 0; i < kMaxAttempts && !lock.valid(); ++i) {
        // An existing lock file is opened without O_CREAT, which a sticky directory would
        // refuse for another user's file.
        Descriptor candidate(
            ::openat(directory.get(), pszLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        bool bCreated = false;
        if (!candidate.valid() && errno == ENOENT) {
            candidate.reset(::openat(
                directory.get(), pszLock,
                O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
            if (!candidate.valid() && errno == EEXIST) {
                continue; // made by another claimant meanwhile
            }
            bCreated = candidate.valid();
        }
        if (!candidate.valid()) {
            int nError = errno;
            if (nError == EACCES || nError == EPERM || nError == ELOOP) {
                // Another user's lock file, or a link someone put there: not ours to use.
                failWith(problem, EADDRINUSE,
                         "the lock file " + sDirectory + "/" + sLockName + " cannot be used (" +
                             std::strerror(nError) + ")",
                         "use another pipe name");
                return Outcome::Taken;
            }
            failWith(problem, nError,
                     "cannot open the lock file " + sDirectory + "/" + sLockName + ": " +
                         std::strerror(nError),
                     "give the running user write access to the directory, or set "
                     "KVNET_PIPE_DIR to a directory it may write");
            return Outcome::Failed;
        }
        struct ::stat held;
        if (::fstat(candidate.get(), &held) != 0 || !S_ISREG(held.st_mode)) {
            failWith(problem, EADDRINUSE,
                     sDirectory + "/" + sLockName + " is not a regular file, which is left alone",
                     "remove it, or use another pipe name");
            return Outcome::Taken;
        }
        if (bCreated) {
            ::fchmod(candidate.get(), kLockMode); // whatever the umask
        }
        if (::flock(candidate.get(), LOCK_EX | LOCK_NB) != 0) {
            int nError = errno;
            if (nError == EWOULDBLOCK) {
                failWith(problem, EADDRINUSE,
                         "the name is claimed by another server" + ownerText(recordedOwner(sPath)),
                         "use another pipe name");
                return Outcome::Taken;
            }
            failWith(problem, nError,
                     KovaString("cannot lock the lock file: ") + std::strerror(nError),
                     "use a file system with file locks for the pipe directory");
            return Outcome::Failed;
        }
        // A lock on a file that its owner has just removed (it removes it while holding it)
        // claims nothing: the name must still be this file.
        struct ::stat named;
        if (::fstatat(directory.get(), pszLock, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(named, held)) {
            lock = std::move(candidate);
        }
    }
    if (!lock.valid()) {
        failWith(problem, EADDRINUSE, "the lock file keeps changing", "use another pipe name");
        return Outcome::Taken;
    }
    m_hDirectory = directory.release();
    m_hLock = lock.release();
    m_sLockName = sLockName;
    m_nOwner = ::getpid();

    pid_t nOwner = -1;
    if (probe(m_hDirectory, sName.c_str(), sPath, nOwner) == Probe::Live) {
        release();
        failWith(problem, EADDRINUSE,
                 "a live socket is at the path (a server that accepts connections there" +
                     KovaString(nOwner > 0 ? ", process " + std::to_string(nOwner) : "") + ")",
                 "use another pipe name");
        return Outcome::Taken;
    }
    return Outcome::Claimed;
}

void PipeNameClaim::release() {
    if (m_hLock >= 0) {
        // Removed while still locked, and only while the name is still this file, so a
        // claimant that opened it meanwhile finds the name changed and tries again.
        struct ::stat held;
        struct ::stat named;
        if (m_nOwner == ::getpid() && ::fstat(m_hLock, &held) == 0 &&
            ::fstatat(m_hDirectory, m_sLockName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(held, named)) {
            ::unlinkat(m_hDirectory, m_sLockName.c_str(), 0);
        }
        closeDescriptor(m_hLock);
        m_hLock = -1;
    }
    if (m_hDirectory >= 0) {
        closeDescriptor(m_hDirectory);
        m_hDirectory = -1;
    }
    m_sLockName.clear();
}

} // namespace detail
} // namespace KovaNet
