// Small concurrency helpers: data guarded by its own lock, a latch that tells
// when something ended, and a ticker that keeps at most one missed tick.
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "common/context.h"

namespace tavo {

// A value that can only be reached with its lock held.
template <typename T>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : value_(std::move(value)) {}

  class Locked {
   public:
    Locked(std::mutex& mu, T& value) : lock_(mu), value_(value) {}
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T& value_;
  };

  Locked Lock() { return Locked(mu_, value_); }

  // Runs fn(value) with the lock held and returns what it returns.
  template <typename F>
  auto With(F&& fn) {
    std::lock_guard l(mu_);
    return std::forward<F>(fn)(value_);
  }

  T Get() const {
    std::lock_guard l(mu_);
    return value_;
  }

  void Set(T value) {
    std::lock_guard l(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A latch closed once when something ends; any number of threads wait for it.
class Done {
 public:
  void Close();
  bool Closed() const;
  void Wait() const;
  // True when closed within `d`.
  bool WaitFor(SteadyClock::duration d) const;
  // True when closed before the context ended.
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

// Ticks every `period` from its creation. A tick that nobody waited for is
// held, but only one: a slow consumer gets one immediate tick and then the
// regular rhythm again, never a burst.
class Ticker {
 public:
  explicit Ticker(SteadyClock::duration period);

  // Waits for the next tick; false when the context ended first.
  bool Wait(const Context& ctx);
  // Restarts the rhythm with a new period from now, dropping a held tick.
  void Reset(SteadyClock::duration period);

 private:
  SteadyClock::duration period_;
  SteadyClock::time_point next_;
};

}  // namespace tavo
