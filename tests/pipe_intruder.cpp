// Another local user in the pipe directory, for the pipe security tests: started as root, it
// becomes the given user and then does one thing to a path, printing one line of errno values
// (0 for success).
//   pipe_intruder UID GID squat PATH file|link|socket   puts an entry of that kind at PATH
//   pipe_intruder UID GID steal PATH                    removes PATH and binds its own socket
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int bindAt(const char* pszPath, bool bKeep) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, pszPath, sizeof address.sun_path - 1);
    int nRc =
        bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    if (!bKeep || nRc != 0) {
        close(fd);
    }
    return nRc;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: pipe_intruder UID GID squat|steal PATH [KIND]\n");
        return 2;
    }
    uid_t nUid = static_cast<uid_t>(std::strtoul(argv[1], nullptr, 10));
    gid_t nGid = static_cast<gid_t>(std::strtoul(argv[2], nullptr, 10));
    if (setgroups(0, nullptr) != 0 || setgid(nGid) != 0 || setuid(nUid) != 0) {
        std::printf("cannot become %u:%u: %s\n", nUid, nGid, std::strerror(errno));
        return 1;
    }
    std::string sCommand = argv[3];
    const char* pszPath = argv[4];
    if (sCommand == "squat" && argc == 6) {
        std::string sKind = argv[5];
        int nRc = 0;
        if (sKind == "file") {
            int fd = open(pszPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            nRc = fd < 0 ? errno : 0;
            if (fd >= 0) {
                close(fd);
            }
        } else if (sKind == "link") {
            nRc = symlink("/etc/passwd", pszPath) == 0 ? 0 : errno;
        } else if (sKind == "socket") {
            nRc = bindAt(pszPath, false);
        } else {
            return 2;
        }
        std::printf("%d\n", nRc);
    } else if (sCommand == "steal") {
        int nUnlink = unlink(pszPath) == 0 ? 0 : errno;
        int nBind = bindAt(pszPath, false);
        std::printf("%d %d\n", nUnlink, nBind);
    } else {
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
