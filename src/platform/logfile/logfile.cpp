#include "platform/logfile/logfile.h"
#include "platform/logfile/logfile_internal.h"

#include <mutex>

#include "platform/logfile/platform.h"
#include "common/sync.h"

namespace tavo::logfile {

using namespace internal;

Error internal::TeeWriter::Write(std::string_view data) {
  Error err = file->Write(data);
  if (console) (void)console->Write(data);
  return err;
}

std::shared_ptr<LogWriter> internal::Tee(std::shared_ptr<LogWriter> file,
                               std::shared_ptr<LogWriter> console) {
  return std::make_shared<TeeWriter>(std::move(file), std::move(console));
}

Verdict internal::unfit(const winfs::Handle& h) {
  auto info = winfs::Inspect(h);
  if (!info) return {info.error()};
  winfs::Object kind;
  kind.Attrs = info->Attrs;
  kind.Tag = info->Tag;
  if (kind.IsLink()) return {Error::New("is a link")};
  if (kind.IsDir()) return {Error::New("is a folder")};
  // A named pipe, a socket or a device: lines written there go elsewhere.
  if (kind.Attrs & winfs::kAttrDevice) return {Error::New("is not a file")};
  if (info->Links > 1) return {Error::New("has more than one name")};
  auto owner = winfs::Owner(h);
  if (!owner) return {owner.error()};
  if (!winfs::Trusted(*owner)) return {Error::New("belongs to " + *owner)};
  auto exposed = winfs::Exposure(h);
  if (!exposed) return {exposed.error()};
  if (exposed->first || exposed->second) {
    return {Error::New("let other accounts read it"), true, exposed->second};
  }
  return {};
}

Result<File> Open(const std::string& path) {
  auto sa = winfs::SecurityAttributes(kLogSDDL);
  if (!sa) return sa.error();
  auto h = platform::create(path, *sa, false);
  if (!h) return h.error();

  if (const Verdict v = unfit(*h); v.reason) {
    const std::string& reason = v.reason.Text();
    if (v.exposed) {
      // Others may have read it, but its lines are kept, restricted.
      const std::string aside = path + ".1";
      if (v.changeable) {
        // Another account may still hold it open for writing, and its
        // descriptor would follow a rename: the lines are copied aside and
        // the file it holds goes.
        if (Error err = platform::copyAside(*h, aside)) {
          return Errorf("{} {} and cannot be set aside: {}", path, reason, err);
        }
        if (Error err = platform::remove(*h, path)) {
          return Errorf("{} {} and cannot be removed: {}", path, reason, err);
        }
      } else if (Error err = platform::setAside(*h, path, aside)) {
        return Errorf("{} {} and cannot be set aside: {}", path, reason, err);
      }
      h->Close();
      if (Error err = Restrict(aside)) return Errorf("restricting {}: {}", aside, err);
    } else {
      if (Error err = platform::remove(*h, path)) {
        return Errorf("{} {} and cannot be removed: {}", path, reason, err);
      }
      h->Close();
    }
    auto fresh = platform::create(path, *sa, true);
    if (!fresh)
      return Errorf("{} {} and could not be created anew: {}", path, reason, fresh.error());
    *h = std::move(*fresh);
  }

  // Also for a fit file: whatever was added to its list since goes.
  if (Error err = winfs::SetSecurity(*h, "", kLogSDDL)) {
    return Errorf("restricting {}: {}", path, err);
  }
  return File(std::move(*h));
}

Error internal::Restrict(const std::string& path) {
  auto o = platform::openExisting(path);
  if (!o) return IsNotExist(o.error()) ? Error() : o.error();
  if (o->IsLink()) return platform::remove(o->H, path);
  return winfs::SetSecurity(o->H, "", kLogSDDL);
}

namespace {
// Other accounts could write to the log at `path`.
bool changeableByOthers(const std::string& path) {
  auto o = platform::openExisting(path);
  if (!o || o->IsLink()) return false;
  auto exposed = winfs::Exposure(o->H);
  return exposed && exposed->second;
}
}  // namespace

Error Rotate(const std::string& path) {
  const std::string older = path + ".1";
  if (auto size = platform::fileSize(path);
      size && *size >= kRotateSize && !changeableByOthers(path)) {
    if (Error err = platform::rename(path, older)) return err;
  }
  if (Error err = Restrict(older)) return Errorf("restricting {}: {}", older, err);
  return {};
}

namespace {

// The log of the process: open for its life once a start succeeded.
struct Started {
  Mutex mu;
  std::shared_ptr<File> opened TAVO_GUARDED_BY(mu);
};

Started& started() {
  static Started s;
  return s;
}

}  // namespace

void Start(const std::string& path) {
  Started& s = started();
  MutexLock lock(s.mu);
  std::shared_ptr<File>& opened = s.opened;
  if (opened) return;

  const Error rotated = Rotate(path);
  auto f = Open(path);
  if (f) {
    opened = std::make_shared<File>(std::move(*f));
    SetLogOutput(Tee(opened, StderrLogWriter()));
  }
  // The standard log always stamps its lines with the UTC date and time
  // (common/log.h), so there is no format to set here.
  if (rotated) Logf("cannot rotate {}: {}", path, rotated.Text());
  if (!f) Logf("cannot open {}: {}", path, f.error().Text());
}

}  // namespace tavo::logfile
