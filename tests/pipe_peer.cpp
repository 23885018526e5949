// Helper process for the local pipe tests: a client in a process of its own, optionally
// running as another user. Prints one result line on standard output.
//   pipe_peer roundtrip NAME        sends typed values, prints the server's answer
//   pipe_peer connect NAME UID GID  drops to UID:GID, connects and sends the int 42
#include "KovaException.hpp"
#include "KovaPipeConnection.hpp"

#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

using KovaNet::KovaPipeConnection;
using KovaSupport::KovaException;

namespace {

int fail(const KovaException& e) {
    std::printf("error %d %s\n", e.getCode(), e.getText().c_str());
    std::fflush(stdout);
    return 1;
}

int roundTrip(const char* pszName) {
    KovaPipeConnection connection(pszName);
    try {
        connection.transfer(258);
        connection.transfer(static_cast<short>(-2));
        connection.transfer(4294967296L + 7);
        connection.transfer(false);
        connection.transfer(KovaSupport::KovaString("from child"));
        connection.transfer(KovaSupport::KovaString());
        connection.transferError();
        KovaSupport::KovaString sAnswer = connection.receiveString();
        long nAnswer = connection.receiveLong();
        std::printf("answer %s %ld\n", sAnswer.c_str(), nAnswer);
    } catch (const KovaException& e) {
        return fail(e);
    }
    std::fflush(stdout);
    return 0;
}

int connectAs(const char* pszName, uid_t nUid, gid_t nGid) {
    if (setgroups(0, nullptr) != 0 || setgid(nGid) != 0 || setuid(nUid) != 0) {
        std::printf("setup-failed\n");
        std::fflush(stdout);
        return 3;
    }
    // Changing the user makes the process undumpable, which would stop a leak checker.
    prctl(PR_SET_DUMPABLE, 1);
    KovaPipeConnection connection(pszName);
    try {
        connection.transfer(42);
    } catch (const KovaException& e) {
        return fail(e);
    }
    std::printf("connected\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string sCommand = argc > 1 ? argv[1] : "";
    if (sCommand == "roundtrip" && argc == 3) {
        return roundTrip(argv[2]);
    }
    if (sCommand == "connect" && argc == 5) {
        return connectAs(argv[2], static_cast<uid_t>(std::strtoul(argv[3], nullptr, 10)),
                         static_cast<gid_t>(std::strtoul(argv[4], nullptr, 10)));
    }
    std::fprintf(stderr, "usage: pipe_peer roundtrip NAME | connect NAME UID GID\n");
    return 2;
}
