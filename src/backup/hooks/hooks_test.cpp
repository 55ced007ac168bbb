/*
 * Checks that a Runner with an empty hook folder stays inert in both phases, with a live and with
 * an ended context, and that a Runner given a folder refuses the pre phase with ErrUnsupported.
 * The fixture fills a temporary folder with scripts that would each leave one marker file if run,
 * makes that folder the working directory, and gives the runner an owner lookup that counts its
 * calls. Each test then asserts that the counter stayed at zero and that no marker file exists.
 */
#include "backup/hooks/hooks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace tavo::hooks {
namespace {

namespace fs = std::filesystem;

// A folder full of would-be hooks: each one, if anything ran it, leaves a
// marker file behind. The test runs from inside it so that a lookup relative
// to an empty root would find them too.
class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = std::make_unique<testsupport::TempDir>("tavo-hooks-test");
    dir_ = tmp_->path();
    // The names cover single files, .d folders, a hooks subfolder and two extensions;
    // create_directories below builds any parent folder a name needs.
    for (std::string name : {"pre", "post", "pre.d/10-first", "post.d/10-first", "hooks/pre",
                             "hooks/post", "pre.cmd", "post.ps1"}) {
      fs::path p = dir_ / name;
      fs::create_directories(p.parent_path());
      // Every script touches the same "ran" file, so one existence check at the end of a test
      // covers all eight.
      std::ofstream(p) << "#!/bin/sh\ntouch '" << (dir_ / "ran").string() << "'\n";
      // owner_all lets the owner execute each script, so a lookup that checks the execute bit
      // would still see them as hooks.
      fs::permissions(p, fs::perms::owner_all);
    }
    // Saved before the change of folder so TearDown can go back to it.
    oldCwd_ = fs::current_path();
    fs::current_path(dir_);
  }

  void TearDown() override {
    // Restored before tmp_ is reset, so the process does not sit inside the folder while it is
    // deleted.
    fs::current_path(oldCwd_);
    tmp_.reset();
  }

  // An owner lookup that counts its calls: a runner that does nothing never asks.
  OwnerFunc countingOwner() {
    // The lambda captures this and so must not outlive the fixture; every call counts and answers
    // owner 0.
    return [this](const std::string&) -> Result<std::uint32_t> {
      ++ownerCalls_;
      return 0u;
    };
  }

  std::unique_ptr<testsupport::TempDir> tmp_;

  fs::path dir_;
  fs::path oldCwd_;
  int ownerCalls_ = 0;
};

TEST_F(HooksTest, EmptyRootDoesNothing) {
  Runner r{"", std::chrono::seconds(5), countingOwner()};
  auto [ended, cancel] = WithCancel(Context::Background());
  // Cancelled before the loop, so the "ended context" case gets a context that is already done.
  cancel();

  struct Case {
    std::string name;
    Context ctx;
  };
  for (const Case& tc :
       std::vector<Case>{{"live context", Context::Background()}, {"ended context", ended}}) {
    SCOPED_TRACE(tc.name);
    // Both streams are captured around every call, so any log line from Pre or Post would show in
    // out or err.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    Result<std::vector<HookResult>> pre = r.Pre(tc.ctx, "job-1", "day");
    std::vector<std::vector<HookResult>> posts;
    // The empty status is included so that Post is also checked with a status that names nothing.
    for (std::string status : {"ok", "error", ""}) {
      posts.push_back(r.Post(tc.ctx, "job-1", "day", status));
    }
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    // has_value is asserted first because pre is dereferenced on the next line.
    ASSERT_TRUE(pre.has_value()) << pre.error().Text();
    EXPECT_TRUE(pre->empty());
    for (const auto& post : posts) EXPECT_TRUE(post.empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
  }
  // Checked once after both cases, so zero means no call in either context.
  EXPECT_EQ(ownerCalls_, 0);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

TEST_F(HooksTest, HookFolderIsRefusedNotSkipped) {
  Runner r{dir_.string(), std::chrono::seconds(5), countingOwner()};
  Result<std::vector<HookResult>> pre = r.Pre(Context::Background(), "job-1", "day");
  ASSERT_FALSE(pre.has_value());
  // The error must be ErrUnsupported itself, not only some failure.
  EXPECT_TRUE(Is(pre.error(), ErrUnsupported));
  // Post stays silent even after the pre phase refused the folder.
  EXPECT_TRUE(r.Post(Context::Background(), "job-1", "day", "ok").empty());
  EXPECT_EQ(ownerCalls_, 0);
  EXPECT_FALSE(fs::exists(dir_ / "ran"));
}

}  // namespace
}  // namespace tavo::hooks
