#include "platform/secfile/secfile.h"
#include "platform/secfile/secfile_internal.h"

#include <atomic>

#include "common/crashpoint.h"
#include "common/log.h"
#include "common/os.h"
#include "platform/secfile/platform.h"

namespace tavo::secfile {

using namespace internal;

namespace {
std::atomic<std::uint64_t> sequence{0};
}  // namespace

std::string internal::tempName(std::string_view path, std::int64_t pid, std::uint64_t seq) {
  return fmt::format("{}.tmp-{}-{}", path, pid, seq);
}

std::string internal::nextTempName(std::string_view path) {
  return tempName(path, os::ProcessID(), sequence.fetch_add(1) + 1);
}

namespace {

// The steps of a write where a test may stop the process (crashpoint.h),
// each named "secfile.<step>" with the target's name as its subject.
void reach(std::string_view step, const std::string& path) {
  crashpoint::Reach(step, winfs::SplitPath(path).second);
}

// A new temporary file of `path` with `data` on the disk.
Result<File> written(const std::string& path, std::string_view data, unsigned perm) {
  auto f = Create(nextTempName(path), perm);
  if (!f) return f.error();
  reach("secfile.created", path);
  Error err = f->Write(data);
  if (!err) {
    reach("secfile.written", path);
    err = f->Sync();
  }
  if (err) {
    Discard(*f);
    return err;
  }
  reach("secfile.synced", path);
  return f;
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, unsigned perm) {
  auto f = written(path, data, perm);
  if (!f) return f.error();
  Error err = swapIn(*f, path);
  // The temporary file goes through its own handle while that still names
  // it; once swapped, its name is the target's and nothing is removed.
  if (err && !f->swapped) (void)winfs::Remove(f->H);
  Error closeErr = f->Close();
  if (err) return err;
  return closeErr;
}

Result<File> Create(const std::string& path, unsigned perm) {
  if (Error err = platform::removePath(path); err && !IsNotExist(err)) return err;
  auto sa = winfs::SecurityAttributes(kFileSDDL);
  if (!sa) return sa.error();
  auto h = platform::createNew(path, *sa, perm);
  if (!h) return Errorf("create {}: {}", path, h.error());
  return File(std::move(*h));
}

Result<File> Stage(const std::string& path, std::string_view data, unsigned perm) {
  return written(path, data, perm);
}

Error Commit(File& f, const std::string& path) { return swapIn(f, path); }

void Discard(File& f) {
  // Through its own handle, while that still names the temporary file.
  if (!f.swapped) (void)winfs::Remove(f.H);
  (void)f.Close();
}

Error internal::swapIn(File& f, const std::string& path) { return swapIn(f, path, platform::flushFolder); }

Error internal::swapIn(File& f, const std::string& path, const FolderFlush& flushFolder) {
  const auto [dir, base] = winfs::SplitPath(path);
  auto folder = winfs::OpenPath(dir);
  if (!folder) return folder.error();
  if (Error err = winfs::Replace(f.H, *folder, base)) return Errorf("replace {}: {}", path, err);
  f.swapped = true;
  crashpoint::Reach("secfile.replaced", base);
  // The new content is in place whatever the flush says; a caller told the
  // write failed would wrongly think the old content is still there.
  if (Error err = flushFolder(*folder)) {
    Logf("replace {}: the new content is in place, but its folder could not be flushed to disk: {}",
         path, err.Text());
  }
  return {};
}

}  // namespace tavo::secfile
