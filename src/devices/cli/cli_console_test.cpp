// The console's wiring: the shell factory and the console as the tunnel
// sees it, printing what it does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "common/stream.h"
#include "devices/cli/cli_internal.h"
#include "support/matchers.h"

namespace tavo::devices::cli::internal {
namespace {

using testsupport::ErrorIs;
using testsupport::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A console that answers from a script.
class ScriptedShell final : public tunnel::Shell {
 public:
  std::deque<Result<std::string>> reads;
  std::deque<Error> writeErrs;
  std::vector<std::string> written;
  int closes = 0;
  std::pair<int, int> size;

  Error Close() override {
    ++closes;
    return {};
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    if (reads.empty()) return ErrEOF;
    auto r = reads.front();
    reads.pop_front();
    if (!r) return r.error();
    std::copy(r->begin(), r->end(), buf.begin());
    return r->size();
  }
  Error Resize(int cols, int rows) override {
    size = {cols, rows};
    return {};
  }
  Result<std::size_t> Write(std::string_view data) override {
    written.emplace_back(data);
    if (!writeErrs.empty()) {
      Error e = writeErrs.front();
      writeErrs.pop_front();
      if (e) return e;
    }
    return data.size();
  }
};

struct Printed {
  std::vector<std::string> lines;
  PrintFunc fn() {
    return [this](const std::string& m) { lines.push_back(m); };
  }
};

TEST(ShellFactory, SaysWhatWasAskedAndStartsTheConsole) {
  struct Call {
    int cols, rows;
    bool asUser;
    std::optional<std::int64_t> session;
    std::string cmd;
    bool operator==(const Call&) const = default;
  };
  struct Case {
    std::string name;
    tunnel::ShellRequest req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"as the agent, session chosen", {1, 120, 40, std::nullopt, false},
       "  shell richiesta: protocollo 1, 120x40, comeUtente=false, sessione=auto\n"},
      {"as a session's user", {8, 80, 25, 3, true},
       "  shell richiesta: protocollo 8, 80x25, comeUtente=true, sessione=3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Printed out;
    std::vector<Call> calls;
    auto inner = std::make_shared<ScriptedShell>();
    auto factory = shellFactory(out.fn(), "/bin/zsh -l",
                                [&](int cols, int rows, bool asUser,
                                    std::optional<std::int64_t> session, const std::string& cmd)
                                    -> Result<std::shared_ptr<tunnel::Shell>> {
                                  calls.push_back({cols, rows, asUser, session, cmd});
                                  return std::shared_ptr<tunnel::Shell>(inner);
                                });
    auto shell = factory(c.req);
    ASSERT_TRUE(shell.has_value());
    EXPECT_THAT(out.lines, ElementsAre(c.want));
    EXPECT_THAT(calls, ElementsAre(Call{c.req.Cols, c.req.Rows, c.req.AsUser, c.req.SessionID,
                                        "/bin/zsh -l"}));
    // What the tunnel gets is the console, wrapped.
    EXPECT_THAT((*shell)->Resize(90, 30), IsOk());
    EXPECT_EQ(inner->size, std::make_pair(90, 30));
  }
  // A console that cannot start: its own error, unchanged.
  const Error refused = Error::New("conpty: CreateProcess: boom");
  Printed out;
  auto factory = shellFactory(out.fn(), "",
                              [&](int, int, bool, std::optional<std::int64_t>, const std::string&)
                                  -> Result<std::shared_ptr<tunnel::Shell>> { return refused; });
  EXPECT_THAT(factory({1, 80, 25, std::nullopt, false}).err(), ErrorIs(refused));
}

TEST(NoisyShell, PrintsTheFirstCallsAndEveryFailure) {
  auto inner = std::make_shared<ScriptedShell>();
  const std::string longOutput(70, 'x');
  inner->reads = {std::string("$ \x1b[0m\"q\""), longOutput, std::string("a"), std::string("b"),
                  std::string("c"), std::string("d"), std::string("e"), std::string("f")};
  const Error broken = Error::New("conpty: WriteFile: input/output error");
  inner->writeErrs = {Error(), Error(), Error(), Error(), Error(), Error(), broken};
  Printed out;
  NoisyShell s(inner, out.fn());
  char buf[128];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s.Read(buf).has_value());
  EXPECT_THAT(out.lines,
              ElementsAre("  [conpty] read #1: 9 byte, err=<nil>, primi: \"$ \\x1b[0m\\\"q\\\"\"\n",
                          "  [conpty] read #2: 70 byte, err=<nil>, primi: \"" +
                              std::string(60, 'x') + "\"\n",
                          "  [conpty] read #3: 1 byte, err=<nil>, primi: \"a\"\n",
                          "  [conpty] read #4: 1 byte, err=<nil>, primi: \"b\"\n",
                          "  [conpty] read #5: 1 byte, err=<nil>, primi: \"c\"\n"));
  out.lines.clear();
  // Past five, a read that works says nothing.
  ASSERT_TRUE(s.Read(buf).has_value());
  EXPECT_THAT(out.lines, IsEmpty());

  for (int i = 0; i < 7; ++i) (void)s.Write("secret " + std::to_string(i));
  EXPECT_THAT(out.lines, ElementsAre("  [conpty] write #1: 8 byte, err=<nil>\n",
                                     "  [conpty] write #2: 8 byte, err=<nil>\n",
                                     "  [conpty] write #3: 8 byte, err=<nil>\n",
                                     "  [conpty] write #4: 8 byte, err=<nil>\n",
                                     "  [conpty] write #5: 8 byte, err=<nil>\n",
                                     "  [conpty] write #7: 0 byte, err=conpty: WriteFile: "
                                     "input/output error\n"));
  EXPECT_EQ(inner->written.size(), 7u);
  out.lines.clear();
  // Once written to, reads no longer show what came: it may echo the typing.
  ASSERT_TRUE(s.Read(buf).has_value());
  ASSERT_TRUE(s.Read(buf).has_value());
  EXPECT_THAT(out.lines, IsEmpty());
  EXPECT_THAT(s.Read(buf).err(), ErrorIs(ErrEOF));
  EXPECT_THAT(out.lines, ElementsAre("  [conpty] read #9: 0 byte, err=EOF\n"));
  out.lines.clear();

  EXPECT_THAT(s.Close(), IsOk());
  EXPECT_THAT(out.lines, ElementsAre("  [conpty] close\n"));
  EXPECT_EQ(inner->closes, 1);
}

TEST(NoisyShell, AFailedFirstReadShowsNothingOfIt) {
  auto inner = std::make_shared<ScriptedShell>();
  Printed out;
  NoisyShell s(inner, out.fn());
  char buf[16];
  EXPECT_THAT(s.Read(buf).err(), ErrorIs(ErrEOF));
  EXPECT_THAT(out.lines, ElementsAre("  [conpty] read #1: 0 byte, err=EOF, primi: \"\"\n"));
}

}  // namespace
}  // namespace tavo::devices::cli::internal
