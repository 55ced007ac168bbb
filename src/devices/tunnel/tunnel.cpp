#include "devices/tunnel/tunnel.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <thread>

#include "common/json.h"
#include "common/strings.h"
#include "common/sync.h"
#include "devices/tunnel/tunnel_internal.h"

namespace tavo::devices::tunnel {

namespace {

constexpr std::string_view kCtrlChannel = "654194";
constexpr std::string_view kDefaultTitle = "TAVO";
constexpr std::string_view kDefaultConsentBody = "{0} chiede di accedere a questo computer.";
constexpr std::string_view kDefaultNotice = "Sessione in corso.";
constexpr std::chrono::seconds kDefaultConsentTimeout{30};

template <typename... Args>
void logf(const Config& cfg, fmt::format_string<Args...> format, Args&&... args) {
  if (cfg.Log) cfg.Log(fmt::format(format, std::forward<Args>(args)...));
}

// A JSON number truncated toward zero, held inside T's range: a number of
// any size from the operator must not become undefined behaviour here.
template <typename T>
T truncated(const nlohmann::json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())
                 ? std::numeric_limits<T>::max()
                 : static_cast<T>(u);
    }
    const auto i = v.get<std::int64_t>();
    return static_cast<T>(std::clamp<std::int64_t>(i, std::numeric_limits<T>::min(),
                                                   std::numeric_limits<T>::max()));
  }
  const double d = std::trunc(v.get<double>());
  if (!(d > static_cast<double>(std::numeric_limits<T>::min()))) return std::numeric_limits<T>::min();
  if (!(d < static_cast<double>(std::numeric_limits<T>::max()))) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

const nlohmann::json* field(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

const nlohmann::json* numberField(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = field(obj, key);
  return v != nullptr && v->is_number() ? v : nullptr;
}

std::string typeOf(const nlohmann::json& obj) {
  const nlohmann::json* t = field(obj, "type");
  return t != nullptr && t->is_string() ? t->get<std::string>() : std::string();
}

// A JSON object, or nothing for any other text.
std::optional<nlohmann::json> decodeObject(std::string_view msg) {
  auto j = ParseJSON(msg);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Go's strconv.Atoi: an optional sign and decimal digits, nothing else.
std::optional<int> atoi(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(v);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out.append(to);
    pos = at + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
}

std::string fill(std::string tmpl, const Config& cfg) {
  replaceAll(tmpl, "{0}", cfg.Realname);
  replaceAll(tmpl, "{1}", cfg.Username);
  return tmpl;
}

std::string textOption(const Config& cfg, const std::string& key, std::string_view def) {
  if (cfg.SOptions) {
    auto it = cfg.SOptions->find(key);
    if (it != cfg.SOptions->end() && it->second.is_string()) {
      auto s = it->second.get<std::string>();
      if (!s.empty()) return s;
    }
  }
  return std::string(def);
}

// The protocol's text keys: terminal, desktop or files.
std::string_view textKind(int protocol) {
  switch (protocol) {
    case 2:
      return "Desktop";
    case 5:
    case 10:
      return "Files";
    default:
      return "Terminal";
  }
}

bool allowed(const Config& cfg, int protocol) {
  std::vector<int> list = cfg.Allowed;
  if (list.empty()) {
    list = {1, 8};
    if (cfg.Files) list.push_back(5);
  }
  if (std::find(list.begin(), list.end(), protocol) == list.end()) return false;
  return protocol == 5 ? static_cast<bool>(cfg.Files) : static_cast<bool>(cfg.Shell);
}

// A console message whose write error does not matter: the session ends.
void tellAndClose(const Config& cfg, const std::string& text) {
  (void)cfg.Conn->WriteText(internal::consoleMessage(internal::kMsgError, text));
  (void)cfg.Conn->Close();
}

// The relay's pairing message.
Error waitPairing(Conn& conn) {
  for (;;) {
    auto f = conn.Read();
    if (!f) return f.error();
    if (!f->Text) continue;
    const std::string t = TrimSpace(f->Data);
    if (t == "c" || t == "cr") return {};
  }
}

}  // namespace

namespace internal {

int PromptBit(int protocol) {
  switch (protocol) {
    case 1:
    case 6:
    case 8:
    case 9:
      return 0x10;
    case 2:
      return 0x08;
    case 5:
    case 10:
      return 0x20;
    default:
      return 0;
  }
}

int NotifyBit(int protocol) {
  switch (protocol) {
    case 1:
    case 6:
    case 8:
    case 9:
      return 0x02;
    case 2:
      return 0x01;
    case 5:
    case 10:
      return 0x04;
    default:
      return 0;
  }
}

void optionsFrom(const nlohmann::json& msg, Negotiated& n) {
  const nlohmann::json* cols = numberField(msg, "cols");
  const nlohmann::json* rows = numberField(msg, "rows");
  n.cols = cols ? truncated<int>(*cols) : 80;
  n.rows = rows ? truncated<int>(*rows) : 25;
  if (const nlohmann::json* tsid = numberField(msg, "tsid")) {
    n.tsid = truncated<std::int64_t>(*tsid);
  } else {
    n.tsid.reset();
  }
  if (const nlohmann::json* c = numberField(msg, "consent")) {
    n.consent |= truncated<std::int64_t>(*c);
  }
}

tavo::Result<Negotiated> negotiate(Conn& conn, std::int64_t consent) {
  Negotiated n;
  n.consent = consent;
  for (;;) {
    auto f = conn.Read();
    if (!f) return f.error();
    if (!f->Text) return Error::New("tunnel: frame binario prima del selettore di protocollo");
    const std::string& d = f->Data;
    if (d.size() >= 4 && d[0] == '{') {
      if (auto obj = decodeObject(d); obj && typeOf(*obj) == "options") optionsFrom(*obj, n);
      continue;
    }
    auto p = atoi(TrimSpace(d));
    if (!p) return Error::New("tunnel: selettore di protocollo illeggibile " + Quote(d));
    n.protocol = *p;
    return n;
  }
}

Texts textsFor(const Config& cfg, int protocol) {
  const std::string kind(textKind(protocol));
  Texts t;
  t.consentTitle = textOption(cfg, "consentTitle", kDefaultTitle);
  t.consentBody = fill(textOption(cfg, "consentMsg" + kind, kDefaultConsentBody), cfg);
  t.consentTimeout = kDefaultConsentTimeout;
  if (cfg.SOptions) {
    auto it = cfg.SOptions->find("consentTimeout");
    if (it != cfg.SOptions->end() && it->second.is_number()) {
      const double secs = it->second.get<double>();
      // At most a day: the number is the operator's, the wait is ours.
      if (secs > 0) t.consentTimeout = std::chrono::seconds(truncated<std::int64_t>(
                        nlohmann::json(std::min(secs, 86400.0))));
    }
  }
  t.notifyTitle = textOption(cfg, "notifyTitle", kDefaultTitle);
  t.notifyText = fill(textOption(cfg, "notifyMsg" + kind, kDefaultNotice), cfg);
  return t;
}

std::string consoleMessage(int msgid, const std::optional<std::string>& msg) {
  nlohmann::json j = {{"ctrlChannel", kCtrlChannel}, {"type", "console"}, {"msgid", msgid}};
  j["msg"] = msg ? nlohmann::json(*msg) : nlohmann::json(nullptr);
  return EncodeCompact(j);
}

std::string pongMessage() {
  return EncodeCompact(nlohmann::json{{"ctrlChannel", kCtrlChannel}, {"type", "pong"}});
}

std::string rttAnswer(const nlohmann::json& request) {
  nlohmann::json j = {{"ctrlChannel", kCtrlChannel}, {"type", "rtt"}};
  if (const nlohmann::json* t = field(request, "time")) j["time"] = *t;
  return EncodeCompact(j);
}

Error askConsent(const Config& cfg, const Negotiated& n) {
  if (Error err = cfg.Conn->WriteText(
          consoleMessage(kMsgWaiting, std::string("Waiting for user to grant access...")))) {
    return err;
  }
  Outcome outcome(kUnavailable);
  if (cfg.Ask) {
    const Texts t = textsFor(cfg, n.protocol);
    outcome = cfg.Ask(ConsentRequest{n.protocol, n.tsid, t.consentTitle, t.consentBody,
                                     t.consentTimeout});
  }
  if (outcome == kAccepted) return cfg.Conn->WriteText(consoleMessage(kMsgConnected, std::nullopt));
  logf(cfg, "consenso: {}", outcome);
  tellAndClose(cfg, "tavo-consent:" + outcome);
  return Error::New("tunnel: consenso " + outcome);
}

Error onControl(Conn& conn, Shell& shell, std::string_view msg) {
  auto obj = decodeObject(msg);
  if (!obj) return {};
  const std::string type = typeOf(*obj);
  if (type == "rtt") return conn.WriteText(rttAnswer(*obj));
  if (type == "ping") return conn.WriteText(pongMessage());
  if (type == "close") return shell.Close();
  if (type == "termsize") {
    const nlohmann::json* cols = numberField(*obj, "cols");
    const nlohmann::json* rows = numberField(*obj, "rows");
    if (cols && rows) (void)shell.Resize(truncated<int>(*cols), truncated<int>(*rows));
  }
  return {};
}

Error pump(const Config& cfg, const std::shared_ptr<Shell>& shell) {
  // Room for both results, so that neither task ever waits to report.
  auto results = std::make_shared<Queue<Error>>();
  std::shared_ptr<tunnel::Conn> conn = cfg.Conn;

  std::thread reader([conn, shell, results] {
    std::string buf(kReadSize, '\0');
    for (;;) {
      auto n = shell->Read(std::span<char>(buf.data(), buf.size()));
      // A failed read may still have returned bytes; they go out first.
      if (n && *n > 0) {
        if (Error err = conn->WriteBinary(std::string_view(buf.data(), *n))) {
          results->Push(err);
          return;
        }
      }
      if (!n) {
        results->Push(n.error());
        return;
      }
    }
  });
  std::thread writer([conn, shell, results] {
    for (;;) {
      auto f = conn->Read();
      if (!f) {
        results->Push(f.error());
        return;
      }
      Error err;
      if (f->Text) {
        err = onControl(*conn, *shell, f->Data);
      } else if (auto n = shell->Write(f->Data); !n) {
        err = n.error();
      }
      if (err) {
        results->Push(err);
        return;
      }
    }
  });

  Error first = results->Pop().value_or(Error::New("tunnel: sessione finita"));
  (void)conn->Close();
  (void)shell->Close();
  reader.join();
  writer.join();
  return first;
}

Error jsonOut::JSON(const nlohmann::json& value) { return send_(EncodeCompact(value)); }

Error jsonOut::Block(bool last, std::string_view data) {
  std::string msg;
  msg.reserve(4 + data.size());
  msg.push_back('\x01');
  msg.push_back('\0');
  msg.push_back('\0');
  msg.push_back(last ? '\x01' : '\0');
  msg.append(data);
  return send_(msg);
}

Error pumpFiles(const Config& cfg, FileDriver& driver) {
  Conn& conn = *cfg.Conn;
  jsonOut out([&conn](std::string_view msg) { return conn.WriteBinary(msg); });
  const auto finish = [&](Error err) {
    (void)conn.Close();
    (void)driver.Close();
    return err;
  };
  for (;;) {
    auto f = conn.Read();
    if (!f) return finish(f.error());
    const std::string& d = f->Data;
    if (d.size() > 3 && d[0] == '{') {
      auto obj = decodeObject(d);
      if (obj && obj->contains("ctrlChannel")) {
        const std::string type = typeOf(*obj);
        Error err;
        if (type == "ping") {
          err = conn.WriteText(pongMessage());
        } else if (type == "rtt") {
          err = conn.WriteText(rttAnswer(*obj));
        } else if (type == "close") {
          return finish(Error::New("tunnel: chiuso dal chiamante"));
        }
        if (err) return finish(err);
        continue;
      }
    }
    if (Error err = driver.Frame(d, out)) return finish(err);
  }
}

}  // namespace internal

Error Run(Config cfg) {
  if (!cfg.Conn) return Error::New("tunnel: manca la connessione");
  // Closed on every way out; closing twice is harmless.
  struct Closer {
    std::shared_ptr<tunnel::Conn> c;
    ~Closer() { (void)c->Close(); }
  } closer{cfg.Conn};

  if (Error err = waitPairing(*cfg.Conn)) return err;
  auto n = internal::negotiate(*cfg.Conn, cfg.Consent);
  if (!n) return n.error();
  logf(cfg, "protocollo {} negoziato, {}x{}, tsid={}, consent=0x{:02x}", n->protocol, n->cols,
       n->rows, n->tsid ? std::to_string(*n->tsid) : std::string("<nil>"), n->consent);

  if (!allowed(cfg, n->protocol)) {
    logf(cfg, "protocollo {} rifiutato", n->protocol);
    tellAndClose(cfg, "protocollo non consentito");
    return Error::New("tunnel: protocollo non consentito");
  }
  if ((n->consent & internal::PromptBit(n->protocol)) != 0) {
    if (Error err = internal::askConsent(cfg, *n)) return err;
  }
  const bool notify = (n->consent & internal::NotifyBit(n->protocol)) != 0 && cfg.Notify;

  if (n->protocol == 5) {
    auto driver = cfg.Files();
    if (!driver) {
      tellAndClose(cfg, "impossibile aprire i file: " + driver.error().Text());
      return driver.error();
    }
    if (notify) {
      const internal::Texts t = internal::textsFor(cfg, n->protocol);
      cfg.Notify(t.notifyTitle, t.notifyText);
    }
    return internal::pumpFiles(cfg, **driver);
  }

  const bool asUser = n->protocol == 8 || n->protocol == 9;
  auto shell = cfg.Shell(ShellRequest{n->protocol, n->cols, n->rows, n->tsid, asUser});
  if (!shell) {
    tellAndClose(cfg, "impossibile avviare il terminale: " + shell.error().Text());
    return shell.error();
  }
  if (notify) {
    const internal::Texts t = internal::textsFor(cfg, n->protocol);
    cfg.Notify(t.notifyTitle, t.notifyText);
  }
  return internal::pump(cfg, *shell);
}

}  // namespace tavo::devices::tunnel
