/*
 * Finds the directory for pipe sockets, checks every directory on the way to it, and puts a
 * server's socket file there under its final name. A PipeSocketFile binds inside a private
 * subdirectory first, so mode and owner can be set before clients see the file, and then moves it
 * into place. The calls go bind, setMode and setOwner as needed, publish, and later remove, which
 * does nothing unless publish succeeded. Between bind and publish the object holds descriptors of
 * both directories; afterwards it keeps the identities of the directory and the file, by which
 * remove recognises its own socket. Failures are described in a PipeProblem, which
 * pipeSetUpFailure turns into an exception.
 */
#include "platform/PipeDirectory.hpp"

#include "KovaLogging.hpp"
#include "platform/Descriptor.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace KovaNet {
namespace detail {

using KovaSupport::endrecord;

namespace {

// The trailing slash is needed: pipeDirectory returns this text as it is, and callers append the
// pipe name directly.
const char kDefaultPipeDirectory[] = "/opt/kova/quillbox/var/lib/tarvelline/shrsvc/";
const char kSetUp[] = "create it owned by root or the running user, writable by neither others "
                      "nor a group the running user is not in (or with the sticky bit), or set "
                      "KVNET_PIPE_DIR to such a directory";
// Symbolic links on the way to the directory; as the kernel's own limit.
constexpr int kMaxLinks = 40;
// Attempts at a fresh private name, and at putting the socket in place while the final name
// changes under us.
constexpr int kMaxAttempts = 16;

// Set by the first report of a relative KVNET_PIPE_DIR, so that repeated lookups do not fill the
// log.
std::atomic<bool> g_bRelativeReported{false};

// The mask drops the file type and keeps the sticky bit: a directory's st_mode of 041777 gives
// "1777".
KovaString octal(mode_t nMode) {
    char sz[16];
    std::snprintf(sz, sizeof sz, "%04o", static_cast<unsigned>(nMode & 07777));
    return sz;
}

// Gives "root (0)" for a user with a passwd entry and the bare number when the lookup fails or
// finds nobody, so a message can be built in either case.
KovaString userName(uid_t nUid) {
    KovaString s = std::to_string(nUid);
    long nHint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 when it knows no limit; 1024 bytes serve then.
    std::vector<char> buffer(nHint > 0 ? static_cast<std::size_t>(nHint) : 1024);
    struct passwd entry;
    struct passwd* pFound = nullptr;
    if (::getpwuid_r(nUid, &entry, buffer.data(), buffer.size(), &pFound) == 0 && pFound) {
        s = KovaString(pFound->pw_name) + " (" + s + ")";
    }
    return s;
}

// The effective user counts, not the real one, because file access and the ownership of new files
// go by it.
bool trustedOwner(uid_t nUid) {
    return nUid == 0 || nUid == ::geteuid();
}

bool inGroup(gid_t nGid) {
    // Asked separately because getgroups need not list the effective group.
    if (nGid == ::getegid()) {
        return true;
    }
    // The first call, with size 0, returns just the number of groups, which sizes the vector for
    // the second. Should the second fail, n is -1, the loop does not run and the answer is no.
    int n = ::getgroups(0, nullptr);
    if (n <= 0) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i) {
        if (groups[static_cast<std::size_t>(i)] == nGid) {
            return true;
        }
    }
    return false;
}

// Fills in the problem and returns false, so that a check can end with "return fail(...)".
// pipeSetUpFailure joins sWhat and sAdvice into sentences, so both are written without a final
// full stop.
bool fail(PipeProblem& problem, int nCode, const KovaString& sWhat, const KovaString& sAdvice) {
    problem.nCode = nCode;
    problem.sWhat = sWhat;
    problem.sAdvice = sAdvice;
    return false;
}

// Whether a directory on the way may hold, or lead to, socket files: others who may replace
// entries in it could put their own socket, or a link, where ours should be. The group is
// trusted when the running user belongs to it: it is the group the administrator made for the
// services that share the directory.
bool checkDirectory(const struct ::stat& st, const KovaString& sPath, PipeProblem& problem) {
    if (!S_ISDIR(st.st_mode)) {
        return fail(problem, ENOTDIR, sPath + " is not a directory",
                    "set KVNET_PIPE_DIR to a directory");
    }
    // The owner is checked before the sticky bit, since that bit does not hold back the
    // directory's owner: he may still rename or delete what others put there.
    if (!trustedOwner(st.st_uid)) {
        return fail(problem, EPERM,
                    "the directory " + sPath + " belongs to user " + userName(st.st_uid) +
                        ", neither root nor the running user " + userName(::geteuid()),
                    "make root or the running user its owner (chown), or set KVNET_PIPE_DIR to "
                    "a directory of theirs");
    }
    // With the sticky bit, users other than the directory's owner cannot rename or delete entries
    // that are not theirs, so write access for group or others no longer matters. Mode 1777 passes
    // here, while 0777 is refused below.
    if ((st.st_mode & S_ISVTX) != 0) {
        return true;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        return fail(problem, EPERM,
                    "the directory " + sPath +
                        " is writable by others and has no sticky bit "
                        "(mode " +
                        octal(st.st_mode) + ")",
                    "take the write access away from others (chmod o-w " + sPath +
                        ") or set the sticky bit (chmod +t " + sPath + ")");
    }
    // A directory of mode 0775 passes when the running user is in its group and is refused when
    // not.
    if ((st.st_mode & S_IWGRP) != 0 && !inGroup(st.st_gid)) {
        return fail(problem, EPERM,
                    "the directory " + sPath + " is writable by its group " +
                        std::to_string(st.st_gid) +
                        ", which the running user is not in, and has no sticky bit (mode " +
                        octal(st.st_mode) + ")",
                    "take the write access away from the group (chmod g-w " + sPath +
                        ") or set the sticky bit (chmod +t " + sPath + ")");
    }
    return true;
}

// Splits a path at its slashes and drops empty parts: "/a//b/" gives "a" and "b", and "/" gives
// nothing. "." and ".." are kept for openCheckedDirectory to handle.
std::deque<KovaString> components(const KovaString& sPath) {
    std::deque<KovaString> parts;
    std::size_t nStart = 0;
    while (nStart <= sPath.size()) {
        std::size_t nEnd = sPath.find('/', nStart);
        if (nEnd == KovaString::npos) {
            nEnd = sPath.size();
        }
        if (nEnd > nStart) {
            parts.emplace_back(sPath, nStart, nEnd - nStart);
        }
        nStart = nEnd + 1;
    }
    return parts;
}

// "/a/b" gives "/a"; "/a" and "/" both give "/", just as the kernel resolves ".." in the root to
// the root itself.
KovaString parentOf(const KovaString& sPath) {
    std::size_t n = sPath.rfind('/');
    return n == KovaString::npos || n == 0 ? KovaString("/") : sPath.substr(0, n);
}

// The root already ends in a slash, so adding another would give "//name".
KovaString joined(const KovaString& sDirectory, const KovaString& sName) {
    return sDirectory == "/" ? "/" + sName : sDirectory + "/" + sName;
}

// Creates a private directory (mode 0700, ours) in hDirectory; returns its descriptor or -1
// with errno set.
int makePrivateDirectory(int hDirectory, KovaString& sName) {
    for (int i = 0; i < kMaxAttempts; ++i) {
        sName = unguessableName();
        if (::mkdirat(hDirectory, sName.c_str(), 0700) != 0) {
            // A name already in use just costs one attempt; other errors would come back with the
            // next name too, so they end the loop.
            if (errno == EEXIST) {
                continue;
            }
            return -1;
        }
        // O_PATH is enough because the descriptor serves as a base for the *at calls and for
        // fstat. O_NOFOLLOW refuses a symbolic link put under the name since mkdirat.
        int fd = ::openat(hDirectory, sName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, say: the empty directory just made is ours to take back.
            int nError = errno;
            ::unlinkat(hDirectory, sName.c_str(), AT_REMOVEDIR);
            errno = nError;
            return -1;
        }
        struct ::stat st;
        // Looks at the directory that was opened, not at the name again: it must be ours and
        // closed to group and others, or the entries made in it would not be ours alone.
        if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0) {
            return fd;
        }
        // Someone else's directory by now: leave it.
        if (fd >= 0) {
            closeDescriptor(fd);
        }
        // Set after the close, which may change errno; callers read the reason from there.
        errno = EPERM;
        return -1;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

// An inode number can be used again once its file is deleted, so device and inode alone could
// mistake a newer socket for ours; the birth time tells them apart where the file system records
// one. bSocket is not compared.
bool FileIdentity::operator==(const FileIdentity& other) const {
    return nDeviceMajor == other.nDeviceMajor && nDeviceMinor == other.nDeviceMinor &&
           nInode == other.nInode && bHasBirth == other.bHasBirth &&
           (!bHasBirth ||
            (nBirthSeconds == other.nBirthSeconds && nBirthNanoseconds == other.nBirthNanoseconds));
}

namespace {

bool identifyAt(int hDirectory, const char* pszName, int nFlags, FileIdentity& identity) {
    struct ::statx sx;
    if (::statx(hDirectory, pszName, nFlags, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
        return false;
    }
    identity.nDeviceMajor = sx.stx_dev_major;
    identity.nDeviceMinor = sx.stx_dev_minor;
    identity.nInode = sx.stx_ino;
    identity.bSocket = S_ISSOCK(sx.stx_mode);
    // A file system without birth times leaves this bit out of the mask. The times are then set to
    // 0 and operator== passes over them.
    identity.bHasBirth = (sx.stx_mask & STATX_BTIME) != 0;
    identity.nBirthSeconds = identity.bHasBirth ? sx.stx_btime.tv_sec : 0;
    identity.nBirthNanoseconds = identity.bHasBirth ? sx.stx_btime.tv_nsec : 0;
    return true;
}

} // namespace

// Looks at the entry itself: a symbolic link is identified as a link, not as the file it leads to.
bool identify(int hDirectory, const char* pszName, FileIdentity& identity) {
    return identifyAt(hDirectory, pszName, AT_SYMLINK_NOFOLLOW, identity);
}

// The empty name together with AT_EMPTY_PATH makes statx describe the open file itself, whatever
// its name is now.
bool identifyOpen(int hFile, FileIdentity& identity) {
    return identifyAt(hFile, "", AT_EMPTY_PATH, identity);
}

// Moves a file without replacing an existing one; returns 0 or an errno value, EEXIST when the
// target name is taken.
int moveNoReplace(int hFrom, const char* pszFrom, int hTo, const char* pszTo) {
    if (::renameat2(hFrom, pszFrom, hTo, pszTo, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // These three codes can mean that the kernel or the file system does not know
    // RENAME_NOREPLACE. Other errors are real answers, EEXIST above all, and go to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
    // A hard link also fails with EEXIST on a taken name, so callers see the same result by either
    // way. The file has both names until the old one is unlinked.
    if (::linkat(hFrom, pszFrom, hTo, pszTo, 0) != 0) {
        return errno;
    }
    ::unlinkat(hFrom, pszFrom, 0);
    return 0;
}

// Makes a name of 23 characters: the seven of ".kvnet-" and two hex digits for each of eight
// bytes. The leading dot keeps it out of plain directory listings.
KovaString unguessableName() {
    unsigned char bytes[8] = {};
    // GRND_NONBLOCK keeps a server started early in the boot from hanging until the kernel's
    // random source is ready.
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        static std::atomic<unsigned> s_nCounter{0};
        unsigned nMix = static_cast<unsigned>(::getpid()) * 2654435761u + s_nCounter++;
        std::memcpy(bytes, &nMix, sizeof nMix);
    }
    KovaString s = ".kvnet-";
    for (unsigned char c : bytes) {
        char sz[3];
        std::snprintf(sz, sizeof sz, "%02x", c);
        s += sz;
    }
    return s;
}

namespace {

// Names what occupies the pipe's path for the message in publish. A socket gets there just in a
// sticky directory and when it is another user's, hence the wording of that case.
KovaString describeEntry(const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) {
        return "a regular file";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a directory";
    }
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISSOCK(st.st_mode)) {
        return "a socket of user " + userName(st.st_uid) + " in a directory with the sticky bit";
    }
    return "a special file";
}

} // namespace

// Reads the environment at each call, so a change of KVNET_PIPE_DIR takes effect with the next
// lookup. The result ends in a slash: "/run/x" and "/run/x/" both give "/run/x/".
KovaString pipeDirectory() {
    const char* pszDirectory = std::getenv("KVNET_PIPE_DIR");
    if (pszDirectory && pszDirectory[0] == '/') {
        KovaString s = pszDirectory;
        if (s.back() != '/') {
            s += '/';
        }
        return s;
    }
    // An unset or empty variable leads to the default without a log entry. exchange returns the
    // old value, so of several threads arriving together one writes the message.
    if (pszDirectory && pszDirectory[0] != '\0' && !g_bRelativeReported.exchange(true)) {
        KOVA_LOG(1) << "KovaPipeServer::getFullPipeName: KVNET_PIPE_DIR '" << pszDirectory
                    << "' is not an absolute path and is ignored; the pipe directory is "
                    << kDefaultPipeDirectory << endrecord;
    }
    return kDefaultPipeDirectory;
}

// Tells the same cases apart as pipeDirectory, so that an error message says where the directory
// came from. The two must be changed together.
KovaString describePipeDirectorySource() {
    const char* pszDirectory = std::getenv("KVNET_PIPE_DIR");
    if (pszDirectory && pszDirectory[0] == '/') {
        return KovaString("The pipe directory comes from KVNET_PIPE_DIR=") + pszDirectory;
    }
    if (pszDirectory && pszDirectory[0] != '\0') {
        return KovaString("KVNET_PIPE_DIR=") + pszDirectory +
               " is not an absolute path, so the default pipe directory " + kDefaultPipeDirectory +
               " is used";
    }
    return KovaString(pszDirectory ? "KVNET_PIPE_DIR is empty" : "KVNET_PIPE_DIR is not set") +
           ", so the default pipe directory " + kDefaultPipeDirectory + " is used";
}

KovaSupport::KovaException pipeSetUpFailure(const KovaString& sPath, const PipeProblem& problem) {
    return KovaSupport::KovaException(
        "KovaPipeServer::init: failed to prepare pipe. Socket file " + sPath + ": " +
            problem.sWhat + ". " + describePipeDirectorySource() + "; " + problem.sAdvice + ".",
        problem.nCode);
}

// Walks to the directory one component at a time, and checks each directory it opens before going
// on from it. Returns an O_PATH descriptor which the caller must close, with the directory's stat
// in status, or -1 with problem filled in.
int openCheckedDirectory(const KovaString& sDirectory, struct ::stat& status,
                         PipeProblem& problem) {
    Descriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0 || ::fstat(current.get(), &status) != 0) {
        fail(problem, errno, "cannot open /: " + KovaString(std::strerror(errno)), kSetUp);
        return -1;
    }
    if (!checkDirectory(status, "/", problem)) {
        return -1;
    }
    // sReached is the path of current as text. It serves the messages; the walk itself goes by
    // descriptors.
    KovaString sReached = "/";
    std::deque<KovaString> parts = components(sDirectory);
    int nLinks = 0;
    while (!parts.empty()) {
        KovaString sPart = parts.front();
        parts.pop_front();
        if (sPart == ".") {
            continue;
        }
        KovaString sNext = sPart == ".." ? parentOf(sReached) : joined(sReached, sPart);
        struct ::stat st;
        // Looks without following, so that a link is seen as one and its owner can be checked
        // before it is used.
        if (::fstatat(current.get(), sPart.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int nError = errno;
            if (nError == ENOENT) {
                fail(problem, nError, "the directory " + sNext + " does not exist", kSetUp);
            } else {
                fail(problem, nError,
                     "cannot reach the directory " + sNext + ": " + std::strerror(nError),
                     "let the running user search every directory on the way, or set "
                     "KVNET_PIPE_DIR to a directory it can reach");
            }
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            if (!trustedOwner(st.st_uid)) {
                fail(problem, EPERM,
                     sNext + " is a symbolic link of user " + userName(st.st_uid) +
                         ", neither root nor the running user",
                     "set KVNET_PIPE_DIR to the directory itself");
                return -1;
            }
            // Two bytes more than the reported length show when a link has grown since the look: a
            // result that fills the whole buffer may be cut short and is refused below. A length
            // of 20 gives a buffer of 22. Some file systems report 0, for which 255 is assumed.
            std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) +
                                     2);
            ssize_t n = ::readlinkat(current.get(), sPart.c_str(), target.data(), target.size());
            // nLinks counts over the whole walk, so a link that leads back to itself ends with
            // ELOOP at the 41st instead of looping forever.
            if (++nLinks > kMaxLinks || n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
                fail(problem, ELOOP, "cannot follow the symbolic link " + sNext, kSetUp);
                return -1;
            }
            KovaString sTarget(target.data(), static_cast<std::size_t>(n));
            std::deque<KovaString> more = components(sTarget);
            // The target's parts go before those still to come: for "/a/l/b" with l leading to
            // "c/d", the walk goes on from "/a" with "c", "d", "b". Thus directories reached
            // through a link are checked like the others.
            parts.insert(parts.begin(), more.begin(), more.end());
            // An absolute target starts again at the root, which was checked at the beginning. A
            // relative one goes on from the directory that holds the link, so current stays.
            if (sTarget[0] == '/') {
                current.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (current.get() < 0) {
                    fail(problem, errno, "cannot open /", kSetUp);
                    return -1;
                }
                sReached = "/";
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            fail(problem, ENOTDIR, sNext + " is not a directory",
                 "set KVNET_PIPE_DIR to a directory");
            return -1;
        }
        // O_NOFOLLOW makes the open fail if the name has become a symbolic link since the look
        // above.
        Descriptor next(
            ::openat(current.get(), sPart.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The checks go to the directory that was opened, whatever the name meant a moment ago.
        if (next.get() < 0 || ::fstat(next.get(), &st) != 0) {
            int nError = errno;
            fail(problem, nError,
                 "cannot open the directory " + sNext + ": " + std::strerror(nError), kSetUp);
            return -1;
        }
        if (!checkDirectory(st, sNext, problem)) {
            return -1;
        }
        // Takes the next directory's descriptor over and closes the one before it; status and
        // sReached have to move along with it.
        current.reset(next.release());
        status = st;
        sReached = sNext;
    }
    return current.release();
}

// Clears away what has not been published. A published socket file stays; deleting it takes a call
// of remove.
PipeSocketFile::~PipeSocketFile() {
    discard();
}

// Binds hSocket to a file "s" in a new private directory, where it waits for publish. sPath needs
// a slash, which full pipe names have. Returns 0 or problem.nCode.
int PipeSocketFile::bind(int hSocket, const KovaString& sPath, PipeProblem& problem) {
    // The object may have been used before: descriptors and a private directory left from then
    // must go before their members are overwritten.
    discard();
    m_bPublished = false;
    m_sPath = sPath;
    std::size_t nSlash = sPath.rfind('/');
    m_sDirectory = nSlash == 0 ? KovaString("/") : sPath.substr(0, nSlash);
    m_sName = sPath.substr(nSlash + 1);
    if (m_sName.empty() || m_sName == "." || m_sName == "..") {
        fail(problem, EADDRINUSE, "the path names a directory, not a socket file",
             "give the pipe a name");
        return problem.nCode;
    }
    struct ::stat st;
    m_hDirectory = openCheckedDirectory(m_sDirectory, st, problem);
    if (m_hDirectory < 0) {
        return problem.nCode;
    }
    // publish needs the sticky bit to decide whose socket it may replace; remove needs device and
    // inode to know the directory again, as the descriptor is closed by then.
    m_bSticky = (st.st_mode & S_ISVTX) != 0;
    m_nDirectoryDevice = st.st_dev;
    m_nDirectoryInode = st.st_ino;
    m_hPrivate = makePrivateDirectory(m_hDirectory, m_sPrivateName);
    if (m_hPrivate < 0) {
        // Saved at once, because the calls in discard may change errno.
        int nError = errno;
        discard();
        fail(problem, nError,
             "cannot create entries in the directory " + m_sDirectory + ": " +
                 std::strerror(nError),
             "give the running user write access to it (through its group, for instance), or "
             "set KVNET_PIPE_DIR to a directory it may write");
        return problem.nCode;
    }
    // Through the private directory's descriptor the address stays short whatever the path's
    // length; the direct path is used where it fits, for systems without /proc.
    KovaString sBindPath = m_sDirectory + "/" + m_sPrivateName + "/s";
    struct sockaddr_un address;
    // The private name and "/s" add 26 characters to the directory: the default one, 44 without
    // its last slash, gives 70 and fits the 108 bytes Linux has here. The path through /proc is
    // short for a directory of any length.
    if (sBindPath.size() >= sizeof address.sun_path) {
        sBindPath = "/proc/self/fd/" + std::to_string(m_hPrivate) + "/s";
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, sBindPath.data(), sBindPath.size());
    if (::bind(hSocket, reinterpret_cast<struct sockaddr*>(&address),
               static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sBindPath.size())) !=
        0) {
        int nError = errno;
        discard();
        fail(problem, nError, KovaString("bind failed: ") + std::strerror(nError), kSetUp);
        return problem.nCode;
    }
    // The bound file is the one in our private directory, where nobody else creates entries.
    if (::fstatat(m_hPrivate, "s", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
        discard();
        fail(problem, EIO, "the bound socket file is not where it was bound", kSetUp);
        return problem.nCode;
    }
    // Taken before the file gets its final name. Moving it or changing its mode and owner alters
    // neither inode nor birth time, so remove can still compare with it.
    if (!identify(m_hPrivate, "s", m_identity)) {
        int nError = errno;
        discard();
        fail(problem, nError,
             KovaString("cannot look at the bound socket file: ") + std::strerror(nError), kSetUp);
        return problem.nCode;
    }
    // A forked child inherits this object along with the process number of its parent, which lets
    // remove tell the two apart.
    m_nBinder = ::getpid();
    return 0;
}

// To be called between bind and publish: once publish has closed the private directory, m_hPrivate
// is -1 and the call returns EBADF. The same holds for setOwner.
int PipeSocketFile::setMode(mode_t nMode) {
    return ::fchmodat(m_hPrivate, "s", nMode, 0) == 0 ? 0 : errno;
}

int PipeSocketFile::setOwner(uid_t nUid, gid_t nGid) {
    return ::fchownat(m_hPrivate, "s", nUid, nGid, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Gives the socket file its final name. Whatever the result, the private directory is gone
// afterwards, so another attempt needs a new bind.
int PipeSocketFile::publish(PipeProblem& problem) {
    int nRc = EADDRINUSE;
    bool bDone = false;
    const char* pszName = m_sName.c_str();
    for (int i = 0; i < kMaxAttempts && !bDone; ++i) {
        struct ::stat st;
        if (::fstatat(m_hDirectory, pszName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                nRc = errno;
                fail(problem, nRc, KovaString("cannot look at the path: ") + std::strerror(nRc),
                     kSetUp);
                break;
            }
            // The name was free a moment ago. A file that has taken it since must not be
            // overwritten unseen, so this move refuses to replace.
            nRc = moveNoReplace(m_hPrivate, "s", m_hDirectory, pszName);
            if (nRc == EEXIST) {
                continue; // something came meanwhile: look at it
            }
            if (nRc != 0) {
                fail(problem, nRc,
                     KovaString("cannot put the socket file in place: ") + std::strerror(nRc),
                     kSetUp);
            }
            bDone = true;
            break;
        }
        // A socket is an earlier server's, stale or alive, which the newer one takes over. In
        // a sticky directory only our own: another user's entries there are theirs.
        if (!S_ISSOCK(st.st_mode) || (m_bSticky && st.st_uid != ::geteuid())) {
            nRc = EADDRINUSE;
            fail(problem, nRc,
                 "the path is taken by " + describeEntry(st) + ", which is left alone",
                 "remove it if it is stale, or use another pipe name");
            bDone = true;
            break;
        }
        // Only those the directory checks trust can swap the entry between the look and here.
        nRc = ::renameat(m_hPrivate, "s", m_hDirectory, pszName) == 0 ? 0 : errno;
        if (nRc != 0) {
            fail(problem, nRc,
                 KovaString("cannot replace the earlier socket file: ") + std::strerror(nRc),
                 kSetUp);
        }
        bDone = true;
    }
    if (!bDone) {
        nRc = EADDRINUSE;
        fail(problem, nRc, "the path keeps changing under the server", kSetUp);
    }
    // Set before discard, which leaves it alone: remove relies on it to know that there is a file
    // to take away.
    m_bPublished = nRc == 0;
    discard();
    return nRc;
}

// Removes the file first, since a directory must be empty to be deleted. After a successful
// publish "s" has moved away and its unlink simply finds nothing. Descriptors become -1 and the
// name empty, so calling this again does nothing.
void PipeSocketFile::discard() {
    if (m_hPrivate >= 0) {
        ::unlinkat(m_hPrivate, "s", 0);
        closeDescriptor(m_hPrivate);
        m_hPrivate = -1;
    }
    if (m_hDirectory >= 0) {
        if (!m_sPrivateName.empty()) {
            ::unlinkat(m_hDirectory, m_sPrivateName.c_str(), AT_REMOVEDIR);
        }
        closeDescriptor(m_hDirectory);
        m_hDirectory = -1;
    }
    m_sPrivateName.clear();
}

// The name is first taken away into a private directory and only then looked at: an unlink
// after a look could remove a newer server's socket that took the name in between. Should the
// name have been taken over meanwhile, what was taken away goes straight back.
void PipeSocketFile::remove() {
    if (!m_bPublished) {
        return;
    }
    // Cleared before anything else, so a second call returns at once, even when this one leaves
    // the file in place.
    m_bPublished = false;
    if (m_nBinder != ::getpid()) {
        // A forked child's copy of the server: the file is the parent's, which still listens.
        KOVA_LOG(9) << "KovaPipeServer::close: " << m_sPath << " was bound by process " << m_nBinder
                    << ", left in place" << endrecord;
        return;
    }
    // Opened again by its path, which may lead to another directory by now; the comparison with
    // the device and inode noted in bind finds that out.
    Descriptor directory(::open(m_sDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct ::stat st;
    if (directory.get() < 0 || ::fstat(directory.get(), &st) != 0 ||
        st.st_dev != m_nDirectoryDevice || st.st_ino != m_nDirectoryInode) {
        return;
    }
    const char* pszName = m_sName.c_str();
    FileIdentity found;
    // This first look leaves a newer server's socket untouched in the usual case of a takeover.
    // The look after the move covers a takeover in between.
    if (!identify(directory.get(), pszName, found) || !(found == m_identity)) {
        KOVA_LOG(9) << "KovaPipeServer::close: " << m_sPath
                    << " is no longer this server's socket file, left in place" << endrecord;
        return;
    }
    KovaString sPrivate;
    Descriptor privateDirectory(makePrivateDirectory(directory.get(), sPrivate));
    if (privateDirectory.get() < 0) {
        // The directory takes no new entries: the file has to stay.
        KOVA_LOG(1) << "KovaPipeServer::close: cannot remove " << m_sPath << ": "
                    << std::strerror(errno) << endrecord;
        return;
    }
    bool bKeepPrivate = false;
    // When the move fails, the name is most likely gone already; the empty private directory is
    // then all there is to clear away.
    if (::renameat(directory.get(), pszName, privateDirectory.get(), "s") == 0) {
        // A different identity here means that the name was taken over between the first look and
        // the move. The file goes back without replacing, as a third server may have taken the
        // name in turn.
        if (identify(privateDirectory.get(), "s", found) && !(found == m_identity)) {
            int nRc = moveNoReplace(privateDirectory.get(), "s", directory.get(), pszName);
            // A still newer file holds the name now, so what was taken away is out of use.
            if (nRc == EEXIST && found.bSocket) {
                ::unlinkat(privateDirectory.get(), "s", 0);
            } else if (nRc != 0) {
                bKeepPrivate = true;
                KOVA_LOG(1) << "KovaPipeServer::close: cannot give " << m_sPath
                            << " back to the server that took it over, it is left in "
                            << m_sDirectory << "/" << sPrivate << endrecord;
            }
        } else {
            ::unlinkat(privateDirectory.get(), "s", 0);
        }
    }
    // Skipped when another server's file had to stay in there, so that the path given in the log
    // still leads to it.
    if (!bKeepPrivate) {
        ::unlinkat(directory.get(), sPrivate.c_str(), AT_REMOVEDIR);
    }
}

} // namespace detail
} // namespace KovaNet
