// A WebSocket client (RFC 6455, client side) over a connection the caller has
// already opened: the opening handshake, masked frames out, size-limited
// frames in, reassembly of fragmented messages, answers to pings and the
// closing frame. It knows nothing of the messages it carries.
//
// One thread reads (Read); any number write (WriteText, WriteBinary, Close,
// and Read itself when it answers a ping). Every frame goes out in one Write
// on the stream, which keeps whole writes apart, so frames never interleave.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

namespace tavo::devices::wsclient {

// The largest frame accepted from the server (exactly this size is accepted).
inline constexpr std::uint64_t kMaxFrame = 32ull << 20;
// The largest message assembled from several frames.
inline constexpr std::uint64_t kMaxMessage = 32ull << 20;

inline constexpr std::uint8_t kContinuation = 0;
inline constexpr std::uint8_t kText = 1;
inline constexpr std::uint8_t kBinary = 2;
inline constexpr std::uint8_t kClose = 8;
inline constexpr std::uint8_t kPing = 9;
inline constexpr std::uint8_t kPong = 10;

// A complete data message: the opcode of its first frame (as replaced by any
// later data frame that was not a continuation) and the payload.
struct Message {
  std::uint8_t opcode = 0;
  std::string payload;
};

class Conn {
 public:
  // A WebSocket over `raw`, with a 4096-byte read buffer. Nothing is sent.
  static std::unique_ptr<Conn> New(std::shared_ptr<Stream> raw);

  // The opening handshake: `host` for the Host header, `path` the request
  // target (path and optional query). Bytes that arrive with the answer stay
  // buffered for Read. Any deadline is the caller's, set on the stream.
  Error Handshake(std::string_view host, std::string_view path);

  // One complete message, sent as a single frame.
  Error WriteText(std::string_view payload);
  Error WriteBinary(std::string_view payload);

  // The next complete data message. Pings are answered and pongs skipped on
  // the way; a close frame fails the read. One thread at a time.
  Result<Message> Read();

  // Sends a close frame (status 1000; its failure is ignored) and closes the
  // stream, returning what closing the stream returned.
  Error Close();

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Impl is opaque: only New and the tests' constructor make one.
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavo::devices::wsclient
