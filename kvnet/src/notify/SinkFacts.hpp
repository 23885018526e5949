// What this process has learnt of the sink at one callback address, shared by every way of
// sending there: whether it answers the framed form, or reads only the plain one.
#pragma once

#include <atomic>

namespace KovaNet {
namespace detail {

struct SinkFacts {
    // The sink there has answered a framed message (and no connect has failed since).
    std::atomic<bool> m_bAnswers{false};
    // The sink there closed a framed message's connection without answering: plain form.
    std::atomic<bool> m_bPlainOnly{false};

    // Whoever listens there now may be another sink.
    void forget() {
        m_bAnswers = false;
        m_bPlainOnly = false;
    }
};

} // namespace detail
} // namespace KovaNet
