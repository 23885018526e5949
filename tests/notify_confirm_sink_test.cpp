// Confirmed and kept delivery end to end, against the library's own callback sink: every
// notification reaches its callback once and is confirmed, and each refusal of the sink comes
// back with its own code.
#include "KovaException.hpp"
#include "KovaLibraryCallbackSink.hpp"
#include "KovaNotification.hpp"
#include "KovaNotificationCallback.hpp"
#include "KovaProxyDependent.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace KovaNet;
using KovaSupport::KovaException;
using KovaSupport::KovaNotification;

namespace {

// Records the base content (a long) of each notification; throws for the ids it is told to.
class RecordingCallback : public KovaNotificationCallback {
public:
    // The default -1 matches no id that these tests send, so a callback made without the second
    // argument accepts everything.
    explicit RecordingCallback(int nId, long nThrowFor = -1)
        : KovaNotificationCallback(nId), m_nThrowFor(nThrowFor) {}

    // Returns a copy made under the lock, so a test can walk the result while later callbacks
    // still write to the original.
    std::map<long, int> values() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }

protected:
    void doCallback(KovaSmartPointer<KovaConnection>& spConnection) override {
        long nValue = spConnection->receiveLong();
        // The throw comes before the count, so a refused value leaves no entry in the map.
        if (nValue == m_nThrowFor) {
            throw std::runtime_error("refused by the test");
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // A new key starts at zero, so one delivery gives 1 and a repeated one gives 2, which is
        // how the tests detect duplicates.
        ++m_values[nValue];
    }

private:
    long m_nThrowFor;
    std::mutex m_mutex;
    std::map<long, int> m_values;
};

class SinkEndToEnd : public ::testing::TestWithParam<std::string> {
protected:
    SinkEndToEnd()
        : m_pipeDir("KVNET_PIPE_DIR", m_dir.path().c_str()),
          m_transport("PXINTF_CALLB_CONN_TYPE", GetParam().c_str()),
          m_sink(new KovaLibraryCallbackSink("e2e")) {}

    // A callback registered at the sink; the sink holds it.
    RecordingCallback* add(long nThrowFor = -1) {
        // The id has to come from the container first, because the callback takes it in its
        // constructor and tests later use it as the proxy's handle.
        KovaCallbackContainer& container = m_sink->getCallbackContainer();
        auto* p = new RecordingCallback(container.getNewId(), nThrowFor);
        container.add(p);
        return p;
    }

    KovaSmartPointer<KovaProxyDependent> proxy(long hDependent,
                                               KovaProxyDependent::Delivery eDelivery) {
        KovaSmartPointer<KovaProxyDependent> sp(
            new KovaProxyDependent(m_sink->getCallbackAddress(), hDependent));
        sp->setDelivery(eDelivery);
        return sp;
    }

    // The order of these members matters: the directory must exist before its path goes into the
    // environment, and both variables must be set before the sink is built. Destruction runs the
    // other way, so the sink goes first.
    kvtest::TempDir m_dir;
    kvtest::ScopedEnv m_pipeDir;
    kvtest::ScopedEnv m_transport;
    std::unique_ptr<KovaLibraryCallbackSink> m_sink;
};

const KovaProxyDependent::Delivery kNewModes[] = {KovaProxyDependent::DeliveryConfirmed,
                                                  KovaProxyDependent::DeliveryKept};

} // namespace

TEST_P(SinkEndToEnd, EveryNotificationArrivesOnceAndIsConfirmed) {
    for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
        SCOPED_TRACE("delivery " + std::to_string(eDelivery));
        // A fresh callback for each mode keeps the counts apart, since both modes send the ids 1
        // to 50.
        RecordingCallback* pCallback = add();
        auto spProxy = proxy(pCallback->getId(), eDelivery);
        for (int nId = 1; nId <= 50; ++nId) {
            spProxy->remoteNotify(KovaNotification(nId));
            if (eDelivery == KovaProxyDependent::DeliveryConfirmed) {
                // Returned after the callback: it has run already.
                EXPECT_EQ(pCallback->values().count(nId), 1u);
                EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
            }
        }
        // In kept mode answers may still be outstanding here, so the map is read only after the
        // flush.
        spProxy->flush();
        EXPECT_EQ(spProxy->getLastConfirmation(), KovaProxyDependent::Confirmed);
        std::map<long, int> values = pCallback->values();
        // The size shows that nothing was lost, and the counts below show that nothing came twice.
        EXPECT_EQ(values.size(), 50u);
        for (const auto& item : values) {
            EXPECT_EQ(item.second, 1) << item.first;
        }
    }
}

TEST_P(SinkEndToEnd, RefusalsComeBackWithTheirCodes) {
    RecordingCallback* pCallback = add(7);
    struct Case {
        long hDependent;
        int nNotification;
        int nCode;
        const char* pszReason;
    };
    // The first case reaches the callback and makes it throw on 7. The second uses a handle 1000
    // above the one registered here and sends 1, which the callback would accept, so the handle
    // alone causes the refusal.
    const Case cases[] = {
        {pCallback->getId(), 7, EREMOTEIO, "callback failed"},
        {pCallback->getId() + 1000, 1, ENXIO, "unknown handle"},
    };
    for (KovaProxyDependent::Delivery eDelivery : kNewModes) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.pszReason) + " delivery " + std::to_string(eDelivery));
            // A new proxy for each case keeps a refusal from one case out of the next.
            auto spProxy = proxy(c.hDependent, eDelivery);
            try {
                spProxy->remoteNotify(KovaNotification(c.nNotification));
                // A kept notification may be refused only after remoteNotify has returned, so the
                // flush belongs inside the try block as well.
                spProxy->flush();
                ADD_FAILURE() << "no refusal";
            } catch (const KovaException& e) {
                EXPECT_EQ(e.getCode(), c.nCode) << e.getText();
                EXPECT_NE(e.getText().find(c.pszReason), std::string::npos) << e.getText();
            }
        }
    }
    // The sink goes on serving the callback.
    auto spProxy = proxy(pCallback->getId(), KovaProxyDependent::DeliveryKept);
    spProxy->remoteNotify(KovaNotification(8));
    spProxy->flush();
    EXPECT_EQ(pCallback->values().count(8), 1u);
}

TEST_P(SinkEndToEnd, ThreadsOnOneKeptConnection) {
    RecordingCallback* pCallback = add();
    constexpr int kThreads = 4;
    constexpr int kEach = 200;
    std::vector<KovaSmartPointer<KovaProxyDependent>> proxies;
    for (int t = 0; t < kThreads; ++t) {
        // All proxies are added before the first thread starts, so the vector does not change
        // while the threads index it.
        proxies.push_back(proxy(pCallback->getId(), KovaProxyDependent::DeliveryKept));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing t.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Each thread has its own id range: thread 3 sends 30000 to 30199. With kEach
                // below 10000 the ranges cannot overlap, so a count above 1 means a repeated
                // delivery.
                proxies[t]->remoteNotify(KovaNotification(t * 10000 + i));
            }
            // Each thread flushes its own proxy, so after the joins the map can be checked for all
            // 800 ids.
            proxies[t]->flush();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::map<long, int> values = pCallback->values();
    EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& item : values) {
        EXPECT_EQ(item.second, 1) << item.first;
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, SinkEndToEnd, ::testing::Values("pipe", "socket"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // The transport name becomes the test name's suffix, which googletest
                             // limits to letters, digits and underscores.
                             return info.param;
                         });
