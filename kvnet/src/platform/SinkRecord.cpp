/*
 * Publishes a small file describing a sink, reads such files back and deletes them by file
 * identity, not by name alone. A write fills a fresh temporary file, takes its identity and
 * renames it into place; the object keeps identity, open directory and writer's pid for the later
 * removal. readSinkRecord returns content and identity together, so that removeSinkRecordIf can be
 * given the identity of exactly the file that was judged.
 */
#include "platform/SinkRecord.hpp"

#include "platform/Descriptor.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KovaNet {
namespace detail {

namespace {

// Attempts at a fresh temporary name.
constexpr int kMaxNameAttempts = 16;

} // namespace

const char kSinkRecordPrefix[] = ".kvnet-sink-";

SinkRecordFile::~SinkRecordFile() {
    remove();
}

int SinkRecordFile::write(const KovaString& sDirectory, const KovaString& sName,
                          const KovaString& sContent, PipeProblem& problem) {
    // An earlier record goes first, so one object holds at most one record and one directory
    // descriptor; a write that fails later leaves it with none.
    remove();
    struct ::stat st;
    Descriptor directory(openCheckedDirectory(sDirectory, st, problem));
    if (!directory.valid()) {
        return problem.nCode;
    }
    // The directory may be the O_PATH descriptor above: files are made through it all the same.
    KovaString sTemporary;
    Descriptor file;
    for (int i = 0; i < kMaxNameAttempts && !file.valid(); ++i) {
        sTemporary = unguessableName() + ".tmp";
        file.reset(::openat(directory.get(), sTemporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0660));
        if (!file.valid() && errno != EEXIST) {
            break;
        }
    }
    if (!file.valid()) {
        int nError = errno;
        problem = {nError, "cannot write the sink's record in " + sDirectory, ""};
        return nError;
    }
    ::fchmod(file.get(), 0660); // whatever the umask
    std::size_t nDone = 0;
    while (nDone < sContent.size()) {
        ssize_t n = ::write(file.get(), sContent.data() + nDone, sContent.size() - nDone);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 becomes EIO, since retrying it could loop forever. errno is saved before
        // unlinkat, which may overwrite it.
        if (n <= 0) {
            int nError = n < 0 ? errno : EIO;
            ::unlinkat(directory.get(), sTemporary.c_str(), 0);
            problem = {nError, "cannot write the sink's record", ""};
            return nError;
        }
        nDone += static_cast<std::size_t>(n);
    }
    // Taken before the rename: afterwards another sink may already have put its own file at sName,
    // and remove() would then delete that one as ours.
    FileIdentity identity;
    if (!identify(directory.get(), sTemporary.c_str(), identity) ||
        ::renameat(directory.get(), sTemporary.c_str(), directory.get(), sName.c_str()) != 0) {
        int nError = errno;
        ::unlinkat(directory.get(), sTemporary.c_str(), 0);
        problem = {nError, "cannot put the sink's record in place", ""};
        return nError;
    }
    // Set only once the rename has succeeded, so a descriptor of 0 or more means a record is held.
    // Keeping it open lets remove() reach the same directory even if its path changes.
    m_hDirectory = directory.release();
    m_sName = sName;
    m_identity = identity;
    m_nWriter = ::getpid();
    return 0;
}

void SinkRecordFile::remove() {
    if (m_hDirectory < 0) {
        return;
    }
    FileIdentity named;
    // A forked child inherits a copy of this object; its pid differs, so it only closes its
    // descriptor and leaves the file alone.
    if (m_nWriter == ::getpid() && identify(m_hDirectory, m_sName.c_str(), named) &&
        named == m_identity) {
        ::unlinkat(m_hDirectory, m_sName.c_str(), 0);
    }
    closeDescriptor(m_hDirectory);
    m_hDirectory = -1;
    m_sName.clear();
}

namespace {

// The directory of sPath as a descriptor, and the name in it; -1 with errno set.
int openParent(const KovaString& sPath, KovaString& sName) {
    // "/run/a" gives "/run" and "a"; "/a" needs its own case, as the text before its slash is
    // empty; "a" is looked up in the working directory.
    std::size_t nSlash = sPath.rfind('/');
    if (nSlash == KovaString::npos) {
        sName = sPath;
        return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    sName = sPath.substr(nSlash + 1);
    KovaString sDirectory = nSlash == 0 ? KovaString("/") : sPath.substr(0, nSlash);
    return ::open(sDirectory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

bool readSinkRecord(const KovaString& sPath, KovaString& sContent, FileIdentity& identity) {
    constexpr std::size_t kMaxRecord = 64 * 1024;
    sContent.clear();
    // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps the open from
    // hanging on a FIFO without a writer.
    Descriptor file(::open(sPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid() || !identifyOpen(file.get(), identity)) {
        return false;
    }
    char buffer[4096];
    while (sContent.size() < kMaxRecord) {
        ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            break;
        }
        sContent.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

int removeSinkRecordIf(const KovaString& sPath, const FileIdentity& judged) {
    KovaString sName;
    Descriptor directory(openParent(sPath, sName));
    if (!directory.valid()) {
        return errno;
    }
    KovaString sAside;
    int nError = EEXIST;
    for (int i = 0; i < kMaxNameAttempts && nError == EEXIST; ++i) {
        sAside = unguessableName() + ".tmp";
        nError = moveNoReplace(directory.get(), sName.c_str(), directory.get(), sAside.c_str());
    }
    if (nError != 0) {
        return nError;
    }
    // Compared only after the move: under sName a new sink could replace the file between the
    // comparison and the unlink.
    FileIdentity moved;
    if (identify(directory.get(), sAside.c_str(), moved) && moved == judged) {
        return ::unlinkat(directory.get(), sAside.c_str(), 0) == 0 ? 0 : errno;
    }
    // Another sink's record: back under its name, unless a newer one has that name by now.
    if (moveNoReplace(directory.get(), sAside.c_str(), directory.get(), sName.c_str()) == EEXIST) {
        ::unlinkat(directory.get(), sAside.c_str(), 0);
    }
    return ESTALE;
}

bool processStartTime(pid_t nPid, unsigned long long& nTicks) {
    char szPath[64];
    std::snprintf(szPath, sizeof szPath, "/proc/%ld/stat", static_cast<long>(nPid));
    Descriptor file(::open(szPath, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        return false;
    }
    char szStat[1024];
    ssize_t n;
    do {
        n = ::read(file.get(), szStat, sizeof szStat - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        return false;
    }
    szStat[n] = '\0';
    // The command name, in parentheses, may hold anything: the fields follow its last ')'.
    const char* p = std::strrchr(szStat, ')');
    if (!p) {
        return false;
    }
    // State is field 3; the start time is field 22.
    int nField = 2;
    // In "7 (a b) S 1 ..." the space after ')' makes nField 3; the 20th space makes it 22, and the
    // last ++p leaves p on the start time's first digit. If the text ends sooner, strtoull
    // consumes nothing and the result is false.
    for (++p; *p && nField < 22; ++p) {
        if (*p == ' ') {
            ++nField;
        }
    }
    char* pEnd = nullptr;
    nTicks = std::strtoull(p, &pEnd, 10);
    return pEnd != p;
}

} // namespace detail
} // namespace KovaNet
