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
             field("targetSignature", &T::target_signature))

std::filesystem::path computer_use_dir();  // <data>/state/computer-use
std::filesystem::path session_lock_path();

Result<ComputerUseSessionLockRecord> read_session_lock_record(std::string_view bytes);
Result<ComputerUseAuthorizedApps> read_authorized_apps(std::string_view bytes);
// "computer_use_session_lock_read_failed: " / "..._parse_failed: " and the cause.
Result<ComputerUseSessionLockRecord> read_session_lock_file(const std::filesystem::path& path);
// None when the file does not exist; "computer_use_authorized_apps_read_failed: " /
// "..._parse_failed: " and the cause.
Result<std::optional<ComputerUseAuthorizedApps>> read_authorized_apps_file();

// Takes "session.lock" for the record: created only when there is none; a lock of this
// process and session is rewritten; an unreadable lock, or one whose process has ended, is
// deleted and the creation tried again, three attempts in all. A lock of a live process refuses
// with "Computer Use is already controlled by session <id> (pid <pid>).".
Result<ComputerUseSessionLockRecord> acquire_computer_use_session_lock(
    const ComputerUseSessionLockRecord& record);
// True when the file was this process's (and, when a session is named, that session's) and is
// now deleted; false when there was nothing of ours to release.
Result<bool> release_computer_use_session_lock(std::optional<std::string_view> session_id);
// Deletes "session.lock" when it is damaged or its process has ended (a session left over from
// an earlier run); true when one was deleted. A live holder's lock stays.
Result<bool> clear_ended_computer_use_session_lock();

}  // namespace nuvra::domain::computer_use
