// The test appliance's management-server listener (tools/appliance/mgmt.py),
// scripted through its control API: upgrade answers to give, frames to send,
// and what the client sent, frame by frame.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "support/appliance.h"

namespace tavo::testsupport::mgmt {

// One frame the client sent, as the listener took it apart.
struct ClientFrame {
  std::int64_t seq = 0;
  bool fin = false;
  int rsv = 0;
  int opcode = 0;
  bool masked = false;
  std::uint64_t length = 0;
  int lengthForm = 0;                  // 7, 16 or 64: how the length was encoded
  std::string sha256;                  // of the unmasked payload, lower-case hex
  std::string head;                    // its first 16 bytes, lower-case hex
  std::optional<std::string> payload;  // the whole payload when it is small
};

struct Connection {
  std::string id;
  std::string path;
  std::optional<std::string> sni;
  bool upgraded = false;
  bool closed = false;
  nlohmann::json request;     // {"line", "target", "headers": [[name, value]...], "problems"}
  nlohmann::json violations;  // [{"seq", "problems": [...]}]: frames a client must not send
  std::vector<ClientFrame> frames;
};

// Every connection since the last Reset, oldest first, with their frames.
Result<std::vector<Connection>> Connections(Appliance& a);
// The newest connection, waiting up to `timeout` for one to exist.
Result<Connection> Latest(Appliance& a,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
Result<Connection> Get(Appliance& a, const std::string& id);
// Waits until the connection has recorded at least `n` frames.
Result<Connection> WaitFrames(Appliance& a, const std::string& id, std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sends the frames (see mgmt.py for their description) in one write; with
// `close`, ends the connection afterwards.
Error Send(Appliance& a, const std::string& id, const nlohmann::json& frames, bool close = false);
// Stops (or resumes) reading what the client sends.
Error Pause(Appliance& a, const std::string& id, bool paused);
// The answer the next upgrade request gets (see mgmt.py).
Error QueueAnswer(Appliance& a, const nlohmann::json& answer);
// Forgets every connection (ending those still open) and queued answer.
Error Reset(Appliance& a);

// The management listener's address: "127.0.0.1:<port>".
std::string Address(Appliance& a);

// A suite whose tests share one appliance, its management listener reset
// before each test.
class ListenerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = Appliance::Start();
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    appliance_ = a->release();
  }
  static void TearDownTestSuite() {
    delete appliance_;
    appliance_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(appliance_, nullptr);
    ASSERT_FALSE(Reset(*appliance_));
  }
  static Appliance& app() { return *appliance_; }

  inline static Appliance* appliance_ = nullptr;
};

}  // namespace tavo::testsupport::mgmt
