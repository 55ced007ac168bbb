// Stand-ins for the relay tunnel's peers: a console that echoes what is
// typed into it, and a relay connection scripted message by message.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/stream.h"
#include "devices/tunnel/tunnel.h"

namespace tavo::testsupport {

// A console whose output is its input: what is typed comes back. Close ends
// the output once what was typed before it has been read; a writer waits
// while more than `limit` bytes are unread, so memory stays bounded.
class EchoShell final : public devices::tunnel::Shell {
 public:
  explicit EchoShell(std::size_t limit = 1 << 20) : limit_(limit) {}

  Error Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return {};
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_.empty() || closed_; });
    if (pending_.empty()) return ErrEOF;
    const std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buf.begin());
    pending_.erase(0, n);
    cv_.notify_all();
    return n;
  }
  Error Resize(int cols, int rows) override {
    std::lock_guard l(mu_);
    sizes_.emplace_back(cols, rows);
    return {};
  }
  Result<std::size_t> Write(std::string_view data) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return pending_.size() < limit_ || closed_; });
    if (closed_) return ErrClosed;
    pending_.append(data);
    if (keepTyped_) typed_.append(data);
    cv_.notify_all();
    return data.size();
  }

  // Everything typed so far (unless told not to keep it).
  std::string typed() {
    std::lock_guard l(mu_);
    return typed_;
  }
  void keepTyped(bool keep) {
    std::lock_guard l(mu_);
    keepTyped_ = keep;
  }
  std::vector<std::pair<int, int>> sizes() {
    std::lock_guard l(mu_);
    return sizes_;
  }
  int closes() {
    std::lock_guard l(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string typed_;
  bool keepTyped_ = true;
  bool closed_ = false;
  int closes_ = 0;
  std::size_t limit_;
  std::vector<std::pair<int, int>> sizes_;
};

// A relay connection whose incoming messages a test scripts; what the
// session sends is recorded. Reads wait for the next scripted message and
// fail with ErrEOF once the script is ended (End) or the connection closed.
class ScriptedConn final : public devices::tunnel::Conn {
 public:
  using Frame = devices::tunnel::Frame;

  void Text(std::string s) { push({true, std::move(s)}); }
  void Binary(std::string s) { push({false, std::move(s)}); }
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Error Close() override {
    std::lock_guard l(mu_);
    ++closes_;
    ended_ = true;
    cv_.notify_all();
    return {};
  }
  Result<Frame> Read() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !in_.empty() || ended_; });
    if (in_.empty()) return ErrEOF;
    Frame f = std::move(in_.front());
    in_.pop_front();
    return f;
  }
  Error WriteBinary(std::string_view data) override { return write(false, data); }
  Error WriteText(std::string_view data) override { return write(true, data); }

  std::vector<Frame> sent() {
    std::lock_guard l(mu_);
    return out_;
  }
  // The texts sent, in order.
  std::vector<std::string> texts() {
    std::vector<std::string> t;
    for (auto& f : sent()) {
      if (f.Text) t.push_back(f.Data);
    }
    return t;
  }
  // The binary messages sent, joined.
  std::string binary() {
    std::string b;
    for (auto& f : sent()) {
      if (!f.Text) b += f.Data;
    }
    return b;
  }
  int closes() {
    std::lock_guard l(mu_);
    return closes_;
  }
  // Waits until `pred` holds for what was sent.
  template <typename Pred>
  bool waitSent(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return pred(out_); });
  }

 private:
  void push(Frame f) {
    std::lock_guard l(mu_);
    in_.push_back(std::move(f));
    cv_.notify_all();
  }
  Error write(bool text, std::string_view data) {
    std::lock_guard l(mu_);
    if (closes_ > 0) return ErrClosed;
    out_.push_back({text, std::string(data)});
    cv_.notify_all();
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> in_;
  std::vector<Frame> out_;
  bool ended_ = false;
  int closes_ = 0;
};

}  // namespace tavo::testsupport
