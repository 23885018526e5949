// Shared parts of the local pipe tests: a fresh pipe directory per test and a bounded accept.
#pragma once

#include "KovaIPCServer.hpp"
#include "KovaPipeServer.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace kvtest {

// Every test gets its own pipe directory, given without the trailing "/" so that the path rule
// has to add it.
class PipeTest : public ::testing::Test {
protected:
    PipeTest() : m_env("KVNET_PIPE_DIR", m_dir.path().c_str()) {}

    std::string socketPath(const std::string& sName) const { return m_dir.dir() + sName; }

    TempDir m_dir;
    ScopedEnv m_env;
};

// Waits for one client. If none comes in time a watchdog closes the server (again and again,
// since a close that lands just before the wait starts only releases the server), so a fault
// fails the test instead of hanging it.
inline KovaSupport::KovaSmartPointer<KovaNet::KovaConnection>
acceptWithin(KovaNet::KovaIPCServer& server,
             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::mutex mutex;
    std::condition_variable done;
    bool bDone = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (done.wait_for(lock, timeout, [&] { return bDone; })) {
            return;
        }
        for (int i = 0; i < 1000 && !bDone; ++i) {
            server.close();
            done.wait_for(lock, std::chrono::milliseconds(10), [&] { return bDone; });
        }
    });
    auto finish = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            bDone = true;
        }
        done.notify_all();
        watchdog.join();
    };
    KovaSupport::KovaSmartPointer<KovaNet::KovaConnection> spConnection;
    try {
        spConnection = server.waitForClient(false);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return spConnection;
}

} // namespace kvtest
