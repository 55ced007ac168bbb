// Cancellation and deadlines for work that may block: a Context is handed to
// every worker; only its owner cancels it. Cancelling a context cancels all
// contexts derived from it and runs their cancel callbacks, which close
// sockets, abort transfers and kill children so that blocking calls return.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "common/error.h"

namespace tavo {

using SteadyClock = std::chrono::steady_clock;

// Err() of a context cancelled by its owner.
inline const Error ErrCanceled = Error::New("context canceled");
// Err() of a context whose deadline passed.
inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Empty once the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // Why the context ended: the cause given to the cancel function, else Err().
  Error Cause() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyClock::time_point> Deadline() const;

  // A token that is stopped when the context ends, for std::stop_callback and
  // std::condition_variable_any waits.
  std::stop_token Token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;

  friend struct ContextAccess;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// A child that ends when its parent ends or when the returned function is
// called, whichever comes first. Calling the function again does nothing.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// A child that also ends at the deadline (the earlier of its own and its parent's).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration timeout);
// A context that lives on after `parent` is cancelled: for the reports that
// must still go out while the agent stops. Combine with WithTimeout.
Context WithoutCancel(const Context& parent);

// Runs `fn` once when the context ends (at once, on this thread, if it already
// has). Destroying the registration removes the callback, waiting for it to
// finish if it is running on another thread.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

// Sleeps for `d` or until the context ends; true when the whole time passed.
bool Sleep(const Context& ctx, SteadyClock::duration d);
// Sleeps until `t` or until the context ends; true when `t` was reached.
bool SleepUntil(const Context& ctx, SteadyClock::time_point t);

}  // namespace tavo
