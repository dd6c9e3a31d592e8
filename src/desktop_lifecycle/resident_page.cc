#include "desktop_lifecycle/resident_page.h"

#include <fstream>
#include <system_error>

#include "storage_plane/roots.h"
#include "utils/logging.h"
#include "utils/time.h"

namespace nuvra::desktop_lifecycle {

std::filesystem::path resident_page_marker_path() {
  return storage_plane::state_dir() / "desktop" / "resident-page-seen";
}

void record_resident_page_poll() {
  const std::filesystem::path path = resident_page_marker_path();
  std::error_code ec;
  // A folder that cannot be made shows in the write below.
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << now_rfc3339();
  out.close();
  if (!out) {
    NUVRA_LOG_WARN("nuvra::desktop_lifecycle::resident_page",
                   "[ResidentPage] failed to record the page poll: cannot write {}", path.string());
  }
}

}  // namespace nuvra::desktop_lifecycle
