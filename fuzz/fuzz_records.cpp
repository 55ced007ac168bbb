// The records the agent reads from agent.json and from the appliance's
// answers. The first byte picks the decoder, the rest is the JSON text.
// Whatever a decoder accepts must survive its encoder where there is one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/config/config_internal.h"
#include "backup/enroll/enroll.h"
#include "backup/schedule/schedule.h"
#include "backup/schedule/schedule_internal.h"
#include "backup/server/server.h"
#include "common/json.h"

namespace {

// The record is value-initialised and the decode result ignored, so only crashes count here.
template <class T>
void decode(std::string_view text) {
  T record{};
  (void)tavo::UnmarshalJSON(text, record);
}

// The round trip compares decoded records, not text, so the encoder may format however it likes as
// long as decoding its output gives back an equal configuration.
void config(std::string_view text) {
  auto cfg = tavo::config::internal::Decode(text);
  if (!cfg) return;
  auto again = tavo::config::internal::Decode(tavo::config::internal::Encode(*cfg));
  if (!again || *again != *cfg) std::abort();
}

// Settings decode from an already parsed document, so text that is not JSON stops early;
// MaxDuration is called only to run it on whatever decoded.
void settings(std::string_view text) {
  auto doc = tavo::ParseJSON(text);
  if (!doc) return;
  auto s = tavo::schedule::internal::DecodeSettings(*doc);
  if (!s) return;
  (void)s->MaxDuration();
  // EncodeSettings' result is wrapped in a JSON value so it can go back through the same decoder.
  auto again =
      tavo::schedule::internal::DecodeSettings(nlohmann::json(tavo::schedule::internal::EncodeSettings(*s)));
  if (!again || *again != *s) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace server = tavo::server;
  namespace enroll = tavo::enroll;
  // The first byte modulo 11 picks one of eleven decoders; for example 13 gives 2, the server's
  // Command record.
  switch (data[0] % 11) {
    case 0:
      config(text);
      break;
    case 1:
      settings(text);
      break;
    case 2:
      decode<server::Command>(text);
      break;
    case 3:
      decode<server::StartResult>(text);
      break;
    case 4:
      decode<server::RepoMount>(text);
      break;
    case 5:
      decode<server::EndResult>(text);
      break;
    case 6:
      decode<server::Renewed>(text);
      break;
    case 7:
      decode<server::ScheduleAnswer>(text);
      break;
    case 8:
      decode<enroll::Identity>(text);
      break;
    case 9:
      decode<enroll::DeviceSettings>(text);
      break;
    case 10:
      decode<enroll::Bundle>(text);
      break;
  }
  return 0;
}
