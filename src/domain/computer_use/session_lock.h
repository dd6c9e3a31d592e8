// The computer-use folder's two records as files: "session.lock", naming the one session that
// controls the desktop, and "authorized-apps.json" read strictly. The lock is taken only when
// no live session holds it; a lock whose process has ended is taken over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "domain/computer_use/authorized_apps.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::computer_use {

struct ComputerUseSessionLockRecord {
  std::uint32_t schema_version = 1;
  std::string session_id;
  std::uint32_t pid = 0;
  std::string acquired_at;
  std::optional<std::string> target_signature;
  friend bool operator==(const ComputerUseSessionLockRecord&,
                         const ComputerUseSessionLockRecord&) = default;
};
NUVRA_RECORD(ComputerUseSessionLockRecord, "ComputerUseSessionLockRecord",
             field("schemaVersion", &T::schema_version), field("sessionId", &T::session_id),
             field("pid", &T::pid), field("acquiredAt", &T::acquired_at),
             field("targetSignature", &T::target_signature).defaulted())

std::filesystem::path computer_use_dir();  // <data>/state/computer-use
std::filesystem::path session_lock_path();

Result<ComputerUseSessionLockRecord> read_session_lock_record(std::string_view bytes);
Result<ComputerUseAuthorizedApps> read_authorized_apps(std::string_view bytes);
// "computer_use_session_lock_read_failed: " / "..._parse_failed: " and the cause.
Result<ComputerUseSessionLockRecord> read_session_lock_file(const std::filesystem::path& path);
// None when the file does not exist; "computer_use_authorized_apps_read_failed: " /
// "..._parse_failed: " and the cause.
Result<std::optional<ComputerUseAuthorizedApps>> read_authorized_apps_file();

// Writes the lock for the session, or refuses with "Computer Use is already controlled by
// session <id>" while another session of a live process holds it. The same session taking it
// again refreshes it.
Result<ComputerUseSessionLockRecord> acquire_computer_use_session_lock(
    std::string_view session_id, const std::optional<std::string>& target_signature);
// Removes the lock when this session holds it; a lock of another session stays.
Status release_computer_use_session_lock(std::string_view session_id);

}  // namespace nuvra::domain::computer_use
