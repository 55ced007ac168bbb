/*
 * Tests the logger: each Log or Logf call hands one whole line, prefixed with a UTC stamp from a
 * replaceable clock, to a replaceable LogWriter, with inner control characters escaped. The
 * fixture installs a CaptureWriter and a clock fixed at kStamp in SetUp and puts the previous
 * output and clock back in TearDown, so every test sees the same stamp and only its own writes.
 * Other tests cover the default standard-error output, its journal style with "<N>" priority
 * prefixes, the stamp format, and that concurrent callers never reach Write at once.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"

namespace tavo {
namespace {

using std::chrono::system_clock;

// 2025-01-31T14:25:01.75Z
const system_clock::time_point kStamp =
    system_clock::time_point(std::chrono::seconds(1738333501) + std::chrono::milliseconds(750));

// Records every write as it came, and notices writes that overlap.
class CaptureWriter : public LogWriter {
 public:
  Error Write(std::string_view line) override {
    // fetch_add returns the count from before this call, so a nonzero value means another thread
    // is inside Write at the same moment; the flag stays raised once set.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(line);
    }
    // Give another writer the chance to come in while this one is busy.
    std::this_thread::yield();
    inside_.fetch_sub(1);
    return {};
  }
  // Returns a copy taken under the lock, so a test can read while other threads may still be
  // writing.
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = std::make_shared<CaptureWriter>();
    // SetLogOutput returns the writer it replaced; it is kept so TearDown can give later tests the
    // output they had before.
    previousOut_ = SetLogOutput(capture_);
    previousClock_ = SetLogClock([] { return kStamp; });
  }
  void TearDown() override {
    SetLogOutput(previousOut_);
    SetLogClock(previousClock_);
  }
  std::shared_ptr<CaptureWriter> capture_;
  std::shared_ptr<LogWriter> previousOut_;
  LogClock previousClock_;
};

TEST_F(LogTest, OneWholeLinePerWrite) {
  struct Case {
    const char* name;
    std::string msg;
    std::string want;
  };
  // Only one trailing line feed is dropped before the one the logger adds; every other line feed,
  // carriage return or escape byte is written as a backslash escape, so a message cannot start a
  // second stamped line. For "a\n\n", one feed is dropped and the other becomes "\\n".
  const Case cases[] = {
      {"line feed added", "starting", "2025/01/31 14:25:01 starting\n"},
      {"line feed kept", "starting\n", "2025/01/31 14:25:01 starting\n"},
      {"empty message", "", "2025/01/31 14:25:01 \n"},
      {"inner line feed escaped", "a\nb", "2025/01/31 14:25:01 a\\nb\n"},
      {"only a line feed", "\n", "2025/01/31 14:25:01 \n"},
      {"a forged line stays in the one line",
       "job day: waiting (x\n2025/01/31 14:25:01 job day (job-1): ok)\n",
       "2025/01/31 14:25:01 job day: waiting (x\\n2025/01/31 14:25:01 job day (job-1): ok)\n"},
      {"carriage return and escape sequence", "a\r\x1b[2Kb", "2025/01/31 14:25:01 a\\r\\x1b[2Kb\n"},
      {"two line feeds at the end", "a\n\n", "2025/01/31 14:25:01 a\\n\n"},
      {"printable text unchanged", "C:\\Users \"Jos\xc3\xa9\" \xe2\x80\x94 50%",
       "2025/01/31 14:25:01 C:\\Users \"Jos\xc3\xa9\" \xe2\x80\x94 50%\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before each case lets all cases share one capture while still requiring that each
    // Log adds exactly one write.
    const std::size_t before = capture_->writes().size();
    Log(c.msg);
    const auto writes = capture_->writes();
    ASSERT_EQ(writes.size(), before + 1);
    EXPECT_EQ(writes.back(), c.want);
  }
}

TEST_F(LogTest, LogfFormatsErrorsAndQuotes) {
  Logf("cannot open {}: {}", Quote("C:\\agent.log"), Error::New("access is denied"));
  const auto writes = capture_->writes();
  ASSERT_EQ(writes.size(), 1u);
  // Quote wraps the path in quotes and doubles its backslash, and the Error is written as its
  // text.
  EXPECT_EQ(writes[0], "2025/01/31 14:25:01 cannot open \"C:\\\\agent.log\": access is denied\n");
}

TEST_F(LogTest, StampIsUTCAndZeroPadded) {
  struct Case {
    const char* name;
    system_clock::time_point t;
    std::string want;
  };
  const Case cases[] = {
      {"epoch", system_clock::time_point(), "1970/01/01 00:00:00"},
      // 2001-02-03T04:05:06.9Z: the fraction is dropped, not rounded.
      {"single digits", system_clock::time_point(std::chrono::milliseconds(981173106900)),
       "2001/02/03 04:05:06"},
      {"before the epoch", system_clock::time_point(std::chrono::seconds(-1)),
       "1969/12/31 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLogStamp(c.t), c.want);
  }
}

TEST_F(LogTest, OutputAndClockAreReplaceable) {
  auto second = std::make_shared<CaptureWriter>();
  EXPECT_EQ(SetLogOutput(second), capture_);
  // SetLogClock returns the clock it replaced, here the fixture's, so calling it must still give
  // kStamp; the new clock gives the epoch, hence the 1970 stamps below.
  LogClock fixed = SetLogClock([] { return system_clock::time_point(); });
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed(), kStamp);
  Log("to the second");
  EXPECT_EQ(SetLogOutput(capture_), second);
  Log("back");
  ASSERT_EQ(second->writes().size(), 1u);
  EXPECT_EQ(second->writes()[0], "1970/01/01 00:00:00 to the second\n");
  ASSERT_EQ(capture_->writes().size(), 1u);
  EXPECT_EQ(capture_->writes()[0], "1970/01/01 00:00:00 back\n");
}

TEST_F(LogTest, DefaultOutputIsStandardError) {
  // A null output selects the default, standard error; TearDown installs the previous writer
  // again.
  SetLogOutput(nullptr);
  ::testing::internal::CaptureStderr();
  Log("to stderr");
  const std::string got = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "2025/01/31 14:25:01 to stderr\n");
}

// Under systemd the journal stamps each line itself: a second stamp is noise,
// and the priority comes from a "<N>" prefix on every line.
TEST_F(LogTest, JournalStyleOnStandardError) {
  SetLogOutput(nullptr);
  SetStderrStyle(StderrStyle::kJournal);
  ::testing::internal::CaptureStderr();
  Log("job day: ok");
  Log("warning: something odd");
  Log("error: it broke");
  Log("first line\n<0>second line");
  const std::string got = ::testing::internal::GetCapturedStderr();
  // The style is reset before the checks so later tests get stamped output again.
  SetStderrStyle(StderrStyle::kStamped);
  // Plain text gets priority 6, a "warning:" prefix 4 and an "error:" prefix 3; the inner line
  // feed is escaped, so the "<0>" stays inside the one line and sets no priority.
  EXPECT_EQ(got,
            "<6>job day: ok\n"
            "<4>warning: something odd\n"
            "<3>error: it broke\n"
            "<6>first line\\n<0>second line\n");
  EXPECT_EQ(CurrentStderrStyle(), StderrStyle::kStamped);
}

TEST(JournalText, Lines) {
  struct Case {
    std::string name;
    int priority;
    std::string text, want;
  };
  // JournalText prefixes every line, empty ones included, and drops one trailing line feed; empty
  // text still gives one prefixed line.
  const std::vector<Case> cases = {
      {"one line", kPriorityError, "broken", "<3>broken\n"},
      {"its own line feed", kPriorityInfo, "done\n", "<6>done\n"},
      {"every line", kPriorityWarning, "a\nb\n\nc", "<4>a\n<4>b\n<4>\n<4>c\n"},
      {"empty", kPriorityInfo, "", "<6>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JournalText(c.priority, c.text), c.want);
  }
  // A line that carries no stamp keeps all of its text.
  EXPECT_EQ(JournalLine("no stamp here\n"), "<6>no stamp here\n");
  // The stamp is stripped and the priority is taken from the text after it.
  EXPECT_EQ(JournalLine("2025/01/31 14:25:01 warning: w\n"), "<4>warning: w\n");
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Logf("thread {} line {}", t, i);
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(capture_->overlapped());
  const auto writes = capture_->writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& w : writes) {
    int t = -1, i = -1;
    // sscanf returns 2 only when both numbers parse; the exact comparison below then rejects any
    // extra text that sscanf would ignore.
    ASSERT_EQ(std::sscanf(w.c_str(), "2025/01/31 14:25:01 thread %d line %d\n", &t, &i), 2) << w;
    ASSERT_TRUE(t >= 0 && t < kThreads) << w;
    // Whole lines, each thread's in its own order.
    EXPECT_EQ(w, fmt::format("2025/01/31 14:25:01 thread {} line {}\n", t, i));
    // next[t] is the line number expected next from thread t, so each thread's lines must appear
    // in the order it logged them.
    EXPECT_EQ(i, next[t]++) << w;
  }
}

}  // namespace
}  // namespace tavo
