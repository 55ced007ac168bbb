// What only the tests reach: the steps of a session one by one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "devices/tunnel/tunnel.h"

namespace tavo::devices::tunnel::internal {

// The console messages' "msgid".
inline constexpr int kMsgConnected = 0;
inline constexpr int kMsgWaiting = 1;
inline constexpr int kMsgError = 2;

// The largest console read sent as one binary message.
inline constexpr std::size_t kReadSize = 8192;

// The consent bits of a protocol: ask first, and show a notice.
int PromptBit(int protocol);
int NotifyBit(int protocol);

// What the operator asked for before the protocol selector.
struct Negotiated {
  int protocol = 0;
  int cols = 80;
  int rows = 25;
  std::optional<std::int64_t> tsid;
  std::int64_t consent = 0;

  bool operator==(const Negotiated&) const = default;
};

// Reads options messages up to the protocol selector, starting from 80x25,
// no session and `consent`.
tavo::Result<Negotiated> negotiate(Conn& conn, std::int64_t consent);

// One options message applied: columns and rows (80 and 25 when absent),
// the session (none when absent), its consent ORed in.
void optionsFrom(const nlohmann::json& msg, Negotiated& n);

// The texts of a session, from its options and the operator's names.
struct Texts {
  std::string consentTitle;
  std::string consentBody;
  std::chrono::seconds consentTimeout{30};
  std::string notifyTitle;
  std::string notifyText;
};
Texts textsFor(const Config& cfg, int protocol);

// Asks for consent as the bits say; no error means "accepted". On a refusal
// the operator has been told and the relay closed.
Error askConsent(const Config& cfg, const Negotiated& n);

// The console message with its "msgid"; a null `msg` when absent.
std::string consoleMessage(int msgid, const std::optional<std::string>& msg);
// The answers to a ping and to an rtt request (the request's "time", if any).
std::string pongMessage();
std::string rttAnswer(const nlohmann::json& request);

// One text message of a console session; an error when an answer could not
// be sent.
Error onControl(Conn& conn, Shell& shell, std::string_view msg);

// Pumps a console both ways until either side ends; the relay and then the
// shell are closed before it returns the first error.
Error pump(const Config& cfg, const std::shared_ptr<Shell>& shell);

// Hands a file session's messages to the driver until the relay ends or the
// operator closes; the relay and then the driver are closed on the way out.
Error pumpFiles(const Config& cfg, FileDriver& driver);

// The driver's output on the relay: JSON and data blocks as binary messages.
class jsonOut final : public Out {
 public:
  using SendFunc = std::function<Error(std::string_view msg)>;
  explicit jsonOut(SendFunc send) : send_(std::move(send)) {}
  Error JSON(const nlohmann::json& value) override;
  Error Block(bool last, std::string_view data) override;

 private:
  SendFunc send_;
};

}  // namespace tavo::devices::tunnel::internal
