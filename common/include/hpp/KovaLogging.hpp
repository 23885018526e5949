// Process-wide logging. A record is started with setloglevel(n), filled with values and ended
// with endrecord; it is kept only when access is allowed and the level is at least n. Finished
// records go to standard error as one line each, or to a handler that a program installs.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace KovaSupport {

// Starts a record of the given level.
struct setloglevel {
    explicit setloglevel(int nLevel) : m_nLevel(nLevel) {}
    int m_nLevel;
};

// Ends the current record and hands it on.
struct KovaEndRecord {};
inline constexpr KovaEndRecord endrecord{};

class KVSUPT_API KovaLogging {
public:
    using RecordHandler = std::function<void(int, const KovaString&)>;

    static KovaLogging& getInstance();

    bool isAccessAllowed() const { return m_bAccessAllowed.load(std::memory_order_relaxed); }
    int getLogLevel() const { return m_nLogLevel.load(std::memory_order_relaxed); }
    void setAccessAllowed(bool bAllowed) { m_bAccessAllowed.store(bAllowed); }
    void setLogLevel(int nLevel) { m_nLogLevel.store(nLevel); }
    // An empty handler restores the standard error output.
    void setRecordHandler(RecordHandler handler);

    // True when a record of this level would be kept; the cheap test before building one.
    bool isEnabled(int nLevel) const { return isAccessAllowed() && getLogLevel() >= nLevel; }

    KovaLogging& operator<<(const setloglevel& level);
    KovaLogging& operator<<(const KovaEndRecord&);
    KovaLogging& operator<<(const char* psz);
    KovaLogging& operator<<(const KovaString& s);
    KovaLogging& operator<<(int n);
    KovaLogging& operator<<(long n);
    KovaLogging& operator<<(short n);
    KovaLogging& operator<<(char c);
    KovaLogging& operator<<(unsigned int n);
    KovaLogging& operator<<(unsigned long n);

    // Hands one finished record to the handler or to standard error.
    void writeRecord(int nLevel, const KovaString& sText);

private:
    KovaLogging();
    KovaLogging(const KovaLogging&) = delete;
    KovaLogging& operator=(const KovaLogging&) = delete;

    std::atomic<bool> m_bAccessAllowed;
    std::atomic<int> m_nLogLevel;
};

// One record built in a local object, so that it needs no thread-local state: records
// written while threads or the process end (static destructors, library unload) are safe.
class KVSUPT_API KovaLogRecord {
public:
    explicit KovaLogRecord(int nLevel) : m_nLevel(nLevel) {}
    KovaLogRecord& operator<<(const KovaEndRecord&) {
        KovaLogging::getInstance().writeRecord(m_nLevel, m_sText);
        return *this;
    }
    KovaLogRecord& operator<<(const char* psz) {
        if (psz) {
            m_sText += psz;
        }
        return *this;
    }
    KovaLogRecord& operator<<(const KovaString& s) {
        m_sText += s;
        return *this;
    }
    KovaLogRecord& operator<<(char c) {
        m_sText += c;
        return *this;
    }
    KovaLogRecord& operator<<(int n) { return append(std::to_string(n)); }
    KovaLogRecord& operator<<(long n) { return append(std::to_string(n)); }
    KovaLogRecord& operator<<(short n) { return append(std::to_string(n)); }
    KovaLogRecord& operator<<(unsigned int n) { return append(std::to_string(n)); }
    KovaLogRecord& operator<<(unsigned long n) { return append(std::to_string(n)); }

private:
    KovaLogRecord& append(const KovaString& s) {
        m_sText += s;
        return *this;
    }
    int m_nLevel;
    KovaString m_sText;
};

} // namespace KovaSupport

// Writes one record only when it is kept; the values are not even evaluated otherwise.
#define KOVA_LOG(level)                                                                            \
    if (!::KovaSupport::KovaLogging::getInstance().isEnabled(level)) {                             \
    } else                                                                                         \
        ::KovaSupport::KovaLogRecord(level)
