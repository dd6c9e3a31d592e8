// Reading and writing the operations system mode, and the OperationsState lock.
#include "domain/operations/system_mode.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "storage/atomic_file.h"
#include "storage_plane/data_dir.h"

namespace nuvra::domain::operations {

namespace {

// Loads and saves the system mode as JSON and puts changes in sequence through OperationsState. A
// change takes the guard, renders the text once and hands it to this helper twice, first for the
// guard's path and then for the copy that the read-only check uses. Reading takes no lock; it
// relies on files being replaced atomically. A guard destroyed by an exception poisons the state,
// after which lock() fails for later callers.
Status write_mode_file(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("写入 system mode 失败: {}", ec.message());
  Status written = storage::write_file_atomic(path, text);
  if (!written) return fail(written.error().with_prefix("写入 system mode 失败: "));
  return ok();
}

}  // namespace

std::filesystem::path operations_system_mode_path() {
  return storage_plane::data_dir() / "operations-system-mode.json";
}

std::string render_operations_system_mode(const OperationsSystemMode& mode) {
  return to_json_text(mode, json::Style::kPretty);
}

Result<OperationsSystemMode> read_operations_system_mode(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return OperationsSystemMode{};
  // Checked before opening, because on some platforms a directory opens as a stream and fails only
  // when read.
  if (std::filesystem::is_directory(status)) {
    return fail("读取 system mode 失败: {}",
                std::make_error_code(std::errc::is_a_directory).message());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail("读取 system mode 失败: {}",
                std::error_code(errno, std::generic_category()).message());
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return fail("读取 system mode 失败: {}",
                std::error_code(errno, std::generic_category()).message());
  }
  Result<OperationsSystemMode> mode = from_json_text<OperationsSystemMode>(text);
  if (!mode) return fail(mode.error().with_prefix("解析 system mode 失败: "));
  return mode;
}

Result<OperationsSystemMode> write_operations_system_mode(const std::filesystem::path& path,
                                                          const OperationsSystemMode& mode) {
  NUVRA_TRY(write_mode_file(path, render_operations_system_mode(mode)));
  return mode;
}

// Waits for the mutex, then notes how many exceptions are already in flight, so that the
// destructor can tell a new one from an old one.
OperationsState::Guard::Guard(OperationsState& state)
    : state_(&state), lock_(state.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

// Handing the lock over leaves the source owning nothing, so its destructor neither poisons the
// state nor unlocks the mutex.
OperationsState::Guard::Guard(Guard&& other) noexcept
    : state_(other.state_),
      lock_(std::move(other.lock_)),
      exceptions_at_start_(other.exceptions_at_start_) {}

// The body runs before lock_ is destroyed, so poisoned_ is written while the mutex is still held.
OperationsState::Guard::~Guard() {
  // Left by a throw: the body may have stopped half-way, so no later command may trust it.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) {
    state_->poisoned_ = true;
  }
}

// The flag is read only after the mutex is taken. On failure the local guard releases the mutex,
// so later callers get the error instead of waiting forever.
Result<OperationsState::Guard> OperationsState::lock() {
  Guard guard(*this);
  if (poisoned_) return fail(std::string(kPoisonedLock));
  return guard;
}

bool OperationsState::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

Result<OperationsSystemMode> get_operations_system_mode() {
  return read_operations_system_mode(operations_system_mode_path());
}

Result<OperationsSystemMode> set_operations_system_mode(OperationsState& state,
                                                        const SetOperationsSystemModeInput& input) {
  Result<OperationsState::Guard> guard = state.lock();
  if (!guard) return fail(guard.error());
  OperationsSystemMode mode{input.read_only, input.danger_unlock_until};
  // Rendered once so that both files receive identical text. A failed write returns an error
  // instead of throwing, so it does not poison the state.
  const std::string text = render_operations_system_mode(mode);
  NUVRA_TRY(write_mode_file(guard->path(), text));
  // The read-only check reads the state copy; without it the switch would have no effect.
  NUVRA_TRY(write_mode_file(storage::state_system_mode_path(), text));
  return mode;
}

}  // namespace nuvra::domain::operations
