// Local security of the pipe server's socket file: which pipe directories a server accepts,
// what it does with what it finds at its path, that the mode and group reach only its own
// socket while names are swapped under it, and that closing removes only its own file.
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"
#include "KovaPipeServer.hpp"
#include "TestSupport.hpp"
#include "pipe_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using kvtest::acceptWithin;
using kvtest::PipeTest;

namespace {

const char kLead[] = "KovaPipeServer::init: failed to prepare pipe. ";

struct stat statusOf(const std::string& sPath) {
    struct stat st = {};
    // lstat, so that a symbolic link is reported itself and not its target. On failure the mode
    // becomes 0, which callers can tell from an existing entry because its mode carries file type
    // bits.
    if (lstat(sPath.c_str(), &st) != 0) {
        st.st_mode = 0;
    }
    return st;
}

void writeFile(const std::string& sPath, const std::string& sContent, mode_t nMode) {
    // The mode given to open is cut by the umask and ignored for an existing file, so chmod sets
    // it exactly afterwards. The assertions leave only this helper when they fail; the calling
    // test goes on.
    int fd = open(sPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, nMode);
    ASSERT_GE(fd, 0) << sPath;
    ASSERT_EQ(write(fd, sContent.data(), sContent.size()), static_cast<ssize_t>(sContent.size()));
    close(fd);
    ASSERT_EQ(chmod(sPath.c_str(), nMode), 0);
}

std::string readFile(const std::string& sPath) {
    std::string s;
    if (FILE* pFile = std::fopen(sPath.c_str(), "r")) {
        char buf[256];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, pFile)) > 0) {
            s.append(buf, n);
        }
        std::fclose(pFile);
    }
    return s;
}

std::vector<std::string> entriesOf(const std::string& sDir) {
    // Names come in the order readdir gives them. A path that can't be opened as a directory gives
    // an empty list too, which is why the checks for an empty directory also hold for a missing
    // path or a regular file.
    std::vector<std::string> names;
    if (DIR* pDir = opendir(sDir.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            std::string s = pEntry->d_name;
            if (s != "." && s != "..") {
                names.push_back(s);
            }
        }
        closedir(pDir);
    }
    return names;
}

// A server that takes one client, which proves it is set up and reachable by its name.
void expectServes(const std::string& sName) {
    // One thread can play both ends: the server listens once constructed, so the client's
    // connection and its value wait in the socket until acceptWithin takes them. Server and client
    // are gone on return, and with them the socket file.
    KovaPipeServer server(sName);
    KovaPipeConnection client(sName);
    client.transfer(7);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 7);
}

// Set-up of a server that must fail: its code and text.
std::pair<int, std::string> setUpFailure(const std::string& sName) {
    // The server of an unexpected success is destroyed before the return, so it leaves no socket
    // file behind. Code 0 then fails the caller's comparison with an errno value, and the text
    // says why.
    try {
        KovaPipeServer server(sName);
    } catch (const KovaException& e) {
        return {e.getCode(), e.getText()};
    }
    return {0, "set-up succeeded"};
}

struct passwd* nobody() {
    return getpwnam("nobody");
}

} // namespace

class PipeDirectoryTest : public PipeTest {
protected:
    std::string make(const std::string& sName, mode_t nMode) {
        // The umask could strip write bits from the mode given to mkdir, so chmod sets the wanted
        // mode in a second step. For a nested name such as open/inner the parent must have been
        // made first.
        std::string sPath = m_dir.dir() + sName;
        EXPECT_EQ(mkdir(sPath.c_str(), 0700), 0) << sPath;
        EXPECT_EQ(chmod(sPath.c_str(), nMode), 0);
        return sPath;
    }
};

TEST_F(PipeDirectoryTest, DirectoriesAcceptedAndRefused) {
    const bool bRoot = geteuid() == 0;
    struct group* pDaemon = getgrnam("daemon");
    struct passwd* pNobody = nobody();
    ASSERT_NE(pDaemon, nullptr);
    ASSERT_NE(pNobody, nullptr);
    // The set-up is a function so that a directory is made just when its case runs; a case that
    // needs root and is passed over leaves nothing. The expected text is a function too, since it
    // depends on the path that set-up returned.
    struct Case {
        const char* pszWhat;
        bool bNeedsRoot;
        std::function<std::string()> setUp;                  // returns the pipe directory
        int nCode;                                           // 0: accepted
        std::function<std::string(const std::string&)> part; // of the text, given the directory
    };
    auto none = [](const std::string&) { return std::string(); };
    const Case cases[] = {
        {"private", false, [&] { return make("c0700", 0700); }, 0, none},
        {"readable by all", false, [&] { return make("c0755", 0755); }, 0, none},
        {"writable by our own group", false, [&] { return make("c0770", 0770); }, 0, none},
        {"sticky and writable by all", false, [&] { return make("c1777", 01777); }, 0, none},
        {"writable by all", false, [&] { return make("c0777", 0777); }, EPERM,
         [](const std::string& d) {
             return "the directory " + d +
                    " is writable by others and has no sticky bit (mode "
                    "0777)";
         }},
        {"writable by a group we are not in", true,
         [&] {
             // Group daemon may write here but others may not, so the refusal turns on whether the
             // running user belongs to that group. The text gives the group by number.
             std::string s = make("c0775", 0775);
             EXPECT_EQ(chown(s.c_str(), 0, pDaemon->gr_gid), 0);
             return s;
         },
         EPERM,
         [&](const std::string& d) {
             return "the directory " + d + " is writable by its group " +
                    std::to_string(pDaemon->gr_gid) + ", which the running user is not in";
         }},
        {"owned by another user", true,
         [&] {
             std::string s = make("cnobody", 0755);
             EXPECT_EQ(chown(s.c_str(), pNobody->pw_uid, pNobody->pw_gid), 0);
             return s;
         },
         EPERM,
         [](const std::string& d) { return "the directory " + d + " belongs to user nobody"; }},
        {"below a directory writable by all", false,
         [&] {
             // The pipe directory itself is private; its parent is what gets it refused. The
             // expected text therefore names open, not open/inner: the check covers the
             // directories above as well.
             make("open", 0777);
             return make("open/inner", 0700);
         },
         EPERM,
         [&](const std::string&) {
             return "the directory " + m_dir.dir() + "open is writable by others";
         }},
        {"a regular file", false,
         [&] {
             std::string s = m_dir.dir() + "file";
             writeFile(s, "x", 0600);
             return s;
         },
         ENOTDIR, [](const std::string& d) { return d + " is not a directory"; }},
        {"missing", false, [&] { return m_dir.dir() + "missing"; }, ENOENT,
         [](const std::string& d) { return "the directory " + d + " does not exist"; }},
        {"a link of ours to a safe directory", false,
         [&] {
             make("target", 0700);
             std::string s = m_dir.dir() + "link";
             EXPECT_EQ(symlink("target", s.c_str()), 0);
             return s;
         },
         0, none},
        {"a link to a directory writable by all", false,
         [&] {
             // The text starts with the link's path, as KVNET_PIPE_DIR gives it, but the complaint
             // names the directory that the link leads to.
             make("wide", 0777);
             std::string s = m_dir.dir() + "widelink";
             EXPECT_EQ(symlink((m_dir.dir() + "wide").c_str(), s.c_str()), 0);
             return s;
         },
         EPERM,
         [&](const std::string&) {
             return "the directory " + m_dir.dir() + "wide is writable by others";
         }},
        {"a link of another user", true,
         [&] {
             make("theirs", 0700);
             std::string s = m_dir.dir() + "theirlink";
             EXPECT_EQ(symlink("theirs", s.c_str()), 0);
             // lchown changes the link itself; chown would follow it and hand over the target
             // directory, which would test a different rule.
             EXPECT_EQ(lchown(s.c_str(), pNobody->pw_uid, pNobody->pw_gid), 0);
             return s;
         },
         EPERM, [](const std::string& d) { return d + " is a symbolic link of user nobody"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszWhat);
        if (c.bNeedsRoot && !bRoot) {
            // GTEST_SKIP would end the whole test here, so the case is just reported and the rest
            // still run.
            std::printf("not run without root: %s\n", c.pszWhat);
            continue;
        }
        std::string sDir = c.setUp();
        kvtest::ScopedEnv env("KVNET_PIPE_DIR", sDir.c_str());
        if (c.nCode == 0) {
            expectServes("p");
            // Neither the socket file nor a private directory of the set-up is left.
            EXPECT_TRUE(entriesOf(sDir).empty());
            continue;
        }
        std::pair<int, std::string> failure = setUpFailure("p");
        EXPECT_EQ(failure.first, c.nCode);
        const std::string& sText = failure.second;
        // rfind with start 0 can match nowhere but at the beginning, so this checks a prefix:
        // result 0 means the text starts with it, npos that it doesn't.
        EXPECT_EQ(sText.rfind(kLead + std::string("Socket file ") + sDir + "/p: ", 0), 0u) << sText;
        EXPECT_NE(sText.find(c.part(sDir)), std::string::npos) << sText;
        EXPECT_NE(sText.find("KVNET_PIPE_DIR=" + sDir), std::string::npos) << sText;
        // A refused directory is not written to.
        EXPECT_TRUE(entriesOf(sDir).empty());
    }
}

TEST_F(PipeDirectoryTest, WhereTheDirectoryComesFromIsInTheText) {
    const std::string sDefault = "/opt/kova/quillbox/var/lib/tarvelline/shrsvc/";
    {
        // Not absolute: the default is used, and that is said once, at level 1.
        kvtest::ScopedEnv env("KVNET_PIPE_DIR", "relative/pipes");
        // The capture has to be running before the first getFullPipeName, or the one report would
        // be missed. The second call then shows that it isn't repeated.
        kvtest::LogCapture log(1);
        EXPECT_EQ(KovaPipeServer::getFullPipeName("a"), sDefault + "a");
        EXPECT_EQ(KovaPipeServer::getFullPipeName("b"), sDefault + "b");
        int nReports = 0;
        for (const auto& record : log.records()) {
            if (record.second.find("KVNET_PIPE_DIR 'relative/pipes' is not an absolute path") !=
                std::string::npos) {
                EXPECT_EQ(record.first, 1);
                ++nReports;
            }
        }
        EXPECT_EQ(nReports, 1);
        // ENOENT can be expected only where the default directory is absent. The set-up text
        // repeats the reason although the log has already given it once.
        if (access(sDefault.c_str(), F_OK) != 0) {
            std::pair<int, std::string> failure = setUpFailure("pxintf1");
            EXPECT_EQ(failure.first, ENOENT);
            EXPECT_NE(failure.second.find("KVNET_PIPE_DIR=relative/pipes is not an absolute path"),
                      std::string::npos)
                << failure.second;
        }
    }
    // Skipped only now, so that the checks of the block above have run on such a machine too.
    if (access(sDefault.c_str(), F_OK) == 0) {
        GTEST_SKIP() << "the default pipe directory exists here";
    }
    // As on a fresh machine.
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", nullptr);
    std::pair<int, std::string> failure = setUpFailure("pxintf1");
    EXPECT_EQ(failure.first, ENOENT);
    const std::string& sText = failure.second;
    EXPECT_EQ(sText.rfind(kLead + std::string("Socket file ") + sDefault + "pxintf1: ", 0), 0u)
        << sText;
    EXPECT_NE(sText.find("does not exist"), std::string::npos) << sText;
    EXPECT_NE(sText.find("KVNET_PIPE_DIR is not set"), std::string::npos) << sText;
}

TEST_F(PipeTest, WhatIsAtThePathIsLeftAloneUnlessItIsASocket) {
    // The victim is the target of the link case. Its content and mode are compared at the end,
    // which would show a write or a chmod that went through the link.
    const std::string sVictim = m_dir.dir() + "victim";
    writeFile(sVictim, "secret", 0600);
    struct Case {
        const char* pszName;
        std::function<void(const std::string&)> put;
        const char* pszWhat; // null: replaced
    };
    const Case cases[] = {
        {"file", [](const std::string& s) { writeFile(s, "keep", 0600); }, "a regular file"},
        {"dir", [](const std::string& s) { ASSERT_EQ(mkdir(s.c_str(), 0700), 0); }, "a directory"},
        {"link", [&](const std::string& s) { ASSERT_EQ(symlink(sVictim.c_str(), s.c_str()), 0); },
         "a symbolic link"},
        {"dangling", [&](const std::string& s) { ASSERT_EQ(symlink("nowhere", s.c_str()), 0); },
         "a symbolic link"},
        {"fifo", [](const std::string& s) { ASSERT_EQ(mkfifo(s.c_str(), 0600), 0); },
         "a special file"},
        {"stale", [](const std::string& s) { kvtest::makeStaleSocket(s); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszName);
        const std::string sPath = socketPath(c.pszName);
        c.put(sPath);
        struct stat before = statusOf(sPath);
        if (!c.pszWhat) {
            expectServes(c.pszName);
            EXPECT_NE(access(sPath.c_str(), F_OK), 0) << "the closed server removed its file";
            continue;
        }
        std::pair<int, std::string> failure = setUpFailure(c.pszName);
        EXPECT_EQ(failure.first, EADDRINUSE);
        EXPECT_EQ(failure.second, kLead + std::string("Socket file ") + sPath +
                                      ": the path is taken by " + c.pszWhat +
                                      ", which is left alone. The pipe directory comes from "
                                      "KVNET_PIPE_DIR=" +
                                      m_dir.path() +
                                      "; remove it if it is stale, or use another pipe name.");
        struct stat after = statusOf(sPath);
        // These two would reveal a new entry put in place of the old one, or a changed mode.
        // statusOf doesn't follow links, so for the link cases it is the link itself that is
        // compared.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(readFile(socketPath("file")), "keep");
    EXPECT_EQ(readFile(sVictim), "secret");
    EXPECT_EQ(statusOf(sVictim).st_mode & 07777, 0600u);
}

// A name swapped for a symbolic link to a file of ours, again and again, while servers come and
// go: the mode and group meant for the socket never reach the file.
TEST_F(PipeTest, LinkRenamedOntoThePathWhileServersComeAndGo) {
    struct group* pDaemon = getgrnam("daemon");
    ASSERT_NE(pDaemon, nullptr);
    const std::string sVictim = m_dir.dir() + "victim";
    writeFile(sVictim, "secret", 0600);
    const struct stat before = statusOf(sVictim);
    const std::string sPath = socketPath("race");
    const std::string sLink = m_dir.dir() + "link";

    std::atomic<bool> bStop{false};
    std::atomic<long> nSwaps{0};
    // rename puts the link onto the path in one step, over whatever is there, a live server's
    // socket included, so a server can meet the link between any two steps of its set-up.
    std::thread swapper([&] {
        while (!bStop.load()) {
            if (symlink(sVictim.c_str(), sLink.c_str()) == 0 &&
                rename(sLink.c_str(), sPath.c_str()) == 0) {
                nSwaps.fetch_add(1);
            }
            // After a successful rename this name is already gone. If the rename failed, the link
            // left here would make the next symlink fail with EEXIST.
            unlink(sLink.c_str());
            // Now and then the name is free for a while, so that servers get through too.
            if (nSwaps.load() % 4 == 0) {
                unlink(sPath.c_str());
                std::this_thread::yield();
            }
        }
    });
    int nUp = 0;
    int nRefused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < deadline; ++i) {
        try {
            // Access 1 with a group makes set-up change both mode and group of its file, the two
            // changes that would show on the victim if a link were followed.
            KovaPipeServer server("race", 1, "daemon");
            ++nUp;
            server.close();
        } catch (const KovaException& e) {
            ASSERT_EQ(e.getCode(), EADDRINUSE) << e.getText();
            ++nRefused;
        }
    }
    bStop.store(true);
    swapper.join();
    std::printf("%d servers set up, %d refused, %ld swaps\n", nUp, nRefused, nSwaps.load());
    // With no server up or no swap made, the race never took place and the unchanged victim would
    // prove nothing.
    EXPECT_GT(nUp, 0);
    EXPECT_GT(nSwaps.load(), 0);
    const struct stat after = statusOf(sVictim);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(readFile(sVictim), "secret");
}

TEST_F(PipeTest, ClosingServerRemovesOnlyItsOwnFile) {
    // Something else put onto the name while the server ran stays after its close.
    {
        KovaPipeServer server("replaced");
        const std::string sOther = m_dir.dir() + "other";
        writeFile(sOther, "other", 0600);
        ASSERT_EQ(rename(sOther.c_str(), socketPath("replaced").c_str()), 0);
    }
    EXPECT_EQ(readFile(socketPath("replaced")), "other");

    // A newer server takes the name over while the older one closes: the newer one's file
    // always survives, and it is the newer server that clients reach. Both start together and
    // the close is held back a little more each round, so that it meets every step of the
    // newer one's set-up.
    for (int nRound = 0; nRound < 2000; ++nRound) {
        SCOPED_TRACE(nRound);
        auto spOlder = std::make_unique<KovaPipeServer>("takeover");
        std::unique_ptr<KovaPipeServer> spNewer;
        std::atomic<bool> bGo{false};
        std::thread starter([&] {
            for (long nSpin = 0; !bGo.load() && nSpin < 100000000; ++nSpin) {
            }
            spNewer = std::make_unique<KovaPipeServer>("takeover");
        });
        bGo.store(true);
        for (volatile int i = 0; i < (nRound % 200) * 200; ++i) {
        }
        spOlder->close();
        starter.join();
        ASSERT_TRUE(S_ISSOCK(statusOf(socketPath("takeover")).st_mode));
        KovaPipeConnection client("takeover");
        client.transfer(nRound);
        auto spAccepted = acceptWithin(*spNewer);
        ASSERT_TRUE(spAccepted);
        EXPECT_EQ(spAccepted->receiveInt(), nRound);
        spOlder.reset();
        spNewer.reset();
        ASSERT_NE(access(socketPath("takeover").c_str(), F_OK), 0);
    }
    EXPECT_EQ(entriesOf(m_dir.path()), std::vector<std::string>{"replaced"});
}

// Runs as root, with a helper that becomes nobody: another user in a shared directory with the
// sticky bit, as /tmp is.
class PipeIntruderTest : public PipeTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to start a helper as another user";
        }
        struct passwd* pNobody = nobody();
        ASSERT_NE(pNobody, nullptr);
        m_nUid = pNobody->pw_uid;
        m_nGid = pNobody->pw_gid;
        // The helper runs as nobody and has to pass through this directory to reach the shared
        // one.
        ASSERT_EQ(chmod(m_dir.path().c_str(), 0755), 0);
        m_sShared = m_dir.dir() + "shared";
        ASSERT_EQ(mkdir(m_sShared.c_str(), 0700), 0);
        ASSERT_EQ(chmod(m_sShared.c_str(), 01777), 0);
    }

    // Runs the helper as nobody; returns its line of output.
    std::string intrude(const std::vector<std::string>& args) {
        // The helper takes the user and group ids first, then its command and arguments. Failures
        // are recorded by EXPECT, as ASSERT can't be used in a function that returns a value.
        std::vector<std::string> all = {std::to_string(m_nUid), std::to_string(m_nGid)};
        all.insert(all.end(), args.begin(), args.end());
        kvtest::ChildProcess child(kvtest::binaryDir() + "/pipe_intruder", all);
        std::string sLine;
        EXPECT_TRUE(child.readLine(sLine));
        EXPECT_EQ(child.wait(), 0);
        return sLine;
    }

    uid_t m_nUid = 0;
    gid_t m_nGid = 0;
    std::string m_sShared;
};

TEST_F(PipeIntruderTest, SquattedNamesAreLeftToTheirOwner) {
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", m_sShared.c_str());
    const struct {
        const char* pszKind;
        std::string sWhat;
    } cases[] = {
        {"file", "a regular file"},
        {"link", "a symbolic link"},
        {"socket", "a socket of user nobody (" + std::to_string(m_nUid) +
                       ") in a directory with the sticky bit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszKind);
        const std::string sName = std::string("pxintf-") + c.pszKind;
        const std::string sPath = m_sShared + "/" + sName;
        // The helper's line is "0" when the squat worked; without that check, a squat that failed
        // would show up only as a set-up that succeeds.
        ASSERT_EQ(intrude({"squat", sPath, c.pszKind}), "0");
        std::pair<int, std::string> failure = setUpFailure(sName);
        EXPECT_EQ(failure.first, EADDRINUSE);
        EXPECT_NE(failure.second.find("Socket file " + sPath + ": the path is taken by " + c.sWhat +
                                      ", which is left alone"),
                  std::string::npos)
            << failure.second;
        struct stat st = statusOf(sPath);
        EXPECT_NE(st.st_mode, 0u);
        EXPECT_EQ(st.st_uid, m_nUid) << "still the squatter's";
    }
    // A stale socket of our own there is replaced as anywhere else.
    kvtest::makeStaleSocket(m_sShared + "/pxintf-own");
    expectServes("pxintf-own");
}

TEST_F(PipeIntruderTest, AnotherUserCannotTakeOverALiveSocket) {
    kvtest::ScopedEnv env("KVNET_PIPE_DIR", m_sShared.c_str());
    // In a sticky directory a file can be removed only by its owner, the directory's owner or
    // root. Nobody is none of these, so unlinking the server's socket fails with EPERM, and the
    // name stays taken for bind.
    KovaPipeServer server("mine");
    const std::string sPath = m_sShared + "/mine";
    // Neither removed (EPERM) nor bound over (EADDRINUSE).
    EXPECT_EQ(intrude({"steal", sPath}), std::to_string(EPERM) + " " + std::to_string(EADDRINUSE));
    KovaPipeConnection client("mine");
    client.transfer(9);
    auto spAccepted = acceptWithin(server);
    ASSERT_TRUE(spAccepted);
    EXPECT_EQ(spAccepted->receiveInt(), 9);

    // Where others may write without the sticky bit, no server starts at all.
    ASSERT_EQ(chmod(m_sShared.c_str(), 0777), 0);
    std::pair<int, std::string> failure = setUpFailure("other");
    EXPECT_EQ(failure.first, EPERM);
    EXPECT_NE(failure.second.find("is writable by others and has no sticky bit"), std::string::npos)
        << failure.second;
}
