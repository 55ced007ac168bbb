// The device agent's control channel, fed by a hostile server. The first
// byte picks the reader:
//   0  the relay path of a tunnel request (relayPathFrom, parseURL);
//   1  one JSON message of an established channel (decodeCommand,
//      onControlJSON);
//   2  a whole conversation, message by message, into a session: each
//      message is an opcode byte, a 16-bit big-endian length and the bytes.
// Whatever comes, nothing may crash; a server that never proves itself may
// get nothing from the agent but core hash replies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypto.h"
#include "devices/client/client.h"
#include "devices/client/client_internal.h"
#include "devices/identity/identity.h"
#include "devices/protocol/protocol.h"

namespace client = tavo::devices::client;
namespace internal = tavo::devices::client::internal;
namespace protocol = tavo::devices::protocol;

namespace {

struct Fixture {
  client::Config cfg;
  Fixture() {
    auto key = tavo::crypto::PrivateKey::GenerateRSA(1024);
    if (!key) std::abort();
    cfg.Addr = "127.0.0.1:4433";
    cfg.Key = *key;
    cfg.CertDER = "agent certificate";
    // Nobody can prove this ServerID: no key hashes to it.
    cfg.ExpectedServerID = std::string(48, '\x5a');
    cfg.Info.MeshID = std::string(48, 'm');
    // Tunnels without factories: requests are logged, no task starts.
    cfg.Tunnels = std::make_shared<client::TunnelHandler>();
    auto r = std::make_shared<client::Reporter>();
    r->CoreInfo = [] { return nlohmann::json{{"action", "coreinfo"}}; };
    r->NetInfo = [] { return tavo::Result<nlohmann::json>(nlohmann::json::object()); };
    r->SysInfo = [] { return nlohmann::json{{"action", "sysinfo"}}; };
    cfg.Report = r;
    cfg.Log = [](const std::string&) {};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  switch (data[0] % 3) {
    case 0: {
      auto path = internal::relayPathFrom(f.cfg.Addr, in);
      // The marker form is kept byte for byte.
      if (in.size() >= 2 && in.substr(0, 2) == "*/" && (!path || *path != "/" + std::string(in.substr(2)))) {
        std::abort();
      }
      if (auto u = internal::parseURL(in)) (void)u->EscapedPath();
      break;
    }
    case 1: {
      (void)internal::decodeCommand(in);
      const internal::Channel ch{f.cfg, [](const nlohmann::json&) { return tavo::Error(); }, "h",
                                 nullptr};
      internal::onControlJSON(ch, in);
      break;
    }
    default: {
      bool proven = false;
      internal::Session s(
          f.cfg, std::string(48, 'h'), std::string(48, 'a'), nullptr,
          [&proven](std::string_view m) {
            if (!proven && protocol::CommandOf(m) != protocol::kCoreHash) std::abort();
            return tavo::Error();
          },
          [] {});
      std::string_view rest = in;
      while (rest.size() >= 3) {
        const auto opcode = static_cast<std::uint8_t>(rest[0]);
        const std::size_t n = static_cast<std::uint8_t>(rest[1]) << 8 | static_cast<std::uint8_t>(rest[2]);
        rest.remove_prefix(3);
        const std::string_view msg = rest.substr(0, n);
        rest.remove_prefix(msg.size());
        if (s.onMessage(opcode, msg)) break;
        proven = s.res.ServerVerified;
      }
      if (s.res.ServerVerified || s.res.CoreOk) std::abort();
      break;
    }
  }
  return 0;
}
