// WebSocket frames of 16 KiB (the relay's file blocks are this size): encoding
// a masked client frame, and decoding server frames, unmasked and masked,
// through the client's buffered reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "devices/wsclient/wsclient.h"
#include "devices/wsclient/wsclient_internal.h"

namespace {

using namespace tavo;
using devices::wsclient::Conn;

constexpr std::size_t kPayload = 16 << 10;

// Swallows what is written.
class Sink : public Stream {
 public:
  Result<std::size_t> Read(std::span<char>) override { return ErrEOF; }
  Error Write(std::string_view data) override {
    benchmark::DoNotOptimize(data.data());
    return {};
  }
  Error Close() override { return {}; }
};

// Hands out the same recorded bytes over and over, up to 16 KiB per read as
// a TLS record would.
class Replay : public Stream {
 public:
  explicit Replay(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) pos_ = 0;
    const std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{16 << 10}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::string_view) override { return {}; }
  Error Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

void BM_Encode16K(benchmark::State& state) {
  // The real random source: a fresh masking key per frame is part of the cost.
  auto conn = Conn::New(std::make_shared<Sink>());
  const std::string payload(kPayload, 'p');
  for (auto _ : state) {
    if (conn->WriteBinary(payload)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Encode16K);

void BM_Decode16K(benchmark::State& state) {
  const bool masked = state.range(0) != 0;
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  std::string frame = devices::wsclient::internal::EncodeFrame(2, std::string(kPayload, 'q'), key);
  if (!masked) {
    // The server's usual form: no mask bit, no key, the payload in clear.
    frame[1] = static_cast<char>(frame[1] & 0x7F);
    frame.erase(4, 4);
    std::fill(frame.begin() + 4, frame.end(), 'q');
  }
  std::string stream;
  for (int i = 0; i < 64; ++i) stream += frame;
  auto conn = Conn::New(std::make_shared<Replay>(stream));
  for (auto _ : state) {
    auto m = conn->Read();
    if (!m || m->payload.size() != kPayload) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Decode16K)->Arg(0)->Arg(1)->ArgName("masked");

}  // namespace

BENCHMARK_MAIN();
