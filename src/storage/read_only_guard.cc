// The read-only check and the write guard.
#include "storage/read_only_guard.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "storage_plane/roots.h"
#include "utils/record.h"
#include "utils/text.h"

namespace nuvra::storage {
namespace {

// The mode as the check reads it from the state file. Kept here: the header is included by
// every guarded write, and the record codec is heavy to compile.
struct StoredOperationsSystemMode {
  bool read_only = false;
  std::optional<std::string> danger_unlock_until;
};
NUVRA_RECORD(StoredOperationsSystemMode, "StoredOperationsSystemMode",
             field("readOnly", &T::read_only), field("dangerUnlockUntil", &T::danger_unlock_until))

}  // namespace

std::filesystem::path state_system_mode_path() {
  return storage_plane::state_dir() / "operations" / "system-mode.json";
}

bool system_mode_is_read_only() {
  const std::filesystem::path path = state_system_mode_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec) || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  // The whole file must be UTF-8 text, also where no member of the mode is read.
  if (!is_valid_utf8(text)) return false;
  Result<StoredOperationsSystemMode> mode = from_json_text<StoredOperationsSystemMode>(text);
  return mode && mode->read_only;
}

Status guard_read_only_write(std::string_view operation) {
  if (system_mode_is_read_only()) {
    std::string text(kReadOnlyRefusal);
    text += operation;
    return fail(std::move(text));
  }
  return ok();
}

}  // namespace nuvra::storage
