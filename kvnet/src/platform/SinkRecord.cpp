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
        if (n <= 0) {
            int nError = n < 0 ? errno : EIO;
            ::unlinkat(directory.get(), sTemporary.c_str(), 0);
            problem = {nError, "cannot write the sink's record", ""};
            return nError;
        }
        nDone += static_cast<std::size_t>(n);
    }
    FileIdentity identity;
    if (!identify(directory.get(), sTemporary.c_str(), identity) ||
        ::renameat(directory.get(), sTemporary.c_str(), directory.get(), sName.c_str()) != 0) {
        int nError = errno;
        ::unlinkat(directory.get(), sTemporary.c_str(), 0);
        problem = {nError, "cannot put the sink's record in place", ""};
        return nError;
    }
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
    if (m_nWriter == ::getpid() && identify(m_hDirectory, m_sName.c_str(), named) &&
        named == m_identity) {
        ::unlinkat(m_hDirectory, m_sName.c_str(), 0);
    }
    closeDescriptor(m_hDirectory);
    m_hDirectory = -1;
    m_sName.clear();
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
