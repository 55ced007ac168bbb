// Concurrency building blocks: a mutex that clang's thread-safety analysis
// understands, data guarded by its own lock, a queue between threads, a
// latch that tells when something ended, a ticker that keeps at most one
// missed tick, and a group of tasks that end together.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

// Lock annotations for clang's -Wthread-safety (the thread-safety preset
// builds with it); other compilers ignore them.
#if defined(__clang__)
#define TAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVO_THREAD_ANNOTATION(x)
#endif
#define TAVO_CAPABILITY(x) TAVO_THREAD_ANNOTATION(capability(x))
#define TAVO_SCOPED_CAPABILITY TAVO_THREAD_ANNOTATION(scoped_lockable)
#define TAVO_GUARDED_BY(x) TAVO_THREAD_ANNOTATION(guarded_by(x))
#define TAVO_PT_GUARDED_BY(x) TAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define TAVO_REQUIRES(...) TAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVO_EXCLUDES(...) TAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVO_ACQUIRE(...) TAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVO_RELEASE(...) TAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVO_TRY_ACQUIRE(...) TAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TAVO_NO_THREAD_SAFETY_ANALYSIS TAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavo {

// std::mutex with the annotations libstdc++ lacks. It is BasicLockable, so a
// std::condition_variable_any waits on it directly.
class TAVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() TAVO_ACQUIRE() { mu_.lock(); }
  void unlock() TAVO_RELEASE() { mu_.unlock(); }
  bool try_lock() TAVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class TAVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TAVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TAVO_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the lock for a while, and takes it again.
  void Unlock() TAVO_RELEASE() { mu_.unlock(); }
  void Lock() TAVO_ACQUIRE() { mu_.lock(); }

  // Waits on `cv` until `ready()` holds; the lock is held when `ready` runs
  // and when this returns.
  template <typename Pred>
  void Wait(std::condition_variable_any& cv, Pred ready) {
    cv.wait(mu_, std::move(ready));
  }
  // The same, but gives up at `deadline`; returns ready().
  template <typename Pred>
  bool WaitUntil(std::condition_variable_any& cv, SteadyClock::time_point deadline, Pred ready) {
    return cv.wait_until(mu_, deadline, std::move(ready));
  }
  // Waits on `cv` until notified or `deadline`, whichever comes first.
  void WaitUntil(std::condition_variable_any& cv, SteadyClock::time_point deadline) {
    cv.wait_until(mu_, deadline);
  }
  void Wait(std::condition_variable_any& cv) { cv.wait(mu_); }
  // The same, but gives up when the context ends; returns ready().
  template <typename Pred>
  bool Wait(std::condition_variable_any& cv, const Context& ctx, Pred ready) {
    return cv.wait(mu_, ctx.Token(), std::move(ready));
  }

 private:
  Mutex& mu_;
};

// A value that can only be reached with its lock held.
template <typename T>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : value_(std::move(value)) {}

  // The value with the lock held for the life of this object.
  class Locked {
   public:
    T& operator*() { return value_; }
    T* operator->() { return &value_; }

   private:
    friend class Synchronized;
    Locked(Mutex& mu, T& value) : lock_(mu), value_(value) {}
    std::unique_lock<Mutex> lock_;
    T& value_;
  };

  // The analysis cannot follow a lock handed out in an object; Locked keeps
  // it for exactly as long as the reference it gives.
  Locked Lock() TAVO_NO_THREAD_SAFETY_ANALYSIS { return Locked(mu_, value_); }

  // Runs fn(value) with the lock held and returns what it returns.
  template <typename F>
  auto With(F&& fn) {
    MutexLock l(mu_);
    return std::forward<F>(fn)(value_);
  }

  T Get() const {
    MutexLock l(mu_);
    return value_;
  }

  void Set(T value) {
    MutexLock l(mu_);
    value_ = std::move(value);
  }

 private:
  mutable Mutex mu_;
  T value_ TAVO_GUARDED_BY(mu_){};
};

// A queue between threads. Push never blocks. PopUntil is the loop's wait:
// it returns an item, or nothing once `ready` holds (it is evaluated under
// the queue's lock, so a producer of that condition calls Notify after
// making it true) or the deadline passes. Pop is the consumer's wait: an
// item, or nothing once the queue is closed and empty.
template <typename T>
class Queue {
 public:
  void Push(T item) {
    {
      MutexLock l(mu_);
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  void Close() {
    {
      MutexLock l(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Wakes a PopUntil whose `ready` may have become true.
  void Notify() {
    { MutexLock l(mu_); }
    cv_.notify_all();
  }

  std::optional<T> Pop() {
    MutexLock l(mu_);
    l.Wait(cv_, [&]() TAVO_REQUIRES(mu_) { return !items_.empty() || closed_; });
    return take();
  }

  // No deadline when `deadline` is empty.
  std::optional<T> PopUntil(std::optional<SteadyClock::time_point> deadline,
                            const std::function<bool()>& ready = {}) {
    MutexLock l(mu_);
    const auto wake = [&]() TAVO_REQUIRES(mu_) { return !items_.empty() || (ready && ready()); };
    if (deadline) {
      l.WaitUntil(cv_, *deadline, wake);
    } else {
      l.Wait(cv_, wake);
    }
    return take();
  }

  std::optional<T> TryPop() {
    MutexLock l(mu_);
    return take();
  }

 private:
  std::optional<T> take() TAVO_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_ TAVO_GUARDED_BY(mu_);
  bool closed_ TAVO_GUARDED_BY(mu_) = false;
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
  mutable Mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ TAVO_GUARDED_BY(mu_) = false;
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

// Tasks that run together and end together: each runs on its own thread
// with the group's context; the first task to fail cancels that context with
// its error, so the others return too. Wait joins them all and returns the
// first error. Destroying a group cancels it and waits, so no task outlives
// the data its owner lent it.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context every task of the group gets.
  const Context& ctx() const { return ctx_; }

  void Go(std::function<Error(const Context&)> task);
  // Ends the group's context (the tasks see it ended, with `cause`).
  void Cancel(Error cause = {});
  // Joins every task started so far; the first error any of them returned.
  Error Wait();

 private:
  explicit TaskGroup(std::pair<Context, CancelCauseFunc> child);

  Context ctx_;
  CancelCauseFunc cancel_;
  Mutex mu_;
  std::vector<std::thread> threads_ TAVO_GUARDED_BY(mu_);
  Error first_ TAVO_GUARDED_BY(mu_);
};

}  // namespace tavo
