/*
 * Implements the client side of a WebSocket over a stream that is already open. Handshake writes
 * the upgrade request and parses the HTTP answer through a BufReader, which keeps any bytes that
 * came after the answer for Read. Each outgoing frame is built whole by EncodeFrame with a fresh
 * random mask key and passed to the stream in a single Write. Read pulls frame headers and
 * payloads through the same BufReader, unmasks them, answers pings and appends data frames until
 * one has FIN set. Conn::Impl holds the stream, the reader and the random source that the nonce
 * and every mask key come from.
 */
#include "devices/wsclient/wsclient.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "common/crypto.h"
#include "common/strings.h"
#include "devices/wsclient/wsclient_internal.h"

namespace tavo::devices::wsclient {

using internal::BufReader;
using internal::RandomSource;

namespace {

// Appended to the client's key before hashing to get the Sec-WebSocket-Accept value the server
// must return, as RFC 6455 prescribes.
constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Default random source for mask keys and the handshake nonce; NewWithRandom accepts another.
Error cryptoRandom(std::span<unsigned char> out) { return crypto::RandomBytes(out); }

// A request line or header value must not carry anything that would end it:
// the path of a relay comes from the server and is not trusted to be clean.
bool cleanRequestText(std::string_view s, bool allowSpace) {
  // Rejects every control byte, which includes CR and LF, and DEL. A space is rejected too unless
  // allowSpace is set, since it would split the request line. An empty string passes.
  return std::none_of(s.begin(), s.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || (!allowSpace && u == ' ');
  });
}

}  // namespace

// ---- Buffered reading -----------------------------------------------------------

namespace internal {

Error BufReader::fill() {
  // Reset before reading, so that after a failed read the buffer counts as empty rather than
  // holding stale bytes.
  pos_ = end_ = 0;
  auto n = s_.Read(std::span<char>(buf_, kSize));
  if (!n) return n.error();
  end_ = *n;
  return {};
}

// Buffered bytes are served first. Returns ErrEOF only when the stream ends before any byte was
// copied, and ErrUnexpectedEOF when it ends partway.
Error BufReader::ReadFull(std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (pos_ == end_) {
      const std::size_t left = out.size() - done;
      // Only when the buffer is empty and at least kSize bytes are still wanted: for 3 × kSize
      // bytes, reads go direct until fewer than kSize remain, and the rest then comes through
      // fill.
      if (left >= kSize) {
        // Large reads go straight into the caller's buffer.
        auto n = s_.Read(out.subspan(done));
        if (!n) {
          if (Is(n.error(), ErrEOF)) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
          return n.error();
        }
        done += *n;
        continue;
      }
      if (Error err = fill()) {
        if (Is(err, ErrEOF)) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
        return err;
      }
    }
    // Copies whatever is buffered, up to what is still needed.
    const std::size_t n = std::min(end_ - pos_, out.size() - done);
    std::memcpy(out.data() + done, buf_ + pos_, n);
    pos_ += n;
    done += n;
  }
  return {};
}

// The limit counts the line's content, and the +2 leaves room for CRLF: a line of exactly limit
// bytes plus CRLF passes, and one more byte fails. EOF before any byte gives ErrEOF, and after
// some bytes ErrUnexpectedEOF.
Result<std::string> BufReader::ReadLine(std::size_t limit) {
  std::string line;
  for (;;) {
    if (pos_ == end_) {
      if (Error err = fill()) {
        if (Is(err, ErrEOF)) return line.empty() ? ErrEOF : ErrUnexpectedEOF;
        return err;
      }
    }
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    // take includes the LF when one is found. Otherwise it is everything buffered, so a line that
    // spans several refills is built up piece by piece.
    const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - start) + 1 : end_ - pos_;
    if (line.size() + take > limit + 2) {
      return Error::New(fmt::format("response head longer than {} bytes", kMaxResponseHead));
    }
    line.append(start, take);
    pos_ += take;
    if (nl != nullptr) {
      // Drops the LF, then at most one CR before it.
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
}

// ---- The handshake answer ---------------------------------------------------------

std::string Response::Header(std::string_view name) const {
  // Returns the first header whose name matches regardless of letter case. A missing header gives
  // an empty string.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Go's http.ParseHTTPVersion.
bool validVersion(std::string_view v) {
  // Anything else must be HTTP/ followed by 1 to 7 digits, a dot and 1 to 7 digits: "HTTP/2.0"
  // passes, while "HTTP/1" and "HTTP/1.x" fail.
  if (v == "HTTP/1.1" || v == "HTTP/1.0") return true;
  if (!HasPrefix(v, "HTTP/")) return false;
  v.remove_prefix(5);
  const std::size_t dot = v.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view major = v.substr(0, dot), minor = v.substr(dot + 1);
  return allDigits(major) && allDigits(minor) && major.size() <= 7 && minor.size() <= 7;
}

// A header name: one RFC 7230 token.
bool validToken(std::string_view s) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  });
}

// Strips spaces and tabs only.
std::string trimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Reads the status line and the header lines up to the blank line, but no body, so any bytes after
// the head stay in br. All lines share one kMaxResponseHead budget. Each line is charged its size
// plus 2, and the next line may be only as long as what is left.
Result<Response> ReadResponse(BufReader& br) {
  std::size_t budget = kMaxResponseHead;
  auto next = [&]() -> Result<std::string> {
    auto line = br.ReadLine(budget);
    // The blank line has not come yet, so EOF anywhere in the head is unexpected.
    if (!line) return line.error() == ErrEOF ? ErrUnexpectedEOF : line.error();
    // min stops the budget from wrapping below zero. At 0, only an empty line still passes,
    // because its CRLF fits in ReadLine's 2-byte slack.
    budget -= std::min(budget, line->size() + 2);
    return line;
  };

  auto status = next();
  if (!status) return status.error();
  Response r;
  const std::size_t sp = status->find(' ');
  if (sp == std::string::npos) {
    return Error::New(fmt::format("malformed HTTP response {}", Quote(*status)));
  }
  r.proto = status->substr(0, sp);
  std::string_view rest(*status);
  rest.remove_prefix(sp + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // The code runs up to the next space. The reason phrase is ignored and may be missing.
  const std::string_view code = rest.substr(0, rest.find(' '));
  if (code.size() != 3 || !allDigits(code)) {
    return Error::New(fmt::format("malformed HTTP status code {}", Quote(code)));
  }
  // Cannot fail here, because the code is exactly three digits.
  std::from_chars(code.data(), code.data() + code.size(), r.status);
  if (!validVersion(r.proto)) {
    return Error::New(fmt::format("malformed HTTP version {}", Quote(r.proto)));
  }

  // Until a real header has been seen, a folded line has no previous header to extend, and
  // headers.back() would be invalid.
  bool first = true;
  for (;;) {
    auto line = next();
    if (!line) return line.error();
    // The blank line ends the head.
    if (line->empty()) return r;
    if (line->front() == ' ' || line->front() == '\t') {
      // An obsolete folded line continues the previous header.
      if (first) return Error::New(fmt::format("malformed MIME header initial line: {}", *line));
      r.headers.back().second += " " + trimBlank(*line);
      continue;
    }
    first = false;
    const std::size_t colon = line->find(':');
    const std::string_view name = std::string_view(*line).substr(0, colon);
    // A space before the colon fails, because a space is not a token character.
    if (colon == std::string::npos || !validToken(name)) {
      return Error::New(fmt::format("malformed MIME header line: {}", *line));
    }
    // Duplicate headers are kept in order, and Header returns the first.
    r.headers.emplace_back(std::string(name), trimBlank(std::string_view(*line).substr(colon + 1)));
  }
}

// Base64 of the SHA-1 of the key text followed by kGUID.
std::string AcceptFor(std::string_view key) {
  std::string text(key);
  text += kGUID;
  return crypto::Base64Encode(crypto::SHA1(text));
}

// ---- Frames ---------------------------------------------------------------------

void Mask(std::span<char> data, std::span<const unsigned char, 4> key, std::size_t offset) {
  // The key is repeated into 8 bytes, starting at key byte offset % 4, so that a payload masked in
  // pieces stays aligned with the key. Because 8 is a multiple of 4, k[i % 8] continues the same
  // pattern in the tail loop.
  unsigned char k[8];
  for (std::size_t i = 0; i < 8; ++i) k[i] = key[(offset + i) % 4];
  std::uint64_t k64;
  // Key and data are both loaded with memcpy in the same native order, so the 64-bit XOR matches a
  // byte-by-byte XOR on any byte order and alignment.
  std::memcpy(&k64, k, 8);
  std::size_t i = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t v;
    std::memcpy(&v, data.data() + i, 8);
    v ^= k64;
    std::memcpy(data.data() + i, &v, 8);
  }
  for (; i < data.size(); ++i) data[i] = static_cast<char>(data[i] ^ k[i % 8]);
}

// One complete masked frame with FIN set: 2 header bytes, 0, 2 or 8 length bytes, the 4-byte key
// and the masked payload. The shortest length form is used: 125 bytes fit in the second byte, 126
// takes 0xFE then 0x00 0x7E, and 65536 takes 0xFF then 8 bytes.
std::string EncodeFrame(std::uint8_t opcode, std::string_view payload,
                        std::span<const unsigned char, 4> key) {
  const std::uint64_t len = payload.size();
  const std::size_t lenBytes = len <= 125 ? 0 : len <= 0xFFFF ? 2 : 8;
  std::string out(2 + lenBytes + 4 + payload.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  // FIN bit plus the low 4 bits of the opcode; any higher bits are dropped.
  p[0] = static_cast<unsigned char>(0x80 | (opcode & 0x0F));
  if (lenBytes == 0) {
    p[1] = static_cast<unsigned char>(0x80 | len);
  } else {
    // The mask bit combined with the length marker 126 or 127.
    p[1] = lenBytes == 2 ? 0xFE : 0xFF;
    for (std::size_t i = 0; i < lenBytes; ++i) {
      // Big-endian, most significant byte first.
      p[2 + i] = static_cast<unsigned char>(len >> (8 * (lenBytes - 1 - i)));
    }
  }
  const std::size_t at = 2 + lenBytes;
  std::memcpy(p + at, key.data(), 4);
  std::memcpy(out.data() + at + 4, payload.data(), payload.size());
  Mask(std::span<char>(out.data() + at + 4, payload.size()), key);
  return out;
}

}  // namespace internal

// ---- The connection ---------------------------------------------------------------

struct Conn::Impl {
  std::shared_ptr<Stream> raw;
  // br is built from *raw, which works only because raw is declared, and so initialized, before
  // br.
  BufReader br;
  RandomSource random;

  Impl(std::shared_ptr<Stream> s, RandomSource r)
      : raw(std::move(s)), br(*raw), random(std::move(r)) {}

  // A new key for every frame. If the random source fails, nothing is sent.
  Error write(std::uint8_t opcode, std::string_view payload) {
    std::array<unsigned char, 4> key{};
    if (Error err = random(key)) return err;
    return raw->Write(internal::EncodeFrame(opcode, payload, key));
  }

  // Reads `n` payload bytes onto the end of `out`, growing it only as bytes
  // arrive, so that a declared length alone never allocates much.
  Error readPayload(std::string& out, std::uint64_t n) {
    while (n > 0) {
      // Steps are 64 KiB at first, then match what out already holds, which includes earlier
      // fragments. For n = 200 KiB into an empty string, the steps are 64, 64 and 72 KiB.
      const std::size_t step = static_cast<std::size_t>(
          std::min<std::uint64_t>(n, std::max<std::size_t>(64 << 10, out.size())));
      const std::size_t at = out.size();
      out.resize(at + step);
      if (Error err = br.ReadFull(std::span<char>(out.data() + at, step))) {
        // Running out partway through a declared payload is always unexpected.
        return err == ErrEOF ? ErrUnexpectedEOF : err;
      }
      n -= step;
    }
    return {};
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;

std::unique_ptr<Conn> Conn::New(std::shared_ptr<Stream> raw) {
  return internal::NewWithRandom(std::move(raw), cryptoRandom);
}

std::unique_ptr<Conn> internal::NewWithRandom(std::shared_ptr<Stream> raw, RandomSource random) {
  return std::unique_ptr<Conn>(
      new Conn(std::make_unique<Conn::Impl>(std::move(raw), std::move(random))));
}

Error Conn::Handshake(std::string_view host, std::string_view path) {
  // Checked before anything is written: a CR LF in the path would inject extra header lines.
  // Neither host nor path may contain a space.
  if (!cleanRequestText(host, false) || !cleanRequestText(path, false)) {
    return Error::New(
        fmt::format("wsclient: caratteri non ammessi nella richiesta di upgrade: {} {}",
                    Quote(host), Quote(path)));
  }
  // 16 random bytes, which encode to a 24-character base64 key.
  std::array<unsigned char, 16> nonce{};
  if (Error err = impl_->random(nonce)) return err;
  const std::string key = crypto::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size()));
  const std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
      path, host, key);
  if (Error err = impl_->raw->Write(req)) return err;

  auto resp = internal::ReadResponse(impl_->br);
  if (!resp) return Errorf("wsclient: risposta di upgrade illeggibile: {}", resp.error());
  // Any status other than 101 fails, including other 1xx codes.
  if (resp->status != 101)
    return Error::New(fmt::format("wsclient: upgrade rifiutato, HTTP {}", resp->status));
  // Compared regardless of letter case. A missing header gives an empty string, which never equals
  // the computed value.
  if (!EqualFold(resp->Header("Sec-WebSocket-Accept"), internal::AcceptFor(key))) {
    return Error::New("wsclient: Sec-WebSocket-Accept sbagliato");
  }
  return {};
}

Error Conn::WriteText(std::string_view payload) { return impl_->write(kText, payload); }

Error Conn::WriteBinary(std::string_view payload) { return impl_->write(kBinary, payload); }

// Control frames are read into a local ctl, so a ping arriving between fragments never mixes into
// the partial message held in msg.
Result<Message> Conn::Read() {
  Impl& c = *impl_;
  Message msg;
  for (;;) {
    unsigned char head[2];
    // EOF here is passed on unchanged as ErrEOF, so a stream that ends cleanly between frames
    // differs from one cut off mid-frame.
    if (Error err = c.br.ReadFull(std::span<char>(reinterpret_cast<char*>(head), 2))) return err;
    const bool fin = (head[0] & 0x80) != 0;
    const std::uint8_t opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t len = head[1] & 0x7F;
    if (len == 126 || len == 127) {
      unsigned char ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (Error err = c.br.ReadFull(std::span<char>(reinterpret_cast<char*>(ext), n))) {
        return err == ErrEOF ? ErrUnexpectedEOF : err;
      }
      len = 0;
      // Big-endian. The 8-byte form can declare up to 2^64−1, which the next check rejects.
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    // Checked before the mask key and payload are read, so an oversized declared length fails
    // without waiting for bytes that may never come. A frame of exactly kMaxFrame passes.
    if (len > kMaxFrame)
      return Error::New(fmt::format("wsclient: frame da {} byte oltre il limite", len));
    std::array<unsigned char, 4> key{};
    if (masked) {
      if (Error err = c.br.ReadFull(std::span<char>(reinterpret_cast<char*>(key.data()), 4))) {
        return err == ErrEOF ? ErrUnexpectedEOF : err;
      }
    }

    const bool control = opcode == kClose || opcode == kPing || opcode == kPong;
    // Control frames don't count toward the message. Data fragments add up, so 20 MiB followed by
    // 13 MiB exceeds the 32 MiB limit.
    if (!control && msg.payload.size() + len > kMaxMessage) {
      return Error::New(
          fmt::format("wsclient: messaggio da {} byte oltre il limite", msg.payload.size() + len));
    }
    std::string ctl;
    std::string& into = control ? ctl : msg.payload;
    const std::size_t at = into.size();
    if (Error err = c.readPayload(into, len)) return err;
    // Unmasks only the bytes just appended, starting at at.
    if (masked) internal::Mask(std::span<char>(into.data() + at, into.size() - at), key);

    switch (opcode) {
      case kClose:
        // Any partial message is dropped, and no close frame is sent in answer.
        return Error::New("wsclient: il peer ha chiuso la connessione");
      case kPing:
        // The pong echoes the ping's payload and is written from the reading thread.
        if (Error err = c.write(kPong, ctl)) return err;
        continue;
      case kPong:
        continue;
      case kContinuation:
        // A continuation keeps the opcode set by an earlier frame.
        break;
      default:
        // Any other opcode, including reserved ones such as 3, is treated as data and becomes the
        // message's opcode.
        msg.opcode = opcode;
        break;
    }
    if (fin) return msg;
  }
}

Error Conn::Close() {
  // Status 1000 in big-endian: 0x03E8.
  static constexpr char kNormal[] = {0x03, static_cast<char>(0xE8)};
  (void)impl_->write(kClose, std::string_view(kNormal, 2));
  // The stream is closed even if sending the close frame failed.
  return impl_->raw->Close();
}

}  // namespace tavo::devices::wsclient
