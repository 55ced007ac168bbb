#include "common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/sync.h"

namespace tavo {

struct Context::State {
  std::stop_source source;
  Mutex mu;
  Error err TAVO_GUARDED_BY(mu);
  Error cause TAVO_GUARDED_BY(mu);
  std::optional<SteadyClock::time_point> deadline TAVO_GUARDED_BY(mu);
  // Ends this context when the parent ends; unregisters when this one goes.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;
  // The deadline's entry in the timer queue, removed on cancellation.
  std::optional<std::uint64_t> timer TAVO_GUARDED_BY(mu);
};

struct ContextAccess {
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.state_; }
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

using State = Context::State;

// One thread for every deadline in the process. It holds weak references only,
// so a context that is gone is never kept alive by its pending deadline.
class Timers {
 public:
  static Timers& get() {
    // Deliberately never destroyed: contexts may be cancelled during static
    // destruction, and the thread must outlive every one of them.
    static Timers* t = new Timers();
    return *t;
  }

  std::uint64_t add(SteadyClock::time_point at, std::function<void()> fn) {
    MutexLock l(mu_);
    std::uint64_t id = ++next_;
    queue_.emplace(Key{at, id}, std::move(fn));
    if (!started_) {
      started_ = true;
      // Lives as long as the process: Timers is never destroyed.
      std::thread([this] { loop(); }).detach();
    }
    cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    MutexLock l(mu_);
    std::erase_if(queue_, [id](const auto& e) { return e.first.id == id; });
  }

 private:
  struct Key {
    SteadyClock::time_point at;
    std::uint64_t id;
    bool operator<(const Key& o) const { return at != o.at ? at < o.at : id < o.id; }
  };

  void loop() {
    MutexLock l(mu_);
    for (;;) {
      if (queue_.empty()) {
        l.Wait(cv_);
        continue;
      }
      auto first = queue_.begin();
      // Copy the time: remove() may free the entry while this thread waits.
      if (const auto at = first->first.at; SteadyClock::now() < at) {
        l.WaitUntil(cv_, at);
        continue;
      }
      auto fn = std::move(first->second);
      queue_.erase(first);
      l.Unlock();
      fn();
      l.Lock();
    }
  }

  Mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, std::function<void()>> queue_ TAVO_GUARDED_BY(mu_);
  std::uint64_t next_ TAVO_GUARDED_BY(mu_) = 0;
  bool started_ TAVO_GUARDED_BY(mu_) = false;
};

void cancel(State& s, const Error& err, const Error& cause) {
  std::optional<std::uint64_t> timer;
  {
    MutexLock l(s.mu);
    if (s.err) return;
    s.err = err;
    s.cause = cause ? cause : err;
    timer = s.timer;
  }
  if (timer) Timers::get().remove(*timer);
  s.source.request_stop();
}

std::shared_ptr<State> newChild(const Context& parent) {
  auto s = std::make_shared<State>();
  const auto& ps = ContextAccess::state(parent);
  {
    MutexLock l(s->mu);
    s->deadline = parent.Deadline();
  }
  std::weak_ptr<State> weak = s;
  s->parentLink.emplace(ps->source.get_token(), std::function<void()>([weak, ps] {
                          if (auto child = weak.lock()) {
                            Error err, cause;
                            {
                              MutexLock l(ps->mu);
                              err = ps->err;
                              cause = ps->cause;
                            }
                            cancel(*child, err, cause);
                          }
                        }));
  return s;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> background = [] {
    auto s = std::make_shared<State>();
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(background);
}

Error Context::Err() const {
  MutexLock l(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  MutexLock l(state_->mu);
  return state_->cause;
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  MutexLock l(state_->mu);
  return state_->deadline;
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = newChild(parent);
  return {ContextAccess::make(s), [s](Error cause) { cancel(*s, ErrCanceled, cause); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = newChild(parent);
  return {ContextAccess::make(s), [s] { cancel(*s, ErrCanceled, {}); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyClock::time_point deadline) {
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto s = newChild(parent);
  {
    MutexLock l(s->mu);
    s->deadline = deadline;
  }
  if (SteadyClock::now() >= deadline) {
    cancel(*s, ErrDeadlineExceeded, {});
  } else {
    std::weak_ptr<State> weak = s;
    auto id = Timers::get().add(deadline, [weak] {
      if (auto c = weak.lock()) cancel(*c, ErrDeadlineExceeded, {});
    });
    MutexLock l(s->mu);
    if (s->err) {
      Timers::get().remove(id);  // ended by the parent in between
    } else {
      s->timer = id;
    }
  }
  return {ContextAccess::make(s), [s] { cancel(*s, ErrCanceled, {}); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, SteadyClock::duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

Context WithoutCancel(const Context&) {
  // Contexts carry no values, so what outlives the parent is a fresh root.
  return Context::Background();
}

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) : cb_(ctx.Token(), std::move(fn)) {}

bool SleepUntil(const Context& ctx, SteadyClock::time_point t) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait_until(l, ctx.Token(), t, [] { return false; });
  return !ctx.Done() && SteadyClock::now() >= t;
}

bool Sleep(const Context& ctx, SteadyClock::duration d) {
  return SleepUntil(ctx, SteadyClock::now() + d);
}

}  // namespace tavo
