// The record a sink keeps of itself, and what tells whether its writer still runs.
#pragma once

#include "platform/PipeDirectory.hpp"

#include <sys/types.h>

namespace KovaNet {
namespace detail {

// The record a sink keeps of itself beside its socket file (TCP and UDP sinks: in the pipe
// directory), so that the sinks of a host can be listed without sending anything to them:
// ".kvnet-sink-<pipe name>", ".kvnet-sink-socket-<address>-<port>" or
// ".kvnet-sink-udp-<address>-<port>", lines of key=value. Written whole (a temporary file
// renamed onto the name), mode 0660 as the sockets; removed by its writer only while the name
// is still its file. Not thread-safe.
class SinkRecordFile {
public:
    SinkRecordFile() = default;
    ~SinkRecordFile();
    // Writes sContent as sDirectory/sName (sDirectory absolute); 0 or an errno value, with
    // the problem filled in.
    int write(const KovaString& sDirectory, const KovaString& sName, const KovaString& sContent,
              PipeProblem& problem);
    // Removes the file written (not in a forked child); never throws.
    void remove();

private:
    SinkRecordFile(const SinkRecordFile&) = delete;
    SinkRecordFile& operator=(const SinkRecordFile&) = delete;

    int m_hDirectory = -1;
    KovaString m_sName;
    FileIdentity m_identity;
    pid_t m_nWriter = 0;
};

// The prefix of the records' names.
extern const char kSinkRecordPrefix[];

// Reads the record at sPath whole (up to 64 KiB) through one descriptor, with the identity of
// the file read, so that what is judged from the content can be told from a record written
// later under the same name. false with errno set.
bool readSinkRecord(const KovaString& sPath, KovaString& sContent, FileIdentity& identity);

// Removes the record at sPath only if it is still the file judged. The record is first moved
// aside, atomically: a record that a new sink put in its place meanwhile is never removed, only
// moved back (unless a still newer one took the name, which replaced it as its own rename would
// have). 0 when the judged record was removed; ESTALE when another record held the name; else
// an errno value.
int removeSinkRecordIf(const KovaString& sPath, const FileIdentity& judged);

// When the process nPid started, in clock ticks after boot (/proc/<pid>/stat): with the
// process id it names one process, as a process id alone does not once it is reused.
bool processStartTime(pid_t nPid, unsigned long long& nTicks);

} // namespace detail
} // namespace KovaNet
