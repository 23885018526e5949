/// @file
/// Process-wide logging. A record is started with setloglevel(n), filled with values and ended
/// with endrecord; it is kept only when access is allowed and the level is at least n. Finished
/// records go to standard error as one line each, or to a handler that a program installs.
#pragma once

#include "KovaString.hpp"
#include "KovaSupportExport.hpp"

#include <atomic>
#include <functional>
#include <string>

namespace KovaSupport {

/// Starts a record of the given level (`KovaLogging::getInstance() << setloglevel(n)`).
struct setloglevel {
    /// A start of a record of level nLevel.
    explicit setloglevel(int nLevel) : m_nLevel(nLevel) {}
    /// The record's level.
    int m_nLevel;
};

/// Ends the current record and hands it on; write the constant endrecord.
struct KovaEndRecord {};
/// The end of a record, for the stream operators of KovaLogging and KovaLogRecord.
inline constexpr KovaEndRecord endrecord{};

/// The process-wide logger.
///
/// Logging is off until a program allows it (setAccessAllowed()) or the environment variable
/// KVSUPT_LOG_LEVEL holds a decimal level, which allows it with that level. A record of level
/// n is kept when access is allowed and the level is at least n. Each thread builds its own
/// record through the stream operators; finished records are written one at a time, as one
/// line each on standard error ("date time.microseconds [level] [thread id] text"), or handed
/// to the program's handler. Nothing here throws for an output error. The instance is never
/// destroyed, so records written while the process exits are safe.
class KVSUPT_API KovaLogging {
public:
    /// Receives each kept record: its level and text (no line end).
    using RecordHandler = std::function<void(int, const KovaString&)>;

    /// The one logger of the process.
    static KovaLogging& getInstance();

    /// True when records may be kept at all.
    bool isAccessAllowed() const { return m_bAccessAllowed.load(std::memory_order_relaxed); }
    /// The highest level that is kept.
    int getLogLevel() const { return m_nLogLevel.load(std::memory_order_relaxed); }
    /// Allows or forbids keeping records.
    void setAccessAllowed(bool bAllowed) { m_bAccessAllowed.store(bAllowed); }
    /// Sets the highest level that is kept.
    void setLogLevel(int nLevel) { m_nLogLevel.store(nLevel); }
    /// Sends every later record to handler, which is called one record at a time and may
    /// itself log. An empty handler restores the standard error output.
    void setRecordHandler(RecordHandler handler);

    /// True when a record of this level would be kept; the cheap test before building one.
    bool isEnabled(int nLevel) const { return isAccessAllowed() && getLogLevel() >= nLevel; }

    /// Starts this thread's record of the given level (dropping one left unfinished).
    KovaLogging& operator<<(const setloglevel& level);
    /// Ends this thread's record and writes it if it is kept.
    KovaLogging& operator<<(const KovaEndRecord&);
    /// Appends a text to this thread's record; null is ignored.
    KovaLogging& operator<<(const char* psz);
    /// Appends a text to this thread's record.
    KovaLogging& operator<<(const KovaString& s);
    /// Appends a number in decimal to this thread's record.
    KovaLogging& operator<<(int n);
    /// Appends a number in decimal to this thread's record.
    KovaLogging& operator<<(long n);
    /// Appends a number in decimal to this thread's record.
    KovaLogging& operator<<(short n);
    /// Appends a character to this thread's record.
    KovaLogging& operator<<(char c);
    /// Appends a number in decimal to this thread's record.
    KovaLogging& operator<<(unsigned int n);
    /// Appends a number in decimal to this thread's record.
    KovaLogging& operator<<(unsigned long n);

    /// Hands one finished record to the handler or to standard error, whatever the level.
    void writeRecord(int nLevel, const KovaString& sText);

private:
    KovaLogging();
    KovaLogging(const KovaLogging&) = delete;
    KovaLogging& operator=(const KovaLogging&) = delete;

    std::atomic<bool> m_bAccessAllowed;
    std::atomic<int> m_nLogLevel;
};

/// One record built in a local object, so that it needs no thread-local state: records
/// written while threads or the process end (static destructors, library unload) are safe.
/// Used through KOVA_LOG(), which builds it only when the level is kept.
class KVSUPT_API KovaLogRecord {
public:
    /// An empty record of level nLevel.
    explicit KovaLogRecord(int nLevel) : m_nLevel(nLevel) {}
    /// Writes the record with KovaLogging::writeRecord().
    KovaLogRecord& operator<<(const KovaEndRecord&) {
        KovaLogging::getInstance().writeRecord(m_nLevel, m_sText);
        return *this;
    }
    /// Appends a text; null is ignored.
    KovaLogRecord& operator<<(const char* psz) {
        if (psz) {
            m_sText += psz;
        }
        return *this;
    }
    /// Appends a text.
    KovaLogRecord& operator<<(const KovaString& s) {
        m_sText += s;
        return *this;
    }
    /// Appends a character.
    KovaLogRecord& operator<<(char c) {
        m_sText += c;
        return *this;
    }
    /// Appends a number in decimal.
    KovaLogRecord& operator<<(int n) { return append(std::to_string(n)); }
    /// Appends a number in decimal.
    KovaLogRecord& operator<<(long n) { return append(std::to_string(n)); }
    /// Appends a number in decimal.
    KovaLogRecord& operator<<(short n) { return append(std::to_string(n)); }
    /// Appends a number in decimal.
    KovaLogRecord& operator<<(unsigned int n) { return append(std::to_string(n)); }
    /// Appends a number in decimal.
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

/// Writes one record only when it is kept; the values are not even evaluated otherwise:
/// `KOVA_LOG(5) << "text " << nValue << endrecord;`
#define KOVA_LOG(level)                                                                            \
    if (!::KovaSupport::KovaLogging::getInstance().isEnabled(level)) {                             \
    } else                                                                                         \
        ::KovaSupport::KovaLogRecord(level)
