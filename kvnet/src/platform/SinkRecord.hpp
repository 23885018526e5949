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

// When the process nPid started, in clock ticks after boot (/proc/<pid>/stat): with the
// process id it names one process, as a process id alone does not once it is reused.
bool processStartTime(pid_t nPid, unsigned long long& nTicks);

} // namespace detail
} // namespace KovaNet
