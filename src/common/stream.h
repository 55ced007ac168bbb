// A connected byte stream, as the WebSocket client sees its connection: the
// TLS stream in production, a stream in memory in tests and fuzzing.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.h"

namespace tavo {

// The end of the stream, met at a clean boundary.
inline const Error ErrEOF = Error::New("EOF");
// The stream ended in the middle of something that needed more bytes.
inline const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
// Wrapped by every read or write on a stream after Close.
inline const Error ErrClosed = Error::New("use of closed network connection");

class Stream {
 public:
  virtual ~Stream() = default;

  // Waits for at least one byte and returns how many were put into `buf`
  // (never 0 for a non-empty buffer); ErrEOF (wrapped or as it is) at the end.
  // One reader at a time.
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;

  // Sends all of `data` as one unit: writes from several threads never
  // interleave, and a write that fails part-way leaves the stream unusable
  // for writing rather than sending a piece of it later.
  virtual Error Write(std::string_view data) = 0;

  // Ends the connection. A Read or Write blocked in another thread returns
  // at once with an error wrapping ErrClosed. Safe to call concurrently with
  // them; a second call returns an error wrapping ErrClosed.
  virtual Error Close() = 0;
};

}  // namespace tavo
