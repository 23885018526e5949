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

// The record a thread is building. Values only reach it while a kept record is open, so a
// record below the level costs one flag test per value.
// Set once the thread's record is destroyed: the main thread's thread-local objects go before
// the static ones, whose destructors may still log. Trivially destructible, so it stays valid.
thread_local bool t_bRecordGone = false;

struct PendingRecord {
    bool bOpen = false;
    int nLevel = 0;
    KovaString sText;
    ~PendingRecord() {
        bOpen = false;
        t_bRecordGone = true;
    }
};

thread_local PendingRecord t_record;

std::mutex& outputMutex() {
    static std::mutex* p = new std::mutex;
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
    std::lock_guard<std::mutex> guard(outputMutex());
    handlerSlot() = std::move(handler);
}

KovaLogging& KovaLogging::operator<<(const setloglevel& level) {
    if (t_bRecordGone) {
        // Too late in the thread's life to build a record; it is dropped.
        return *this;
    }
    t_record.bOpen = isEnabled(level.m_nLevel);
    t_record.nLevel = level.m_nLevel;
    t_record.sText.clear();
    return *this;
}

KovaLogging& KovaLogging::operator<<(const KovaEndRecord&) {
    if (!t_record.bOpen) {
        return *this;
    }
    t_record.bOpen = false;
    std::lock_guard<std::mutex> guard(outputMutex());
    RecordHandler& handler = handlerSlot();
    if (handler) {
        handler(t_record.nLevel, t_record.sText);
    } else {
        writeToStandardError(t_record.nLevel, t_record.sText);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(const char* psz) {
    if (t_record.bOpen && psz) {
        t_record.sText += psz;
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(const KovaString& s) {
    if (t_record.bOpen) {
        t_record.sText += s;
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(int n) {
    if (t_record.bOpen) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(long n) {
    if (t_record.bOpen) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(short n) {
    if (t_record.bOpen) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(char c) {
    if (t_record.bOpen) {
        t_record.sText += c;
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(unsigned int n) {
    if (t_record.bOpen) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

KovaLogging& KovaLogging::operator<<(unsigned long n) {
    if (t_record.bOpen) {
        t_record.sText += std::to_string(n);
    }
    return *this;
}

} // namespace KovaSupport
