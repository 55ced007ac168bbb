// A relay tunnel session fed by a hostile operator: the messages up to the
// protocol selector (negotiate, optionsFrom) and then a console session's
// text messages (onControl). Each message is a kind byte (odd: text), a
// 16-bit big-endian length and the bytes. Nothing may crash, and no text
// message may ever reach the console.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <string>
#include <string_view>

#include "common/stream.h"
#include "devices/tunnel/tunnel.h"
#include "devices/tunnel/tunnel_internal.h"

namespace tunnel = tavo::devices::tunnel;

namespace {

class FeedConn final : public tunnel::Conn {
 public:
  std::deque<tunnel::Frame> in;
  tavo::Error Close() override { return {}; }
  tavo::Result<tunnel::Frame> Read() override {
    if (in.empty()) return tavo::ErrEOF;
    tunnel::Frame f = std::move(in.front());
    in.pop_front();
    return f;
  }
  tavo::Error WriteBinary(std::string_view) override { return {}; }
  tavo::Error WriteText(std::string_view) override { return {}; }
};

class CountingShell final : public tunnel::Shell {
 public:
  std::size_t typed = 0;
  tavo::Error Close() override { return {}; }
  tavo::Result<std::size_t> Read(std::span<char>) override { return tavo::ErrEOF; }
  tavo::Error Resize(int, int) override { return {}; }
  tavo::Result<std::size_t> Write(std::string_view d) override {
    typed += d.size();
    return d.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FeedConn conn;
  while (in.size() >= 3) {
    const bool text = (static_cast<unsigned char>(in[0]) & 1) != 0;
    const std::size_t n = std::min<std::size_t>(
        (static_cast<unsigned char>(in[1]) << 8) | static_cast<unsigned char>(in[2]), in.size() - 3);
    conn.in.push_back({text, std::string(in.substr(3, n))});
    in.remove_prefix(3 + n);
  }
  const auto messages = conn.in;
  (void)tunnel::internal::negotiate(conn, 0);
  CountingShell shell;
  for (const auto& m : messages) {
    if (m.Text) (void)tunnel::internal::onControl(conn, shell, m.Data);
  }
  if (shell.typed != 0) std::abort();
  return 0;
}
