// The operations system mode: its records, the operations system mode file that the two
// commands read and write, the state copy the read-only check reads, and the shared
// OperationsState lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "storage/read_only_guard.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::operations {

using storage::system_mode_is_read_only;

// Also named StoredOperationsSystemMode.
struct OperationsSystemMode {
  bool read_only = false;
  std::optional<std::string> danger_unlock_until;
  friend bool operator==(const OperationsSystemMode&, const OperationsSystemMode&) = default;
};
NUVRA_RECORD(OperationsSystemMode, "OperationsSystemMode", field("readOnly", &T::read_only),
             field("dangerUnlockUntil", &T::danger_unlock_until))

struct SetOperationsSystemModeInput {
  bool read_only = false;
  std::optional<std::string> danger_unlock_until;
};
NUVRA_RECORD(SetOperationsSystemModeInput, "SetOperationsSystemModeInput",
             field("readOnly", &T::read_only), field("dangerUnlockUntil", &T::danger_unlock_until))

// <data dir>/operations-system-mode.json.
std::filesystem::path operations_system_mode_path();

// The file's text: pretty, two spaces, no line break after the closing brace.
std::string render_operations_system_mode(const OperationsSystemMode& mode);

// A missing file reads as not read-only (nothing is created); otherwise
// "读取 system mode 失败: <error>" or "解析 system mode 失败: <error>".
Result<OperationsSystemMode> read_operations_system_mode(const std::filesystem::path& path);

// Creates the parent folders and replaces the file atomically; "写入 system mode 失败: <error>".
Result<OperationsSystemMode> write_operations_system_mode(const std::filesystem::path& path,
                                                          const OperationsSystemMode& mode);

// The lock every operations command but get holds for its whole body, around the path of the
// operations system mode file. A holder that ended by an exception breaks the lock for good:
// later holders get "poisoned lock: another task failed inside".
class OperationsState {
 public:
  explicit OperationsState(std::filesystem::path path) : path_(std::move(path)) {}

  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;

    const std::filesystem::path& path() const { return state_->path_; }

   private:
    friend class OperationsState;
    explicit Guard(OperationsState& state);
    OperationsState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_start_;
  };

  Result<Guard> lock();
  bool poisoned() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Reads the operations system mode file at its path built anew, without the lock.
Result<OperationsSystemMode> get_operations_system_mode();

// Under the lock: writes the mode to the state's path, then the same text to the state mode
// file that the read-only check reads, so a change takes effect at the next guarded write.
// Not guarded, so read-only mode can always be switched off.
Result<OperationsSystemMode> set_operations_system_mode(OperationsState& state,
                                                        const SetOperationsSystemModeInput& input);

}  // namespace nuvra::domain::operations
