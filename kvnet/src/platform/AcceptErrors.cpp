#include "platform/AcceptErrors.hpp"

#include <cerrno>
#include <cstddef>

namespace KovaNet {
namespace detail {

namespace {

using A = AcceptAction;

struct Row {
    int nError;
    // By AcceptSite: TCP server, UDP server, pipe server, sink stream, sink datagram.
    AcceptAction actions[5];
};

// EINTR on the stream sites is repeated inside acceptConnection; the row says so. On the
// datagram sites it comes back from the receive, which a UDP server has always taken as the
// end of its wait.
constexpr Row kRows[] = {
    {EINTR, {A::Again, A::EndWithCode, A::Again, A::Again, A::Again}},
    {EAGAIN, {A::WaitAgain, A::WaitAgain, A::WaitAgain, A::WaitAgain, A::WaitAgain}},
#if EWOULDBLOCK != EAGAIN
    {EWOULDBLOCK, {A::WaitAgain, A::WaitAgain, A::WaitAgain, A::WaitAgain, A::WaitAgain}},
#endif
    // A client that left before it was taken.
    {ECONNABORTED, {A::Pause, A::Pause, A::WaitAgain, A::Skip, A::Skip}},
    {EPROTO, {A::Pause, A::Pause, A::Fail, A::Skip, A::Skip}},
    {EPERM, {A::Pause, A::Pause, A::Fail, A::Skip, A::Skip}},
    // The listening socket is gone or was never one.
    {EBADF, {A::End, A::EndWithCode, A::Fail, A::LogAndWait, A::Skip}},
    {ENOTSOCK, {A::End, A::EndWithCode, A::Fail, A::LogAndWait, A::Skip}},
    {ENONET, {A::End, A::EndWithCode, A::Fail, A::LogAndWait, A::Skip}},
    {EHOSTDOWN, {A::End, A::EndWithCode, A::Fail, A::LogAndWait, A::Skip}},
    {ECONNRESET, {A::Pause, A::EndWithCode, A::Fail, A::LogAndWait, A::Skip}},
    // Shortages: descriptors, then memory.
    {EMFILE, {A::Pause, A::Pause, A::PauseThenFail, A::Evict, A::Skip}},
    {ENFILE, {A::Pause, A::Pause, A::PauseThenFail, A::Evict, A::Skip}},
    {ENOBUFS, {A::Pause, A::Pause, A::PauseThenFail, A::Pause, A::Pause}},
    {ENOMEM, {A::Pause, A::Pause, A::PauseThenFail, A::Pause, A::Pause}},
};

// Every other error.
constexpr AcceptAction kOtherwise[5] = {A::Pause, A::Pause, A::Fail, A::LogAndWait, A::Skip};

} // namespace

AcceptAction acceptAction(AcceptSite eSite, int nError) {
    std::size_t nSite = static_cast<std::size_t>(eSite);
    for (const Row& row : kRows) {
        if (row.nError == nError) {
            return row.actions[nSite];
        }
    }
    return kOtherwise[nSite];
}

const char* actionName(AcceptAction eAction) {
    switch (eAction) {
    case A::Again:
        return "Again";
    case A::Skip:
        return "Skip";
    case A::WaitAgain:
        return "WaitAgain";
    case A::LogAndWait:
        return "LogAndWait";
    case A::Pause:
        return "Pause";
    case A::Evict:
        return "Evict";
    case A::End:
        return "End";
    case A::EndWithCode:
        return "EndWithCode";
    case A::Fail:
        return "Fail";
    case A::PauseThenFail:
        return "PauseThenFail";
    }
    return "?";
}

} // namespace detail
} // namespace KovaNet
