// The handshake messages byte for byte: what is built, what is accepted
// from the server, and what is refused.
#include "devices/protocol/protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/strings.h"
#include "support/matchers.h"

namespace tavo::devices::protocol {
namespace {

using ::testing::Optional;
using testsupport::HasValue;
using testsupport::IsOk;

// Bytes from hexadecimal text; blanks are skipped.
std::string bytes(std::string_view hex) {
  // Spaces and line feeds are removed, so the tests can group hex digits. Bad hex is recorded as a
  // failure and gives an empty string.
  std::string clean;
  for (char c : hex) {
    if (c != ' ' && c != '\n') clean += c;
  }
  auto b = Unhex(clean);
  EXPECT_TRUE(b) << hex;
  return b ? *b : std::string();
}

// n bytes counting up from `first`, so that every offset is told apart.
std::string counting(std::size_t n, unsigned first = 0) {
  // The values wrap at 256: counting(48, 0xA0) runs from 0xA0 to 0xCF, and counting(300) passes
  // 0xFF and starts again at 0.
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>((first + i) & 0xFF);
  return s;
}

std::string errText(const Error& err) { return err ? err.Text() : "<nil>"; }

TEST(Headers, AreBigEndianCommandNumbers) {
  EXPECT_EQ(Cmd(kAuthRequest), bytes("0001"));
  // kCoreOk is 16, which is 0x0010.
  EXPECT_EQ(Cmd(kCoreOk), bytes("0010"));
  EXPECT_EQ(Cmd(0xABCD), bytes("abcd"));
  EXPECT_EQ(CmdReq(kCoreHash), bytes("000b 0000"));
}

TEST(ServerID, IsTheCommandAndTheExpectedID) {
  const std::string id = counting(48, 0xA0);
  EXPECT_THAT(BuildServerID(id), HasValue(bytes("0005") + id));
  // The sizes just around 48 are refused, and so is 96, the length of the ID as hex text. All of
  // them give the same message.
  for (std::size_t n : {0, 47, 49, 96}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(errText(BuildServerID(std::string(n, 'x')).err()),
              "protocol: serverId deve essere 48 byte");
  }
}

TEST(AuthRequest, BuildParseBuildGivesTheSameBytes) {
  const std::string h = counting(48, 0x10);
  const std::string na = counting(48, 0x80);
  auto msg = BuildAuthRequest(h, na);
  ASSERT_THAT(msg, IsOk());
  EXPECT_EQ(msg->size(), 98u);
  EXPECT_EQ(*msg, bytes("0001") + h + na);
  // The server's form has the same layout: its nonce is in the place of Na.
  const auto ns = ParseAuthRequest(*msg);
  ASSERT_THAT(ns, Optional(na));
  EXPECT_THAT(BuildAuthRequest(h, *ns), HasValue(*msg));
}

// H is checked first, which is why a bad H is reported even when the nonce is also wrong.
TEST(AuthRequest, RefusesFieldsOfTheWrongSize) {
  const std::string ok(48, 'o');
  struct {
    std::string name, h, na, want;
  } cases[] = {
      {"short hash", std::string(47, 'h'), ok, "protocol: H deve essere 48 byte"},
      {"long hash", std::string(49, 'h'), ok, "protocol: H deve essere 48 byte"},
      {"short nonce", ok, std::string(47, 'n'), "protocol: nonce deve essere 48 byte"},
      {"empty nonce", ok, "", "protocol: nonce deve essere 48 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errText(BuildAuthRequest(c.h, c.na).err()), c.want);
  }
}

TEST(AuthRequest, FromTheServer) {
  // That is 2 + 96 = 98 bytes, the smallest message that is accepted.
  const std::string exact = bytes("0001") + counting(96, 1);
  struct {
    std::string name, msg;
    std::optional<std::string> want;
  } cases[] = {
      {"exactly 98 bytes: Ns is bytes 50-97", exact, exact.substr(50, 48)},
      {"trailing bytes are ignored", exact + "more", exact.substr(50, 48)},
      {"97 bytes", exact.substr(0, 97), std::nullopt},
      {"the command alone", bytes("0001"), std::nullopt},
      {"one byte", bytes("00"), std::nullopt},
      {"empty", "", std::nullopt},
      {"another command", bytes("0002") + counting(96, 1), std::nullopt},
      {"JSON", "{" + std::string(97, ' '), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseAuthRequest(c.msg), c.want);
  }
}

TEST(AuthRequest, NonceIsACopy) {
  std::string msg = bytes("0001") + std::string(96, 'a');
  const auto ns = ParseAuthRequest(msg);
  ASSERT_TRUE(ns);
  // Overwriting the source after the parse leaves ns as it was, which shows that the nonce was
  // copied.
  msg.assign(msg.size(), 'z');
  EXPECT_EQ(*ns, std::string(48, 'a'));
}

TEST(AuthVerify, BuildParseBuildGivesTheSameBytes) {
  struct {
    std::string name, cert, sig, head;
  } cases[] = {
      {"certificate and a 3072-bit signature", counting(3, 0xC0), counting(384, 7), "0002 0003"},
      {"both empty", "", "", "0002 0000"},
      {"no signature", counting(300), "", "0002 012c"},
      {"the longest certificate", std::string(65535, 'c'), "sig", "0002 ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = BuildAuthVerify(c.cert, c.sig);
    ASSERT_THAT(msg, IsOk());
    EXPECT_EQ(*msg, bytes(c.head) + c.cert + c.sig);
    const auto parsed = ParseAuthVerify(*msg);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->Cert, c.cert);
    EXPECT_EQ(parsed->Signature, c.sig);
    EXPECT_THAT(BuildAuthVerify(parsed->Cert, parsed->Signature), HasValue(*msg));
  }
}

TEST(AuthVerify, RefusesACertificateItsLengthCannotDescribe) {
  // 65,536 is one more than a 16-bit field can hold.
  EXPECT_EQ(errText(BuildAuthVerify(std::string(65536, 'c'), "s").err()),
            "protocol: certificato troppo lungo");
}

TEST(AuthVerify, FromTheServer) {
  // The case with L = 0xFFFF and nothing after it is refused, because it is 65,535 bytes short.
  struct {
    std::string name, msg;
    bool ok;
    std::string cert, sig;
  } cases[] = {
      {"4 bytes with L = 0", bytes("0002 0000"), true, "", ""},
      {"L bytes exactly, no signature", bytes("0002 0005") + "abcde", true, "abcde", ""},
      {"the rest is the signature", bytes("0002 0001") + "xsig", true, "x", "sig"},
      {"3 bytes", bytes("0002 00"), false, "", ""},
      {"the command alone", bytes("0002"), false, "", ""},
      {"empty", "", false, "", ""},
      {"one byte short of L", bytes("0002 0005") + "abcd", false, "", ""},
      {"L at its largest, nothing after", bytes("0002 ffff"), false, "", ""},
      {"another command", bytes("0001 0000"), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = ParseAuthVerify(c.msg);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!v) continue;
    EXPECT_EQ(v->Cert, c.cert);
    EXPECT_EQ(v->Signature, c.sig);
    // Views into the message, not copies.
    EXPECT_EQ(v->Cert.data(), c.msg.data() + 4);
  }
}

// In the encoded message, AgentID 1001 is 0x3E9, AgentVersion 10304 is 0x2840 and Capabilities 14
// is 0x0E.
AuthInfo sampleInfo() {
  AuthInfo info;
  info.InfoVersion = 1;
  info.AgentID = 1001;
  info.AgentVersion = 10304;
  info.PlatformType = 4;
  info.MeshID = counting(48, 0x01);
  info.Capabilities = 14;
  return info;
}

TEST(AuthInfoMessage, LaysOutEveryFieldInOrder) {
  AuthInfo info = sampleInfo();
  // "büro-пк": 7 characters, 10 bytes of UTF-8; the length counts bytes.
  info.Hostname = "b\xc3\xbcro-\xd0\xbf\xd0\xba";
  const std::string want = bytes(
                               "0003"         // command
                               "00000001"     // InfoVersion
                               "000003e9"     // AgentID 1001
                               "00002840"     // AgentVersion 10304
                               "00000004") +  // PlatformType
                           counting(48, 0x01) +
                           bytes(
                               "0000000e"  // Capabilities
                               "000a") +   // host name length
                           "b\xc3\xbcro-\xd0\xbf\xd0\xba";
  auto msg = BuildAuthInfo(info);
  ASSERT_THAT(msg, IsOk());
  EXPECT_EQ(msg->size(), 72u + 10u);
  // Comparing as hex makes a mismatch print readable digits instead of raw bytes.
  EXPECT_EQ(Hex(*msg), Hex(want));
}

TEST(AuthInfoMessage, HostNameLimits) {
  struct {
    std::string name;
    std::size_t hostLen;
    std::string wantTail;  // the length field and what follows, when built
    std::string wantErr;
  } cases[] = {
      {"empty: 72 bytes ending in the length 0", 0, bytes("0000"), ""},
      {"65,535 bytes", 65535, bytes("ffff") + std::string(65535, 'h'), ""},
      {"65,536 bytes", 65536, "", "protocol: hostname troppo lungo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthInfo info = sampleInfo();
    info.Hostname = std::string(c.hostLen, 'h');
    auto msg = BuildAuthInfo(info);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(errText(msg.err()), c.wantErr);
      continue;
    }
    ASSERT_THAT(msg, IsOk());
    // Offset 70 is where the 2-byte host name length starts, just before the name itself.
    EXPECT_EQ(msg->size(), 72 + c.hostLen);
    EXPECT_EQ(msg->substr(70), c.wantTail);
  }
}

// A MeshID of the wrong size is reported even when the host name is also too long.
TEST(AuthInfoMessage, MeshIDIsCheckedFirst) {
  struct {
    std::string name;
    std::size_t meshLen, hostLen;
  } cases[] = {
      {"47 bytes", 47, 4},
      {"49 bytes", 49, 4},
      {"empty", 0, 0},
      {"47 bytes and a host name too long", 47, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthInfo info = sampleInfo();
    info.MeshID = std::string(c.meshLen, 'm');
    info.Hostname = std::string(c.hostLen, 'h');
    EXPECT_EQ(errText(BuildAuthInfo(info).err()), "protocol: meshId deve essere 48 byte");
  }
}

TEST(HashReply, SentinelIsAllZero) {
  EXPECT_EQ(Sentinel, std::string(48, '\0'));
  auto msg = BuildHashReply(kCoreHash, Sentinel);
  ASSERT_THAT(msg, IsOk());
  // 52 = the 4-byte CmdReq header + the 48-byte hash.
  EXPECT_EQ(msg->size(), 52u);
  EXPECT_EQ(*msg, bytes("000b 0000") + std::string(48, '\0'));
  EXPECT_EQ(errText(BuildHashReply(kCoreHash, std::string(47, '\0')).err()),
            "protocol: hash deve essere 48 byte");
}

TEST(Frames, JSONOrCommand) {
  struct {
    std::string name;
    std::uint8_t opcode;
    std::string msg;
    bool json;
    std::optional<std::uint16_t> cmd;
  } cases[] = {
      {"text that is not an object", 1, "ping", true, 0x7069},
      {"empty text", 1, "", true, std::nullopt},
      {"binary object", 2, "{\"action\":\"ping\"}", true, std::nullopt},
      {"binary \"{\" alone", 2, "{", true, std::nullopt},
      {"binary \"{\" then a byte", 2, "{\x01", true, std::nullopt},
      {"CoreOk", 2, bytes("0010"), false, kCoreOk},
      {"CoreOk with trailing bytes", 2, bytes("0010 ffff"), false, kCoreOk},
      {"an unknown command", 2, bytes("0007") + "x", false, 7},
      {"the largest number", 2, bytes("ffff"), false, 0xFFFF},
      {"one byte", 2, bytes("00"), false, std::nullopt},
      {"empty binary", 2, "", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsJSONFrame(c.opcode, c.msg), c.json);
    EXPECT_EQ(CommandOf(c.msg), c.cmd);
  }
}

}  // namespace
}  // namespace tavo::devices::protocol
