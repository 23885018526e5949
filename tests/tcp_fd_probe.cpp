// Prints what each inherited descriptor above standard error refers to, one per line.
#include <cstdio>
#include <dirent.h>
#include <string>
#include <unistd.h>

// Resolves the entries of /proc/self/fd with readlink, so that a test which starts this program
// can search its output for descriptors that survived exec.
int main() {
    DIR* pDir = opendir("/proc/self/fd");
    if (!pDir) {
        return 2;
    }
    int nOwn = dirfd(pDir);
    while (dirent* pEntry = readdir(pDir)) {
        int nFd = std::atoi(pEntry->d_name);
        // The open directory stream has its own descriptor, which was not inherited.
        if (pEntry->d_name[0] == '.' || nFd <= 2 || nFd == nOwn) {
            continue;
        }
        // readlink writes no terminator; the zeroed spare byte supplies it.
        char target[256] = {};
        std::string sPath = std::string("/proc/self/fd/") + pEntry->d_name;
        ssize_t n = readlink(sPath.c_str(), target, sizeof target - 1);
        std::printf("%d %s\n", nFd, n > 0 ? target : "?");
    }
    closedir(pDir);
    return 0;
}
