// The callback sink's handling of one incoming notification, apart from its thread and server:
// find the callback under the registry lock and run it. Internal to the library; kept separate
// so that it can be driven with an in-memory connection.
#pragma once

#include "KovaCallbackContainer.hpp"
#include "KovaConnection.hpp"
#include "KovaCriticalSection.hpp"
#include "KovaSmartPointer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace KovaNet {
namespace detail {

enum class CallbackOutcome { Delivered, UnknownHandle, Threw };

// A callable passed down a call, not kept: no allocation, whatever it captures.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
public:
    FunctionRef() = default;
    FunctionRef(std::nullptr_t) {}
    template <typename F,
              typename = std::enable_if_t<!std::is_same<std::decay_t<F>, FunctionRef>::value>>
    FunctionRef(F&& f)
        : m_pObject(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          m_pCall([](void* p, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(p))(std::forward<Args>(args)...);
          }) {}
    explicit operator bool() const { return m_pCall != nullptr; }
    R operator()(Args... args) const { return m_pCall(m_pObject, std::forward<Args>(args)...); }

private:
    void* m_pObject = nullptr;
    R (*m_pCall)(void*, Args...) = nullptr;
};

// The registry lock a running callback is under, where a sink destroyed by that callback (on
// the same thread) can give it up before its registry goes; only the sink thread touches it.
struct DispatchState {
    KovaSupport::KovaCriticalSection* pLock = nullptr;

    // Publishes the lock while a callback runs.
    class Holding {
    public:
        Holding(DispatchState* pState, KovaSupport::KovaCriticalSection& lock) : m_pState(pState) {
            if (m_pState) {
                m_pState->pLock = &lock;
            }
        }
        ~Holding() {
            if (m_pState) {
                m_pState->pLock = nullptr;
            }
        }
        Holding(const Holding&) = delete;
        Holding& operator=(const Holding&) = delete;

    private:
        DispatchState* m_pState;
    };
};

// Runs the callback registered under nHandle with the connection that makeConnection gives
// (called only when a callback is found, under the registry lock). A KovaException from the
// callback gives its code and text, any other exception code 0 and its words. onReturned, when
// given, runs once the callback has returned, still under the lock, so that a thread that takes
// the registry lock after hearing from a callback sees what onReturned recorded. The callback
// reference, the lock and then (by the caller) the connection are released, in that order.
// pDispatch, when given, shows the lock to a sink destroyed by the callback.
CallbackOutcome runCallback(KovaCallbackContainer& container, uint32_t nHandle,
                            const KovaString& sAddress,
                            FunctionRef<KovaSmartPointer<KovaConnection>&()> makeConnection,
                            int& nCode, KovaString& sFailure,
                            FunctionRef<void()> onReturned = nullptr,
                            DispatchState* pDispatch = nullptr);

// Reads the handle from the connection and runs its callback. Every failure (a short or
// malformed message, a throwing callback) ends only this notification and is logged; returns
// the code of a KovaException, or 0.
int dispatchNotification(KovaCallbackContainer& container,
                         KovaSupport::KovaSmartPointer<KovaConnection>& spConnection,
                         const KovaString& sAddress);

} // namespace detail
} // namespace KovaNet
