#include "KovaLogging.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace KovaSupport {

namespace {

// Set once this thread's pending record is destroyed (threads end, and the process exits,
// destroying thread-local objects before static ones): later values are dropped.
thread_local bool t_bRecordGone = false;

// The record a thread builds through the stream operators of KovaLogging. Values only reach it
// while a kept record is open, so a record below the level costs one flag test per value.
struct PendingRecord {
    ~PendingRecord() { t_bRecordGone = true; }
    bool bOpen = false;
    int nLevel = 0;
    KovaString sText;
};

thread_local PendingRecord t_record;

bool recordOpen() {
    return !t_bRecordGone && t_record.bOpen;
}

// Recursive, so that a record handler may itself write records.
std::recursive_mutex& outputMutex() {
    static auto* p = new std::recursive_mutex;
    return *p;
}

KovaLogging::RecordHandler& handlerSlot() {
    static auto* p = new KovaLogging::RecordHandler;
    return *p;
}

void writeToStandardError(int nLevel, const KovaString& sText) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmNow;
    localtime_r(&ts.tv_sec, &tmNow);
    char head[96];
    int n = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%06ld [%d] [%ld] ",
                          tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour,
                          tmNow.tm_min, tmNow.tm_sec, ts.tv_nsec / 1000, nLevel,
                          static_cast<long>(syscall(SYS_gettid)));
    KovaString line(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    line += sText;
    line += '\n';
    // One write per record, so records of concurrent threads and processes stay whole.
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

} // namespace

KovaLogging::KovaLogging() : m_bAccessAllowed(false), m_nLogLevel(0) {
    const char* pszLevel = std::getenv("KVSUPT_LOG_LEVEL");
    if (pszLevel && *pszLevel) {
        char* pEnd = nullptr;
        long n = std::strtol(pszLevel, &pEnd, 10);
        if (pEnd && *pEnd == '\0') {
            m_nLogLevel = static_cast<int>(n);
            m_bAccessAllowed = true;
        }
    }
}

KovaLogging& KovaLogging::getInstance() {
    // Never destroyed: records may still be written while the process exits.
    static KovaLogging* pThis = new KovaLogging;
    return *pThis;
}

void KovaLogging::setRecordHandler(RecordHandler handler) {
    std::lock_guard<std::recursive_mutex> guard(outputMutex());
    handlerSlot() = std::move(handler);
}

void KovaLogging::writeRecord(int nLevel, const KovaString& sText) {
    std::lock_guard<std::recursive_mutex> guard(outputMutex());
    RecordHandler& handler = handlerSlot();
    if (handler) {
        handler(nLevel, sText);
    } else {
        writeToStandardError(nLevel, sText);
    }
}

KovaLogging& KovaLogging::operator<<(const setloglevel& level) {
    if (t_bRecordGone) {
        return *this;
    }
    t_record.bOpen = isEnabled(level.m_nLevel);
    t_record.nLevel = level.m_nLevel;
    t_record.sText.clear();
    return *this;
}

KovaLogging& KovaLogging::operator<<(const KovaEndRecord&) {
    if (!recordOpen()) {
        return *this;
    }
    t_record.bOpen = false;
    writeRecord(t_record.nLevel, t_record.sText);
    return *this;
}

KovaLogging& KovaLogging::operator<<(const char* psz) {
    if (psz && recordOpen()) {
        t_record.sText += psz;
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(const KovaString& s) {
    if (recordOpen()) {
        t_record.sText += s;
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(int n) {
    if (recordOpen()) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(long n) {
    if (recordOpen()) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(short n) {
    if (recordOpen()) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(char c) {
    if (recordOpen()) {
        t_record.sText += c;
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(unsigned int n) {
    if (recordOpen()) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(unsigned long n) {
    if (recordOpen()) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

} // namespace KovaSupport
