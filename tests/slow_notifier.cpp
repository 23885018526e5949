// A raw plain notifier in a process of its own, with SIGPIPE at its default disposition (as a
// program that never touches it): writes a callback handle, pauses inside its message, then
// writes the content (the base content, a long) and a second write after it, closes and exits 0.
// A sink that closes on it while it writes kills it with SIGPIPE.
//   slow_notifier pipe SOCKET_PATH HANDLE VALUE PAUSE_MS
//   slow_notifier socket PORT HANDLE VALUE PAUSE_MS        (TCP to 127.0.0.1)
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

std::string be32(uint32_t n) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) {
        s[static_cast<std::size_t>(i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    }
    return s;
}

// A plain write, as a notifier that knows nothing of MSG_NOSIGNAL makes it.
bool writeAll(int fd, const std::string& s) {
    std::size_t nDone = 0;
    while (nDone < s.size()) {
        ssize_t n = ::write(fd, s.data() + nDone, s.size() - nDone);
        if (n <= 0) {
            return false;
        }
        nDone += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: slow_notifier pipe|socket WHERE HANDLE VALUE PAUSE_MS\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_DFL);
    std::string sTransport = argv[1];
    uint32_t nHandle = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    uint32_t nValue = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    int nPauseMs = std::atoi(argv[5]);
    int fd = -1;
    if (sTransport == "pipe") {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[2]);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::printf("connect failed %d\n", errno);
            return 1;
        }
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            std::printf("connect failed %d\n", errno);
            return 1;
        }
    }
    bool bOk = writeAll(fd, be32(nHandle) + std::string(4, '\0'));
    // The pause inside the message is the behaviour under test.
    std::this_thread::sleep_for(std::chrono::milliseconds(nPauseMs));
    bOk = bOk && writeAll(fd, be32(nValue) + std::string(4, '\0'));
    bOk = bOk && writeAll(fd, std::string(8, 'x'));
    ::close(fd);
    std::printf("%s\n", bOk ? "sent" : "write failed");
    return 0;
}
