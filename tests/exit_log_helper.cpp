// Logs from the main thread, then again from a static object's destructor while the process
// exits, after the thread's own objects are gone. Prints "done" before it returns from main.
#include "KovaLogging.hpp"

#include <cstdio>

namespace {

struct LogsAtExit {
    ~LogsAtExit() {
        KOVA_LOG(1) << "exit_log_helper: a record written while the process exits"
                    << KovaSupport::endrecord;
    }
};

LogsAtExit g_logsAtExit;

} // namespace

int main() {
    auto& logging = KovaSupport::KovaLogging::getInstance();
    logging.setLogLevel(9);
    logging.setAccessAllowed(true);
    // Long enough that the thread's record keeps its text on the heap.
    KOVA_LOG(1) << "exit_log_helper: a record of the main thread, long enough for the heap"
                << KovaSupport::endrecord;
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
