// The pipe server's socket file: the checks on the directories above it, and a file that is
// created, handed its mode and group, and removed without ever going through a name that
// someone else could have pointed elsewhere.
#pragma once

#include "KovaException.hpp"
#include "KovaString.hpp"

#include <sys/stat.h>
#include <sys/types.h>

namespace KovaNet {
namespace detail {

using KovaSupport::KovaString;

// Why the socket file could not be set up: an errno value, what is wrong and what to do.
struct PipeProblem {
    int nCode = 0;
    KovaString sWhat;
    KovaString sAdvice;
};

// The pipe directory with a trailing "/": KVNET_PIPE_DIR when it is an absolute path, else the
// installed default. A value that is set but not absolute is reported once, at level 1.
KovaString pipeDirectory();

// Where the pipe directory comes from, for messages: the value of KVNET_PIPE_DIR or the
// default that is used instead.
KovaString describePipeDirectorySource();

// The pipe server's set-up failure: "KovaPipeServer::init: failed to prepare pipe." and then the
// socket file, what is wrong, where the directory comes from and what to do.
KovaSupport::KovaException pipeSetUpFailure(const KovaString& sPath, const PipeProblem& problem);

// Opens sDirectory (absolute) as an O_PATH descriptor after checking it and every directory
// above it, symbolic links followed and checked on the way: each must be owned by root or the
// running user and, unless it has the sticky bit, writable neither by others nor by a group the
// running user is not in. Returns the descriptor, or -1 with the problem filled in.
int openCheckedDirectory(const KovaString& sDirectory, struct ::stat& status, PipeProblem& problem);

// What tells one file from another: device and inode, and the birth time where the file system
// keeps one, so that a later file that reuses a freed inode number is not taken for an earlier
// one. Moves keep all of it.
struct FileIdentity {
    unsigned int nDeviceMajor = 0;
    unsigned int nDeviceMinor = 0;
    unsigned long long nInode = 0;
    bool bHasBirth = false;
    long long nBirthSeconds = 0;
    unsigned int nBirthNanoseconds = 0;
    bool bSocket = false; // not part of the identity
    bool operator==(const FileIdentity& other) const;
};

// The identity of hDirectory/pszName itself (a link is not followed); false with errno set.
bool identify(int hDirectory, const char* pszName, FileIdentity& identity);
// The identity of the open file hFile; false with errno set.
bool identifyOpen(int hFile, FileIdentity& identity);

// Moves hFrom/pszFrom to hTo/pszTo unless pszTo exists (EEXIST then): renameat2 where the file
// system has it, else a hard link and the removal of the old name. 0 or an errno value.
int moveNoReplace(int hFrom, const char* pszFrom, int hTo, const char* pszTo);

// ".kvnet-" and random hex: a name for a private file or directory that others cannot guess
// ahead of us.
KovaString unguessableName();

// One server's socket file. bind() binds the socket in a private directory (mode 0700) beside
// the final name, where nobody else can replace the entry, so that the mode and the group go
// to the socket itself; publish() then moves it onto the final name, replacing only a socket
// that may be replaced. remove() takes the final name away only while it is still this socket.
// Not thread-safe: the server calls it under its lock.
class PipeSocketFile {
public:
    PipeSocketFile() = default;
    ~PipeSocketFile();

    // Binds hSocket; sPath is the socket file's full path. Returns 0 or an errno value.
    int bind(int hSocket, const KovaString& sPath, PipeProblem& problem);
    // The bound socket's mode; returns 0 or an errno value.
    int setMode(mode_t nMode);
    // Hands the bound socket to (nUid, nGid); returns 0 or an errno value.
    int setOwner(uid_t nUid, gid_t nGid);
    // Puts the bound socket onto its final name. Returns 0, EADDRINUSE when the name holds
    // something that is left alone, or another errno value.
    int publish(PipeProblem& problem);
    // Undoes bind() for a socket that was not published.
    void discard();
    // Removes the published file if the final name still names it and this is the process
    // that bound it (a forked child leaves its parent's file alone); never throws.
    void remove();

private:
    PipeSocketFile(const PipeSocketFile&) = delete;
    PipeSocketFile& operator=(const PipeSocketFile&) = delete;

    int m_hDirectory = -1;        // the checked directory, from bind to publish or discard
    int m_hPrivate = -1;          // the private directory, likewise
    KovaString m_sPrivateName;    // its name in m_hDirectory
    bool m_bSticky = false;       // the directory has the sticky bit
    KovaString m_sDirectory;      // the directory's path, for remove()
    KovaString m_sName;           // the final name in it
    KovaString m_sPath;           // the full path, for messages
    dev_t m_nDirectoryDevice = 0; // the directory's identity, for remove()
    ino_t m_nDirectoryInode = 0;
    FileIdentity m_identity; // the bound socket file's
    bool m_bPublished = false;
    pid_t m_nBinder = 0; // the process that bound it
};

} // namespace detail
} // namespace KovaNet
