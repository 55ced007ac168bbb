#include "backup/hooks/hooks.h"

#include "backup/hooks/hooks_internal.h"

namespace tavo::hooks {

Result<std::vector<HookResult>> Runner::Pre(const Context&, std::string_view,
                                            std::string_view) const {
  if (Root.empty()) return std::vector<HookResult>{};
  return ErrUnsupported;
}

// The post phase cannot fail the job; with hook programs unsupported there is
// nothing to report either way (the pre phase already refused a hook folder).
std::vector<HookResult> Runner::Post(const Context&, std::string_view, std::string_view,
                                     std::string_view) const {
  return {};
}

}  // namespace tavo::hooks
