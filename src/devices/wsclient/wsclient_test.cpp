// The WebSocket client on streams in memory: exact bytes out, scripted bytes in.
#include "devices/wsclient/wsclient.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "common/crypto.h"
#include "common/strings.h"
#include "devices/wsclient/wsclient_internal.h"

namespace tavo::devices::wsclient {
namespace {

using internal::AcceptFor;

// A stream whose reads return scripted chunks, one per Read (a chunk larger
// than the reader's buffer is handed out over several reads), then ErrEOF.
class ScriptedStream : public Stream {
 public:
  // The chunks are moved into a deque so that Read can take bytes from the front and drop each
  // chunk once it has been fully handed out.
  explicit ScriptedStream(std::vector<std::string> chunks = {})
      : chunks_(chunks.begin(), chunks.end()) {}

  // Each call serves bytes from the front chunk only, so one Read never joins two chunks. The
  // tests rely on this to control exactly how the bytes arrive. An empty chunk yields a read of 0
  // bytes. Every call is counted, including the final one that returns ErrEOF.
  Result<std::size_t> Read(std::span<char> buf) override {
    ++reads;
    if (chunks_.empty()) return ErrEOF;
    std::string& c = chunks_.front();
    const std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  // Only Write takes the mutex. When writeErr is set, each write fails and nothing is recorded, so
  // `written` stays empty.
  Error Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (writeErr) return writeErr;
    written.emplace_back(data);
    return {};
  }
  // Counts each call and returns closeErr without touching the script, so tests can check that the
  // stream was closed exactly once.
  Error Close() override {
    ++closes;
    return closeErr;
  }
  // Scripted chunks not read yet.
  std::size_t Unread() const { return chunks_.size(); }

  // One entry per Write call, holding that call's bytes unchanged. Tests therefore check both the
  // number of writes and each frame's exact bytes.
  std::vector<std::string> written;
  Error writeErr;
  Error closeErr;
  // Counts Read calls, not bytes. A test that expects 1 proves that nothing past the first chunk
  // was requested.
  int reads = 0;
  int closes = 0;

 private:
  std::mutex mu_;
  std::deque<std::string> chunks_;
};

// A random source that counts: byte i of the n-th draw is n*16+i.
internal::RandomSource counting() {
  // The counter lives in a shared_ptr, so every copy of the returned function advances the same
  // count. Values wrap modulo 256 through the cast. Example: a first 16-byte draw gives 0..15, and
  // the next 4-byte draw gives 16,17,18,19.
  auto n = std::make_shared<int>(0);
  return [n](std::span<unsigned char> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(*n * 16 + i);
    ++*n;
    return Error();
  };
}

// A server frame: FIN and opcode, then the length in its shortest form, an
// optional masking key and the payload (masked with it).
std::string frame(std::uint8_t first, std::string_view payload,
                  const unsigned char* key = nullptr) {
  std::string f(1, static_cast<char>(first));
  const std::uint8_t m = key ? 0x80 : 0;
  const std::uint64_t n = payload.size();
  // Picks the shortest length form. 300 bytes becomes 0x7E followed by 0x01 0x2C. 70000 bytes
  // becomes 0x7F followed by eight big-endian bytes ending 0x01 0x11 0x70.
  if (n <= 125) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>(n >> (8 * i));
  }
  std::string p(payload);
  // The key comes right after the length bytes. Payload byte i is XORed with key[i % 4], which
  // matches what a masked server frame carries.
  if (key) {
    f.append(reinterpret_cast<const char*>(key), 4);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
  }
  return f + p;
}

// A frame this client wrote, taken apart and checked for the client's rules.
struct Sent {
  // The whole first byte: FIN, the reserved bits and the opcode, as sent.
  std::uint8_t first = 0;
  // The payload after unmasking.
  std::string payload;
};
// Requires at least the two header bytes and a four-byte key. A shorter frame fails the
// expectation and yields a zero first byte and an empty payload. Otherwise it reads the length,
// takes the key and unmasks the rest.
Sent decodeSent(const std::string& f) {
  Sent s;
  EXPECT_GE(f.size(), 6u);
  if (f.size() < 6) return s;
  s.first = static_cast<unsigned char>(f[0]);
  const auto b1 = static_cast<unsigned char>(f[1]);
  EXPECT_TRUE(b1 & 0x80) << "client frames are masked";
  std::size_t at = 2;
  std::uint64_t n = b1 & 0x7F;
  // A length code of 126 means 2 following big-endian bytes, and 127 means 8. Example:
  // "\x82\xFE\xFF\xFF" gives n=65535, the key at bytes 4..7 and the payload from byte 8.
  if (n == 126 || n == 127) {
    const std::size_t k = n == 126 ? 2 : 8;
    n = 0;
    for (std::size_t i = 0; i < k; ++i) n = n << 8 | static_cast<unsigned char>(f[at + i]);
    at += k;
  }
  const std::string key = f.substr(at, 4);
  at += 4;
  // The bytes after the key must match the declared length exactly, so extra or missing payload
  // bytes are reported here.
  EXPECT_EQ(f.size() - at, n);
  s.payload = f.substr(at);
  for (std::size_t i = 0; i < s.payload.size(); ++i)
    s.payload[i] = static_cast<char>(s.payload[i] ^ key[i % 4]);
  return s;
}

TEST(Accept, KnownValue) {
  // The worked example of the WebSocket standard.
  EXPECT_EQ(AcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// ---- Writing ----------------------------------------------------------------------

TEST(Write, LengthForms) {
  // The header holds the first byte and all length bytes, so it also checks that the mask bit
  // (0x80) is set in the second byte.
  struct Case {
    std::string name;
    std::size_t size;
    std::string header;  // before the masking key
  };
  // The sizes sit on both sides of each length-form boundary: 125/126 and 65535/65536. The empty
  // case still carries a key, giving "\x82\x80".
  const Case cases[] = {
      {"empty", 0, "\x82\x80"},
      {"125 bytes: one length byte", 125, "\x82\xFD"},
      {"126 bytes: 16 bits", 126, std::string("\x82\xFE\x00\x7E", 4)},
      {"65535 bytes: still 16 bits", 65535, "\x82\xFE\xFF\xFF"},
      {"65536 bytes: 64 bits", 65536, std::string("\x82\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ScriptedStream>();
    auto conn = internal::NewWithRandom(s, counting());
    // Payload byte i is i*7, so the payload is not all zeros. Masking it in place would then
    // visibly change it.
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    const std::string copy = payload;
    ASSERT_FALSE(conn->WriteBinary(payload));
    ASSERT_EQ(s->written.size(), 1u);
    const std::string& f = s->written[0];
    EXPECT_EQ(f.substr(0, c.header.size()), c.header);
    EXPECT_EQ(f.substr(c.header.size(), 4), std::string("\x00\x01\x02\x03", 4))
        << "the first draw is the key";
    EXPECT_EQ(f.size(), c.header.size() + 4 + c.size);
    EXPECT_EQ(decodeSent(f).payload, copy);
    // The caller's string must come back unmasked, even though the frame on the wire is masked.
    EXPECT_EQ(payload, copy);
  }
}

// 0x81 is FIN plus text and 0x82 is FIN plus binary. Each call writes one frame.
TEST(Write, TextAndBinaryOpcodes) {
  auto s = std::make_shared<ScriptedStream>();
  auto conn = Conn::New(s);
  ASSERT_FALSE(conn->WriteText("{\"a\":1}"));
  ASSERT_FALSE(conn->WriteBinary("\x01\x02"));
  ASSERT_EQ(s->written.size(), 2u);
  EXPECT_EQ(decodeSent(s->written[0]).first, 0x81);
  EXPECT_EQ(decodeSent(s->written[0]).payload, "{\"a\":1}");
  EXPECT_EQ(decodeSent(s->written[1]).first, 0x82);
}

TEST(Write, FreshKeyForEveryFrame) {
  auto s = std::make_shared<ScriptedStream>();
  auto conn = Conn::New(s);  // the real random source
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(conn->WriteBinary("same payload"));
  std::set<std::string> keys;
  // Offset 2 holds the key only because "same payload" fits the one-byte length form.
  for (const auto& f : s->written) keys.insert(f.substr(2, 4));
  // Four equal keys out of 2^32 would mean the key is not drawn per frame.
  EXPECT_GT(keys.size(), 1u);
}

TEST(Write, RandomFailureSendsNothing) {
  const Error broken = Error::New("no entropy");
  auto s = std::make_shared<ScriptedStream>();
  // The source fails on every draw. Both a frame write and the handshake return that exact error,
  // and neither writes anything.
  auto conn = internal::NewWithRandom(s, [&](std::span<unsigned char>) { return broken; });
  EXPECT_EQ(conn->WriteText("x"), broken);
  EXPECT_EQ(conn->Handshake("h", "/p"), broken);
  EXPECT_TRUE(s->written.empty());
}

TEST(Write, StreamErrorIsReturned) {
  auto s = std::make_shared<ScriptedStream>();
  s->writeErr = Error::New("broken pipe");
  auto conn = Conn::New(s);
  // A failed stream write is returned unchanged, with no wrapping.
  EXPECT_EQ(conn->WriteBinary("x"), s->writeErr);
}

// ---- The opening handshake ------------------------------------------------------

// The key the counting source gives for the first draw.
std::string firstKey() {
  // The counting source's first 16-byte draw is bytes 0..15. In base64, 16 bytes become
  // ceil(16/3)*4 = 24 characters.
  std::string k;
  for (int i = 0; i < 16; ++i) k += static_cast<char>(i);
  return crypto::Base64Encode(k);
}

// A minimal 101 answer carrying the given Sec-WebSocket-Accept value.
std::string switching(std::string_view accept) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept);
}

// Host and path appear in the request exactly as passed, and the whole request goes out in a
// single Write.
TEST(Handshake, RequestIsExactly) {
  auto s =
      std::make_shared<ScriptedStream>(std::vector<std::string>{switching(AcceptFor(firstKey()))});
  auto conn = internal::NewWithRandom(s, counting());
  ASSERT_FALSE(conn->Handshake("appliance.example:4443", "/relay.ashx?id=7&x=y"));
  ASSERT_EQ(s->written.size(), 1u) << "one write";
  EXPECT_EQ(s->written[0],
            "GET /relay.ashx?id=7&x=y HTTP/1.1\r\n"
            "Host: appliance.example:4443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: " +
                firstKey() +
                "\r\n"
                "Sec-WebSocket-Version: 13\r\n"
                "\r\n");
  EXPECT_EQ(firstKey().size(), 24u);
}

TEST(Handshake, Answers) {
  const std::string good = AcceptFor(firstKey());
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::string wantErr;  // empty: success
  };
  // An empty wantErr means success. The accept value is matched regardless of case, and bare "\n"
  // line ends are accepted. The endless head carries 70000 bytes, which exceeds kMaxResponseHead,
  // 64<<10 = 65536.
  const Case cases[] = {
      {"101", {switching(good)}, ""},
      {"accept differing only in case", {switching(ToLower(good))}, ""},
      {"line feeds without carriage returns",
       {"HTTP/1.1 101 OK\nSec-WebSocket-Accept: " + good + "\n\n"},
       ""},
      {"head split byte by byte", {}, ""},  // filled below
      {"200 instead of 101",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nSec-WebSocket-Accept: " + good + "\r\n\r\nok"},
       "wsclient: upgrade rifiutato, HTTP 200"},
      {"wrong accept",
       {switching("dGhlIHNhbXBsZSBub25jZQ==AAAA")},
       "wsclient: Sec-WebSocket-Accept sbagliato"},
      {"no accept",
       {"HTTP/1.1 101 Switching Protocols\r\n\r\n"},
       "wsclient: Sec-WebSocket-Accept sbagliato"},
      {"not HTTP",
       {"garbage\r\n\r\n"},
       "wsclient: risposta di upgrade illeggibile: malformed HTTP response \"garbage\""},
      {"bad status code",
       {"HTTP/1.1 1O1 Switching\r\n\r\n"},
       "wsclient: risposta di upgrade illeggibile: malformed HTTP status code \"1O1\""},
      {"bad version",
       {"HTTQ/1.1 101 Switching\r\n\r\n"},
       "wsclient: risposta di upgrade illeggibile: malformed HTTP version \"HTTQ/1.1\""},
      {"header without colon",
       {"HTTP/1.1 101 Switching\r\nUpgrade websocket\r\n\r\n"},
       "wsclient: risposta di upgrade illeggibile: malformed MIME header line: Upgrade websocket"},
      {"folded first header",
       {"HTTP/1.1 101 Switching\r\n X: y\r\n\r\n"},
       "wsclient: risposta di upgrade illeggibile: malformed MIME header initial line:  X: y"},
      {"ends in the head",
       {"HTTP/1.1 101 Switching\r\nUpgrade: web"},
       "wsclient: risposta di upgrade illeggibile: unexpected EOF"},
      {"nothing at all", {}, "wsclient: risposta di upgrade illeggibile: unexpected EOF"},
      {"endless head",
       {"HTTP/1.1 101 Switching\r\n" + std::string(70000, 'X')},
       "wsclient: risposta di upgrade illeggibile: response head longer than 65536 bytes"},
  };
  // Loops by value because the byte-by-byte case fills in its own chunks, and `cases` is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "head split byte by byte") {
      // Each byte becomes its own chunk, so every Read in the handshake returns a single byte.
      for (char ch : switching(good)) c.in.emplace_back(1, ch);
    }
    auto s = std::make_shared<ScriptedStream>(c.in);
    auto conn = internal::NewWithRandom(s, counting());
    const Error err = conn->Handshake("h", "/agent.ashx");
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.wantErr);
    }
  }
}

TEST(Handshake, ReadErrorIsWrapped) {
  // Every Read fails with `cause`. The handshake adds its own prefix, yet Is still finds the cause
  // inside the returned error.
  class Failing : public ScriptedStream {
   public:
    Result<std::size_t> Read(std::span<char>) override { return cause; }
    Error cause = Error::New("connection reset by peer");
  };
  auto s = std::make_shared<Failing>();
  auto conn = Conn::New(s);
  const Error err = conn->Handshake("h", "/");
  EXPECT_EQ(err.Text(), "wsclient: risposta di upgrade illeggibile: connection reset by peer");
  EXPECT_TRUE(Is(err, s->cause));
}

// The relay path comes from the server: it must not add lines to the request.
TEST(Handshake, RefusesLineBreaksInTheRequest) {
  // Each pair puts CR, LF or NUL into the host or the path. Each one must be refused before
  // anything is written.
  for (const auto& [host, path] : std::vector<std::pair<std::string, std::string>>{
           {"h", "/agent.ashx HTTP/1.1\r\nX-Injected: 1\r\nY:"},
           {"h\r\nX-Injected: 1", "/"},
           {"h", "/a\nb"},
           {"h", std::string("/a\0b", 4)}}) {
    SCOPED_TRACE(Quote(path));
    auto s = std::make_shared<ScriptedStream>();
    auto conn = Conn::New(s);
    const Error err = conn->Handshake(host, path);
    EXPECT_TRUE(
        HasPrefix(err.Text(), "wsclient: caratteri non ammessi nella richiesta di upgrade: "))
        << err.Text();
    EXPECT_TRUE(s->written.empty());
  }
}

// Frames the server sent in the same record as its answer are not lost.
TEST(Handshake, BytesAfterTheAnswerAreKept) {
  // The two frames follow the answer in the same bytes. Whatever the reader buffered past the head
  // must therefore serve the frame reads.
  const std::string answer =
      switching(AcceptFor(firstKey())) + frame(0x81, "first") + frame(0x82, "second");
  // Chunks of the whole answer, of 7 bytes and of 1 byte. These put the head/frame boundary at
  // different places within a read.
  for (std::size_t chunk : {answer.size(), std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(chunk);
    std::vector<std::string> in;
    for (std::size_t i = 0; i < answer.size(); i += chunk) in.push_back(answer.substr(i, chunk));
    auto s = std::make_shared<ScriptedStream>(in);
    auto conn = internal::NewWithRandom(s, counting());
    ASSERT_FALSE(conn->Handshake("h", "/"));
    auto m1 = conn->Read();
    ASSERT_TRUE(m1.has_value()) << m1.error().Text();
    EXPECT_EQ(m1->opcode, kText);
    EXPECT_EQ(m1->payload, "first");
    auto m2 = conn->Read();
    ASSERT_TRUE(m2.has_value()) << m2.error().Text();
    EXPECT_EQ(m2->opcode, kBinary);
    EXPECT_EQ(m2->payload, "second");
    EXPECT_EQ(conn->Read().error(), ErrEOF);
  }
}

// ---- Reading ----------------------------------------------------------------------

const unsigned char kKey[4] = {0xA1, 0xB2, 0xC3, 0xD4};
// Differs from kKey, so a reader that reused the first fragment's key for the second would produce
// wrong bytes.
const unsigned char kKey2[4] = {0x0F, 0x70, 0x33, 0xEE};

TEST(Read, Messages) {
  struct Want {
    std::uint8_t opcode;
    std::string payload;
  };
  struct Case {
    std::string name;
    std::string in;
    std::vector<Want> want;          // messages, then ErrEOF
    std::vector<std::string> pongs;  // payloads of the pongs written
  };
  // A leading continuation frame keeps opcode 0, and a data frame arriving mid-message replaces
  // the opcode. Reserved opcodes and reserved bits pass through. The 5-byte first masked fragment
  // shows that the second fragment unmasks from byte 0 of its own key.
  const Case cases[] = {
      {"one text frame", frame(0x81, "hello"), {{1, "hello"}}, {}},
      {"fragmented text with a ping between the fragments",
       frame(0x01, "Hel") + frame(0x89, "are you there") + frame(0x00, "lo ") +
           frame(0x80, "world"),
       {{1, "Hello world"}},
       {"are you there"}},
      {"fragmented binary",
       frame(0x02, std::string("\x00\x01", 2)) + frame(0x80, "\xFF"),
       {{2, std::string("\x00\x01\xFF", 3)}},
       {}},
      {"starts with a continuation", frame(0x80, "orphan"), {{0, "orphan"}}, {}},
      {"data frame inside a message replaces the opcode",
       frame(0x01, "ab") + frame(0x82, "cd"),
       {{2, "abcd"}},
       {}},
      {"reserved opcode 3", frame(0x83, "r"), {{3, "r"}}, {}},
      {"reserved opcode 11", frame(0x8B, "r"), {{11, "r"}}, {}},
      {"masked server frame",
       frame(0x81, "masked text, longer than four", kKey),
       {{1, "masked text, longer than four"}},
       {}},
      {"masked fragments keep their own keys",
       frame(0x01, "abcde", kKey) + frame(0x80, "fgh", kKey2),
       {{1, "abcdefgh"}},
       {}},
      {"pong is skipped", frame(0x8A, "late") + frame(0x82, "x"), {{2, "x"}}, {}},
      {"ping with FIN clear is still a ping",
       frame(0x09, "p") + frame(0x81, "t"),
       {{1, "t"}},
       {"p"}},
      {"reserved bits are ignored", frame(0xF1, "rsv"), {{1, "rsv"}}, {}},
      {"empty message", frame(0x82, ""), {{2, ""}}, {}},
      {"16-bit length", frame(0x82, std::string(300, 'x')), {{2, std::string(300, 'x')}}, {}},
      {"64-bit length", frame(0x82, std::string(70000, 'y')), {{2, std::string(70000, 'y')}}, {}},
      {"two messages", frame(0x81, "a") + frame(0x82, "b"), {{1, "a"}, {2, "b"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole input arrives as one chunk, so frames are split out of a single buffered read.
    auto s = std::make_shared<ScriptedStream>(std::vector<std::string>{c.in});
    auto conn = Conn::New(s);
    for (const auto& w : c.want) {
      auto m = conn->Read();
      ASSERT_TRUE(m.has_value()) << m.error().Text();
      EXPECT_EQ(m->opcode, w.opcode);
      EXPECT_EQ(m->payload, w.payload);
    }
    EXPECT_EQ(conn->Read().error(), ErrEOF);
    // Each ping gets exactly one pong, carrying the same payload. Pongs from the server produce no
    // write.
    ASSERT_EQ(s->written.size(), c.pongs.size());
    for (std::size_t i = 0; i < c.pongs.size(); ++i) {
      const Sent p = decodeSent(s->written[i]);
      EXPECT_EQ(p.first, 0x8A);
      EXPECT_EQ(p.payload, c.pongs[i]);
    }
  }
}

TEST(Read, Failures) {
  struct Case {
    std::string name;
    std::string in;
    std::string wantErr;
  };
  // Running out inside a frame gives "unexpected EOF", and running out at a frame boundary gives
  // plain "EOF". The top-bit length of 2^63 = 9223372036854775808 is reported as declared.
  const Case cases[] = {
      {"close frame", frame(0x88, "\x03\xE8"), "wsclient: il peer ha chiuso la connessione"},
      {"close inside a fragmented message",
       frame(0x01, "part") + frame(0x88, "") + frame(0x80, "rest"),
       "wsclient: il peer ha chiuso la connessione"},
      {"ends inside the header", "\x81", "unexpected EOF"},
      {"ends inside the extended length", "\x82\x7E\x01", "unexpected EOF"},
      {"ends inside the key", "\x81\x85\x01\x02", "unexpected EOF"},
      {"ends inside the payload", "\x81\x05hel", "unexpected EOF"},
      {"ends between fragments", frame(0x01, "part"), "EOF"},
      {"length with the top bit set", std::string("\x82\x7F\x80\x00\x00\x00\x00\x00\x00\x00", 10),
       "wsclient: frame da 9223372036854775808 byte oltre il limite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_shared<ScriptedStream>(std::vector<std::string>{c.in});
    auto conn = Conn::New(s);
    auto m = conn->Read();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.wantErr);
    // A close frame is answered with no write, and neither is a stream that ends early.
    EXPECT_TRUE(s->written.empty()) << "no answer to a close";
  }
}

std::string header64(std::uint8_t first, std::uint64_t n) {
  // Always uses the 64-bit length form and no mask. A test can therefore declare any length
  // without building the payload in the same string.
  std::string h{static_cast<char>(first), '\x7F'};
  for (int i = 7; i >= 0; --i) h += static_cast<char>(n >> (8 * i));
  return h;
}

// The limit is checked on the declared length, before any of the payload is read.
TEST(Read, FrameOverTheLimitIsRefusedBeforeItsPayload) {
  auto s = std::make_shared<ScriptedStream>(std::vector<std::string>{
      header64(0x82, kMaxFrame + 1), std::string(4096, 'p'), std::string(4096, 'p')});
  auto conn = Conn::New(s);
  auto m = conn->Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "wsclient: frame da 33554433 byte oltre il limite");
  // The first read returns the whole 10-byte header. Refusing at that point leaves both payload
  // chunks unread.
  EXPECT_EQ(s->reads, 1);
  EXPECT_EQ(s->Unread(), 2u);
}

TEST(Read, FrameOfExactlyTheLimitIsRead) {
  // A frame of exactly the limit is accepted, so the limit is inclusive.
  const std::string payload(kMaxFrame, 'z');
  auto s = std::make_shared<ScriptedStream>(
      std::vector<std::string>{header64(0x82, kMaxFrame), payload});
  auto conn = Conn::New(s);
  auto m = conn->Read();
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->payload.size(), kMaxFrame);
  EXPECT_EQ(m->payload, payload);
}

// Continuation frames cannot grow a message without end either.
TEST(Read, MessageOverTheLimitIsRefusedBeforeTheFrameThatCrossesIt) {
  auto s = std::make_shared<ScriptedStream>(std::vector<std::string>{
      header64(0x02, kMaxMessage), std::string(kMaxMessage, 'a'), frame(0x80, "b"), "never read"});
  auto conn = Conn::New(s);
  auto m = conn->Read();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "wsclient: messaggio da 33554433 byte oltre il limite");
  // Only the "never read" chunk is left.
  EXPECT_EQ(s->Unread(), 1u);
}

TEST(Read, FailedPongIsTheReadError) {
  auto s = std::make_shared<ScriptedStream>(
      std::vector<std::string>{frame(0x89, "p") + frame(0x81, "t")});
  s->writeErr = Error::New("write: broken pipe");
  auto conn = Conn::New(s);
  // The ping's pong cannot be written, so Read returns the write error instead of the text message
  // that follows.
  EXPECT_EQ(conn->Read().error(), s->writeErr);
}

// ---- Closing ----------------------------------------------------------------------

TEST(Close, SendsNormalClosureAndClosesTheStream) {
  auto s = std::make_shared<ScriptedStream>();
  s->closeErr = Error::New("close result");
  auto conn = Conn::New(s);
  // Close returns the stream's Close result, not the result of writing the close frame.
  EXPECT_EQ(conn->Close(), s->closeErr);
  ASSERT_EQ(s->written.size(), 1u);
  const Sent c = decodeSent(s->written[0]);
  EXPECT_EQ(c.first, 0x88);
  // Status 1000 as two big-endian bytes, 0x03 0xE8.
  EXPECT_EQ(c.payload, "\x03\xE8");
  EXPECT_EQ(s->closes, 1);
}

TEST(Close, WriteFailureIsIgnored) {
  auto s = std::make_shared<ScriptedStream>();
  s->writeErr = Error::New("write: broken pipe");
  auto conn = Conn::New(s);
  // The write error is dropped. With closeErr unset, Close reports no error and still closes the
  // stream once.
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(s->closes, 1);
}

}  // namespace
}  // namespace tavo::devices::wsclient
