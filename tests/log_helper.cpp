// Child process for the logging tests: reports the level and access that the environment set,
// then writes one record at level 3 and one at level 4 with standard error sent to standard
// output, so the parent sees exactly what reached the stream.
#include "KovaLogging.hpp"

#include <cstdio>
#include <unistd.h>

int main() {
    auto& log = KovaSupport::KovaLogging::getInstance();
    std::printf("access %d level %d\n", log.isAccessAllowed() ? 1 : 0, log.getLogLevel());
    std::fflush(stdout);
    dup2(STDOUT_FILENO, STDERR_FILENO);
    KOVA_LOG(3) << "helper record " << 42 << KovaSupport::endrecord;
    KOVA_LOG(10) << "too detailed" << KovaSupport::endrecord;
    return 0;
}
