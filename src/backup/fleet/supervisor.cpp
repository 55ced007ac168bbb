#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "backup/fleet/fleet.h"
#include "backup/fleet/fleet_internal.h"
#include "platform/logfile/logfile.h"
#include "common/process.h"
#include "common/strings.h"

namespace tavo::fleet {

using internal::ErrNotConfigured;
using internal::ExecRunner;
using internal::Read;
using internal::Supervisor;

namespace {

// Indexed by the starts since the last long run; the last one repeats.
constexpr std::array<std::chrono::seconds, 4> kRestartDelays = {
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(30),
    std::chrono::seconds(60)};
// A run at least this long brings the delay back to the first.
constexpr std::chrono::seconds kLongRun{120};

// The run time in messages: to the nearest second, halves away from zero.
std::chrono::nanoseconds roundToSecond(SteadyClock::duration d) {
  using std::chrono::nanoseconds;
  const nanoseconds ns = std::chrono::duration_cast<nanoseconds>(d);
  const nanoseconds m = std::chrono::seconds(1);
  nanoseconds r = ns % m;
  if (ns < nanoseconds::zero()) {
    r = -r;
    return r + r < m ? ns + r : ns - m + r;
  }
  return r + r < m ? ns - r : ns + m - r;
}

}  // namespace

namespace internal {

// ---- TailBuffer -------------------------------------------------------------

std::size_t TailBuffer::Write(std::string_view p) {
  MutexLock lock(mu_);
  buf_.append(p);
  if (buf_.size() > kSize) buf_.erase(0, buf_.size() - kSize);
  return p.size();
}

std::vector<std::string> TailBuffer::lines() const {
  std::string held;
  {
    MutexLock lock(mu_);
    held = buf_;
  }
  std::vector<std::string> out;
  for (const std::string& line : Split(held, "\n")) {
    std::string t = TrimSpace(line);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::string TailBuffer::String() const { return Join(lines(), " | "); }

std::string TailBuffer::LastLine() const {
  auto all = lines();
  return all.empty() ? std::string() : all.back();
}

// ---- ExecRunner ---------------------------------------------------------------

std::vector<std::string> withoutLog(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-log" && i + 1 < args.size()) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

Result<Child> ExecRunner::Start(const Context& ctx, bool withLog) {
  // The supervisor ends the child through Stop, and waits for it after
  // that; a context that killed it as well would leave nothing to decide.
  (void)ctx;
  // The launcher moves the merged output while the child is waited for and
  // keeps its last kSize bytes: exactly what the tail needs.
  auto proc = tavo::Start(Context::Background(), {.program = Path,
                                                  .args = withLog ? Args : withoutLog(Args),
                                                  .env = Env,
                                                  .stdoutTo = Output::kCapture,
                                                  .stderrTo = Output::kStdout,
                                                  .captureLimit = TailBuffer::kSize});
  if (!proc) return proc.error();

  // Shared by the wait task and the stop function, which may outlive each
  // other when a stopped child is given up on.
  struct State {
    explicit State(Process p) : proc(std::move(p)) {}
    Process proc;
    TailBuffer tail;
    std::once_flag waited;
    Error outcome;
    std::atomic<bool> stopped{false};
  };
  auto st = std::make_shared<State>(std::move(*proc));

  Child child;
  child.Wait = [st]() -> Error {
    std::call_once(st->waited, [&] {
      auto status = st->proc.Wait();
      st->tail.Write(st->proc.CapturedStdout());
      const Error failed = status ? status->Err() : status.error();
      if (failed) {
        const std::string tail = st->tail.String();
        st->outcome = tail.empty() ? failed : Errorf("{} — last output: {}", failed, Quote(tail));
        return;
      }
      if (const std::string last = st->tail.LastLine(); !last.empty()) {
        st->outcome = Error::New(fmt::format("exit status 0 — last output: {}", Quote(last)));
      }
    });
    return st->outcome;
  };
  child.Stop = [st] {
    if (!st->stopped.exchange(true)) st->proc.Kill();
  };
  return child;
}

// ---- Supervisor ---------------------------------------------------------------

void Supervisor::say(const std::string& msg) const {
  if (Log) Log(msg);
}

bool Supervisor::prepareClientLog() {
  if (ClientLog.empty()) return true;
  if (Error err = logfile::Rotate(ClientLog)) {
    say(fmt::format("cannot rotate {}: {}", Quote(ClientLog), err.Text()));
  }
  auto f = logfile::Open(ClientLog);
  if (!f) {
    say(fmt::format("the client starts without its log: {} cannot be made safe to write: {}",
                    Quote(ClientLog), f.error().Text()));
    return false;
  }
  // The device agent appends to it itself.
  (void)f->Close();
  return true;
}

Error Supervisor::await(const Context& ctx, const WaitFunc& wait, const StopFunc& stop) {
  // Room for one outcome; the waiting task never blocks on handing it over.
  struct Handover {
    Mutex mu;
    std::condition_variable_any cv;
    std::optional<Error> outcome TAVO_GUARDED_BY(mu);
  };
  auto h = std::make_shared<Handover>();
  Handover& ho = *h;
  std::thread waiter([h, wait] {
    Error outcome = wait();
    {
      MutexLock lock(h->mu);
      h->outcome = std::move(outcome);
    }
    h->cv.notify_all();
  });
  const auto arrived = [&ho]() TAVO_REQUIRES(ho.mu) { return ho.outcome.has_value(); };

  std::optional<Error> outcome;
  {
    MutexLock lock(ho.mu);
    if (lock.Wait(ho.cv, ctx, arrived)) outcome = *ho.outcome;
  }
  if (outcome) {
    waiter.join();
    return *outcome;
  }
  stop();
  bool ended = false;
  {
    MutexLock lock(ho.mu);
    ended = lock.WaitUntil(ho.cv, SteadyClock::now() + stopLimit, arrived);
  }
  if (ended) {
    waiter.join();
  } else {
    // It may never come back; the task keeps what it needs alive.
    waiter.detach();
    say(fmt::format("the client did not exit within {} of being stopped",
                    FormatDuration(stopLimit)));
  }
  return errStopped;
}

void Supervisor::Run(const Context& ctx) {
  const auto now = [this] { return Now ? Now() : SteadyClock::now(); };
  std::size_t n = 0;
  while (!ctx.Done()) {
    const bool withLog = prepareClientLog();
    const auto started = now();
    auto child = Runner->Start(ctx, withLog);
    if (!child) {
      say("client start failed: " + child.error().Text());
    } else {
      say("client started");
      const Error outcome = await(ctx, child->Wait, child->Stop);
      const auto ran = now() - started;
      const std::string rounded = FormatDuration(roundToSecond(ran));
      if (ctx.Done()) {
        say("client stopped with the agent after " + rounded);
        return;
      }
      if (outcome) {
        say(fmt::format("client exited after {}: {}", rounded, outcome.Text()));
      } else {
        say("client exited after " + rounded);
      }
      if (ran >= kLongRun) n = 0;
    }
    if (ctx.Done()) return;
    const auto delay = kRestartDelays[std::min(n, kRestartDelays.size() - 1)];
    say("restarting it in " + FormatDuration(delay));
    if (Sleep) {
      Sleep(ctx, delay);
    } else {
      (void)tavo::Sleep(ctx, delay);
    }
    ++n;
  }
}

}  // namespace internal

std::shared_ptr<Done> Supervise(const Context& ctx, const std::string& installDir,
                                const std::string& baseDir, const std::string& applianceHost,
                                LogFunc log) {
  auto done = std::make_shared<Done>();
  const auto say = [&log](const std::string& msg) {
    if (log) log(msg);
  };

  auto plan = Read(installDir, baseDir);
  if (!plan) {
    // A machine without remote assistance says nothing about it.
    if (!Is(plan.error(), ErrNotConfigured)) say("client not started: " + plan.error().Text());
    done->Close();
    return done;
  }
  if (auto [repaired, changed] = plan->Settings.RepairLoopback(applianceHost); changed) {
    say(fmt::format("the appliance gave {}, a loopback address: dialling {} instead",
                    plan->Settings.Server, repaired.Server));
    plan->Settings = repaired;
    if (Error err = SaveSettings(baseDir, repaired.Server, repaired.ServerID, repaired.MeshID)) {
      say("the repaired address was not saved: " + err.Text());
    }
  }

  auto runner = std::make_shared<ExecRunner>();
  runner->Path = plan->Program;
  runner->Args = plan->Args();
  auto sup = std::make_shared<Supervisor>();
  sup->Runner = std::move(runner);
  sup->ClientLog = plan->LogFile;
  sup->Log = std::move(log);

  // Detached: the caller waits on `done`, not on the thread, so a stop never
  // blocks the service behind a slow child.
  std::thread([ctx, sup = std::move(sup), done]() mutable {
    sup->Run(ctx);
    // Nothing of the supervision is left once the latch says it ended.
    sup.reset();
    done->Close();
  }).detach();
  return done;
}

}  // namespace tavo::fleet
