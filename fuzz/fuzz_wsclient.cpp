// The WebSocket client's readers of server bytes: the answer to the opening
// handshake and the frames after it. The first byte picks the mode (even: a
// handshake answer, then frames; odd: frames only) and, in its upper bits,
// how many bytes each read of the stream returns, so that every split of the
// input across reads and the 4096-byte buffer is tried.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "devices/wsclient/wsclient.h"
#include "devices/wsclient/wsclient_internal.h"

namespace {

using namespace tavo;

class Input : public Stream {
 public:
  Input(std::string_view data, std::size_t chunk) : data_(data), chunk_(chunk) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (data_.empty()) return ErrEOF;
    const std::size_t n = std::min({buf.size(), data_.size(), chunk_ == 0 ? data_.size() : chunk_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  Error Write(std::string_view data) override {
    written += data.size();
    return {};
  }
  Error Close() override { return {}; }
  std::size_t written = 0;

 private:
  std::string_view data_;
  std::size_t chunk_;
};

// A fixed key, so that seeds can carry the matching accept value
// ("ICX+Yqv66kxgM0FcWaLWlFLwTAI=" for sixteen zero bytes).
Error zeros(std::span<unsigned char> out) {
  std::fill(out.begin(), out.end(), 0);
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool handshake = (data[0] & 1) == 0;
  const std::size_t chunk = data[0] >> 1;
  auto in = std::make_shared<Input>(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  auto conn = devices::wsclient::internal::NewWithRandom(in, zeros);
  if (handshake && conn->Handshake("127.0.0.1", "/agent.ashx")) return 0;
  for (int i = 0; i < 64; ++i) {
    auto m = conn->Read();
    if (!m) break;
    if (m->payload.size() > devices::wsclient::kMaxMessage) std::abort();
  }
  return 0;
}
