// What only the tests, the fuzz target and the benchmark reach: the random
// source, the response parser and the frame encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/stream.h"
#include "devices/wsclient/wsclient.h"

namespace tavo::devices::wsclient::internal {

// Fills the buffer with random bytes: the handshake key and the masking keys.
using RandomSource = std::function<Error(std::span<unsigned char>)>;

// New with another random source (the cryptographic one otherwise).
std::unique_ptr<Conn> NewWithRandom(std::shared_ptr<Stream> raw, RandomSource random);

// The largest answer head (status line and headers) read in the handshake.
inline constexpr std::size_t kMaxResponseHead = 64 << 10;

// A buffered reader over a stream, as the connection reads through it.
class BufReader {
 public:
  static constexpr std::size_t kSize = 4096;
  explicit BufReader(Stream& s) : s_(s) {}

  // Fills `out` completely: ErrEOF when the stream ended before any of it,
  // ErrUnexpectedEOF when it ended part-way, or the stream's error.
  Error ReadFull(std::span<char> out);
  // One line without its "\n" (and "\r\n"); ErrEOF at the end of the stream
  // before any byte, ErrUnexpectedEOF after some. `limit` bounds its length.
  Result<std::string> ReadLine(std::size_t limit);
  // Bytes read from the stream but not handed out yet.
  std::size_t Buffered() const { return end_ - pos_; }

 private:
  Error fill();
  Stream& s_;
  char buf_[kSize];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

struct Response {
  std::string proto;  // "HTTP/1.1"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // The first value of a header (any case); empty when absent.
  std::string Header(std::string_view name) const;
};

// One HTTP/1.x response head, as Go's http.ReadResponse reads it.
Result<Response> ReadResponse(BufReader& br);

// Sec-WebSocket-Accept for a key.
std::string AcceptFor(std::string_view key);

// One frame as this client sends it: FIN set, masked with `key`.
std::string EncodeFrame(std::uint8_t opcode, std::string_view payload,
                        std::span<const unsigned char, 4> key);

// XORs data with the key, starting at key byte (offset mod 4).
void Mask(std::span<char> data, std::span<const unsigned char, 4> key, std::size_t offset = 0);

}  // namespace tavo::devices::wsclient::internal
