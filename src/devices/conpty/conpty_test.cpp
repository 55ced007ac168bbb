#include "devices/conpty/conpty.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/conpty/conpty_internal.h"
#include "support/matchers.h"

namespace tavo::devices::conpty::internal {
namespace {

using ::tavo::testsupport::ErrorIs;
using ::tavo::testsupport::HasValue;
using ::testing::Field;
using ::testing::HasSubstr;

Account accountOf(const std::string& name) {
  Account a;
  a.name = name;
  a.uid = 1000 + static_cast<std::uint32_t>(name.size());
  a.gid = 100;
  a.home = "/home/" + name;
  a.shell = "/bin/bash";
  return a;
}

// Knows every user but "ghost".
Result<Account> lookup(const std::string& name) {
  if (name == "ghost") return Error::New("account ghost: no such file or directory");
  return accountOf(name);
}

TEST(SessionUser, ChoosesTheSession) {
  struct Case {
    std::string name;
    std::vector<LoginSession> sessions;
    std::optional<std::int64_t> id;
    std::string wantUser;  // empty: an error
    std::string wantErr;
  };
  const LoginSession anna{"2", "anna", true, true};
  const LoginSession bruno{"3", "bruno", true, true};
  const LoginSession away{"4", "carla", false, true};  // switched away from
  const LoginSession gone{"5", "dario", true, false};  // its process ended
  const LoginSession ghost{"6", "ghost", true, true};  // no account
  const LoginSession nobody{"7", "", true, true};
  const std::string noSession = "conpty: nessuna sessione interattiva con un utente collegato";
  const std::vector<Case> cases = {
      {"first active", {anna, bruno}, std::nullopt, "anna", ""},
      {"a background session is never chosen", {away, bruno}, std::nullopt, "bruno", ""},
      {"a dead session is never chosen", {gone, bruno}, std::nullopt, "bruno", ""},
      {"a user without an account is passed over", {ghost, nobody, bruno}, std::nullopt, "bruno", ""},
      {"none qualifies", {away, gone, ghost, nobody}, std::nullopt, "", noSession},
      {"no sessions", {}, std::nullopt, "", noSession},
      {"numbered", {anna, bruno}, 3, "bruno", ""},
      {"numbered in the background", {away}, 4, "carla", ""},
      {"numbered, not there", {anna}, 9, "",
       "conpty: WTSQueryUserToken(9): nessun utente collegato a questa sessione"},
      {"numbered, nobody logged on", {nobody}, 7, "",
       "conpty: WTSQueryUserToken(7): nessun utente collegato a questa sessione"},
      {"numbered, ended", {gone}, 5, "",
       "conpty: WTSQueryUserToken(5): nessun utente collegato a questa sessione"},
      {"numbered, no account", {ghost}, 6, "",
       "conpty: WTSQueryUserToken(6): account ghost: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = sessionUser(c.id, c.sessions, lookup);
    if (c.wantUser.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.wantErr);
    } else {
      EXPECT_THAT(got, HasValue(Field(&Account::name, c.wantUser)));
    }
  }
  EXPECT_THAT(sessionUser(std::nullopt, {}, lookup).err(), ErrorIs(ErrNoSession));
}

TEST(Start, AsUserWithoutSessionsFails) {
  Options o;
  o.sessions = [] { return Result<std::vector<LoginSession>>(std::vector<LoginSession>{}); };
  o.lookup = lookup;
  auto got = start(0, 0, true, std::nullopt, "", o);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error(), ErrorIs(ErrNoSession));
  got = start(0, 0, true, 12, "", o);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Text(), HasSubstr("conpty: WTSQueryUserToken(12): "));
}

TEST(LaunchFor, WhatTheProcessGets) {
  const Account root{"root", 0, 0, "/root", "/bin/bash", {0}};
  const Account anna = accountOf("anna");
  Account noShell = anna;
  noShell.shell = "";
  const std::vector<std::string> agentEnv = {"PATH=/agent/bin", "TERM=dumb", "TERMINFO=x",
                                             "SECRET=agent"};
  struct Case {
    std::string name;
    std::string cmd;
    Account account;
    bool asUser;
    Launch want;
  };
  const std::vector<Case> cases = {
      {"the agent's login shell, the agent's environment", "", root, false,
       {"/bin/bash",
        {"bash"},
        {"PATH=/agent/bin", "TERMINFO=x", "SECRET=agent", "TERM=xterm-256color"},
        "",
        std::nullopt}},
      {"a command line goes through sh -c", "top -d 1; echo 'a b'", root, false,
       {"/bin/sh",
        {"sh", "-c", "top -d 1; echo 'a b'"},
        {"PATH=/agent/bin", "TERMINFO=x", "SECRET=agent", "TERM=xterm-256color"},
        "",
        std::nullopt}},
      {"a user's login", "", anna, true,
       {"/bin/bash",
        {"-bash"},
        {"HOME=/home/anna", "USER=anna", "LOGNAME=anna", "SHELL=/bin/bash",
         "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games", "TERM=xterm-256color"},
        "/home/anna",
        anna}},
      {"a user without a shell gets /bin/sh", "", noShell, true,
       {"/bin/sh",
        {"-sh"},
        {"HOME=/home/anna", "USER=anna", "LOGNAME=anna", "SHELL=/bin/sh",
         "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games", "TERM=xterm-256color"},
        "/home/anna",
        noShell}},
      {"root as the session's user gets root's path", "id", root, true,
       {"/bin/sh",
        {"sh", "-c", "id"},
        {"HOME=/root", "USER=root", "LOGNAME=root", "SHELL=/bin/bash",
         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
         "TERM=xterm-256color"},
        "/root",
        root}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launchFor(c.cmd, c.account, c.asUser, agentEnv), c.want);
  }
}

TEST(LogindSession, ReadsTheRecord) {
  const auto alive = [](std::int64_t pid) { return pid == 700; };
  struct Case {
    std::string name;
    std::string text;
    std::optional<LoginSession> want;
  };
  const std::vector<Case> cases = {
      {"active on a seat",
       "# This is private data. Do not parse.\nUID=1000\nUSER=anna\nACTIVE=1\nSTATE=active\n"
       "LEADER=700\nCLASS=user\n",
       LoginSession{"4", "anna", true, true}},
      {"switched away from", "USER=anna\nACTIVE=0\nSTATE=online\nLEADER=700\nCLASS=user\n",
       LoginSession{"4", "anna", false, true}},
      {"remote, no seat", "USER=anna\nSTATE=active\nLEADER=700\nCLASS=user\nREMOTE=1\n",
       LoginSession{"4", "anna", true, true}},
      {"leader gone", "USER=anna\nACTIVE=1\nLEADER=701\n", LoginSession{"4", "anna", true, false}},
      {"leader unreadable", "USER=anna\nACTIVE=1\nLEADER=7x\n",
       LoginSession{"4", "anna", true, false}},
      {"a greeter is nobody's console", "USER=lightdm\nACTIVE=1\nLEADER=700\nCLASS=greeter\n",
       std::nullopt},
      {"no user", "ACTIVE=1\nLEADER=700\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logindSession("4", c.text, alive), c.want);
  }
}

}  // namespace
}  // namespace tavo::devices::conpty::internal
