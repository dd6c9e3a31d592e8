// Definitions and history files of the workflow store, and the store's write operations.
#include "domain/workflow/definitions_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "domain/workflow/run_records.h"
#include "platform/environment.h"
#include "storage/atomic_file.h"
#include "storage/file_lock.h"
#include "storage_plane/state_layout.h"
#include "utils/time.h"

namespace nuvra::domain::workflow {
namespace {

constexpr std::string_view kDefinitionsLabel = "workflow 定义文件";
constexpr std::string_view kHistoryLabel = "workflow 历史文件";
// How long a writer waits for the lock file; it is converted to 10000 milliseconds for the call.
constexpr std::chrono::seconds kLockFileTimeout{10};

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialisation.
std::mutex& store_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Set by a holder's destructor and read under the mutex, but the testing functions write it
// without the mutex, hence the atomic.
std::atomic<bool> g_poisoned{false};

// The process-wide write lock, and the lock file that keeps the other programs out meanwhile.
// A holder that leaves by an exception marks the lock broken for the rest of the process.
class StoreWriteLock {
 public:
  // Takes the mutex first, then checks the broken mark, then waits for the lock file. Checking
  // after the mutex matters: a holder sets the mark before it unlocks, so a thread that was
  // waiting sees it. Each failing return releases the mutex through the local unique_lock.
  static Result<StoreWriteLock> acquire() {
    std::unique_lock<std::mutex> lock(store_mutex());
    if (g_poisoned.load()) return fail("workflow_store_write_lock_poisoned");
    auto file =
        storage::lock_file(storage::lock_path_beside(workflow_definitions_file()),
                           std::chrono::duration_cast<std::chrono::milliseconds>(kLockFileTimeout));
    if (!file) return fail("workflow_store_write_lock_failed: {}", file.error().text());
    // No error but no lock either means the wait ran out while someone else held the file, which
    // gets its own message.
    if (!file->has_value()) {
      return fail("workflow_store_write_lock_failed: another program holds {}",
                  storage::lock_path_beside(workflow_definitions_file()).string());
    }
    return StoreWriteLock(std::move(lock), std::move(**file));
  }
  // Needed to return the lock inside a Result. The moved-from object no longer owns the mutex, so
  // its destructor does not touch the mark.
  StoreWriteLock(StoreWriteLock&&) = default;
  ~StoreWriteLock() {
    // Compares with the count taken at acquisition, not with zero. Taken at 0 and left by an
    // exception, 1 > 0 marks the lock broken; taken during another exception's unwinding and left
    // normally, 1 > 1 is false and the lock stays usable.
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) g_poisoned.store(true);
  }

 private:
  StoreWriteLock(std::unique_lock<std::mutex> lock, storage::FileLock file)
      : lock_(std::move(lock)), file_(std::move(file)) {}
  // Members are destroyed in reverse order, so file_ goes before lock_ and the next thread of this
  // process gets in after this holder's file lock is gone. Keep this order.
  std::unique_lock<std::mutex> lock_;
  storage::FileLock file_;
  int exceptions_ = std::uncaught_exceptions();
};

Status ensure_workflows_dir() {
  std::error_code ec;
  std::filesystem::create_directories(storage_plane::workflows_state_dir(), ec);
  if (ec) return fail("创建 workflow 目录失败: {}", ec.message());
  return ok();
}

// Shared by the definitions and the history, which have the same format. A missing file gives an
// empty document, while a read or parse failure is an error carrying the label.
Result<WorkflowDefinitionsFile> read_document(const std::filesystem::path& path,
                                              std::string_view label) {
  auto bytes = storage::read_file_if_exists(path);
  if (!bytes) return fail("读取 {}失败: {}", label, bytes.error().text());
  if (!bytes->has_value()) return WorkflowDefinitionsFile{};
  auto parsed = parse_workflow_definitions_file(**bytes);
  if (!parsed) return fail("解析 {}失败: {}", label, parsed.error().text());
  return parsed;
}

// Runs under the write lock; `expected` absent means no version check.
Result<bool> write_definition_update(std::string_view id, std::optional<std::uint32_t> expected,
                                     const WorkflowDefinition& definition) {
  NUVRA_TRY_LET(auto document, read_workflow_definitions_file());
  auto found = std::find_if(document.definitions.begin(), document.definitions.end(),
                            [&](const WorkflowDefinition& d) { return d.id == id; });
  // False tells the caller that the id is unknown; nothing has been written by then.
  if (found == document.definitions.end()) return false;
  // With expected 3, the stored version must be 3 and the new definition must carry 4. If another
  // writer has already stored 4, the caller gets "expected=3, actual=4" and the file stays as it
  // was.
  if (expected) {
    if (*expected != found->version) {
      return fail(version_conflict_message(*expected, found->version));
    }
    if (definition.version != next_workflow_version(*expected)) {
      return fail("workflow_version_conflict: invalid next version");
    }
  }
  *found = definition;
  // The definitions file is written before the history, so a failed write here adds no history
  // entry for a version that was not stored.
  NUVRA_TRY(write_workflow_definitions(document));
  NUVRA_TRY(record_workflow_history(definition));
  return true;
}

}  // namespace

std::filesystem::path workflow_definitions_file() {
  return storage_plane::workflows_state_dir() / "definitions.json";
}
std::filesystem::path workflow_history_file() {
  return storage_plane::workflows_state_dir() / "definitions.history.json";
}
std::filesystem::path workflow_releases_file() {
  return storage_plane::workflows_state_dir() / "releases.json";
}

Result<WorkflowDefinitionsFile> read_workflow_definitions_file() {
  return read_document(workflow_definitions_file(), kDefinitionsLabel);
}

Result<WorkflowDefinitionHistoryFile> read_workflow_history() {
  // Only a missing file reads as empty: a file that exists but cannot be read must not be
  // replaced by a history of one entry.
  return read_document(workflow_history_file(), kHistoryLabel);
}

// Writes the bytes through a temporary file and turns the step that failed into a message of its
// own. The label names the kind of file in those messages.
Status write_workflow_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                      std::string_view label) {
  if (!path.has_parent_path()) return fail("{}路径缺少父目录", label);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("创建 workflow 目录失败: {}", ec.message());
  // Passed by reference, so that after a failure it tells which step the write had reached.
  storage::AtomicWriteStep step = storage::AtomicWriteStep::kCreateTemporary;
  Status written = storage::write_file_atomic_stepwise(path, bytes, step);
  if (written) return ok();
  switch (step) {
    case storage::AtomicWriteStep::kCreateTemporary:
      return fail("创建{}临时文件失败: {}", label, written.error().text());
    case storage::AtomicWriteStep::kWriteTemporary:
      return fail("写入{}临时文件失败: {}", label, written.error().text());
    // Leaves the switch for the commit message below, which also serves as the return for the
    // whole function.
    case storage::AtomicWriteStep::kCommit:
      break;
  }
  return fail("提交{}失败: {}", label, written.error().text());
}

Status write_workflow_definitions(const WorkflowDefinitionsFile& document) {
  NUVRA_TRY(ensure_workflows_dir());
  return write_workflow_file_atomically(
      workflow_definitions_file(), workflow_definitions_file_text(document), kDefinitionsLabel);
}

// Appends one entry per id and version, and does nothing if that pair exists, so the text first
// recorded for a version stays. This is a read, change and write of the whole file without a lock
// of its own; the callers here hold the write lock.
Status record_workflow_history(const WorkflowDefinition& definition) {
  NUVRA_TRY_LET(auto history, read_workflow_history());
  for (const auto& entry : history.definitions) {
    if (entry.id == definition.id && entry.version == definition.version) return ok();
  }
  history.definitions.push_back(definition);
  NUVRA_TRY(ensure_workflows_dir());
  return write_workflow_file_atomically(workflow_history_file(),
                                        workflow_definitions_file_text(history), kHistoryLabel);
}

// The larger updated_at comes first, and definitions with equal values keep their order from the
// file.
std::vector<WorkflowDefinition> sort_definitions_by_updated_desc(
    std::vector<WorkflowDefinition> definitions) {
  std::stable_sort(definitions.begin(), definitions.end(),
                   [](const WorkflowDefinition& a, const WorkflowDefinition& b) {
                     return a.updated_at > b.updated_at;
                   });
  return definitions;
}

Result<std::vector<WorkflowDefinition>> list_workflow_definitions_sorted() {
  NUVRA_TRY_LET(auto document, read_workflow_definitions_file());
  return sort_definitions_by_updated_desc(std::move(document.definitions));
}

// An unknown id is a success holding an empty optional; an error means the file could not be read
// or parsed. The definition can be moved out because the document is a local copy.
Result<std::optional<WorkflowDefinition>> find_workflow_definition(std::string_view id) {
  NUVRA_TRY_LET(auto document, read_workflow_definitions_file());
  for (auto& definition : document.definitions) {
    if (definition.id == id) return std::optional<WorkflowDefinition>(std::move(definition));
  }
  return std::optional<WorkflowDefinition>();
}

Status insert_workflow_definition(const WorkflowDefinition& definition) {
  NUVRA_TRY_LET(auto lock, StoreWriteLock::acquire());
  NUVRA_TRY_LET(auto document, read_workflow_definitions_file());
  // The duplicate check and the write happen under one lock, so two inserts of the same id cannot
  // both pass it.
  for (const auto& stored : document.definitions) {
    if (stored.id == definition.id) return fail("workflow 已存在: {}", definition.id);
  }
  document.definitions.push_back(definition);
  NUVRA_TRY(write_workflow_definitions(document));
  return record_workflow_history(definition);
}

Result<bool> update_workflow_definition(std::string_view id, std::uint32_t expected_version,
                                        const WorkflowDefinition& definition) {
  NUVRA_TRY_LET(auto lock, StoreWriteLock::acquire());
  return write_definition_update(id, expected_version, definition);
}

// Overwrites whatever version is stored, without the check update_workflow_definition makes.
Result<bool> replace_workflow_definition(std::string_view id,
                                         const WorkflowDefinition& definition) {
  NUVRA_TRY_LET(auto lock, StoreWriteLock::acquire());
  return write_definition_update(id, std::nullopt, definition);
}

// Runs body while the lock is held, for changes that must not be interleaved with other writers.
// The mutex is not recursive, so body must not call insert, update, replace or delete from this
// store; replace_workflow_definition_locked is the form for use inside. An error returned by body
// leaves the lock usable, but an exception breaks it for the process.
Status with_workflow_store_write_lock(const std::function<Status()>& body) {
  NUVRA_TRY_LET(auto lock, StoreWriteLock::acquire());
  return body();
}

// Takes no lock itself, so it must be called from within with_workflow_store_write_lock.
Result<bool> replace_workflow_definition_locked(std::string_view id,
                                                const WorkflowDefinition& definition) {
  return write_definition_update(id, std::nullopt, definition);
}

Result<bool> delete_workflow_definition(std::string_view id) {
  NUVRA_TRY_LET(auto lock, StoreWriteLock::acquire());
  NUVRA_TRY_LET(auto document, read_workflow_definitions_file());
  auto before = document.definitions.size();
  std::erase_if(document.definitions, [&](const WorkflowDefinition& d) { return d.id == id; });
  // An unchanged size means the id was not there, so the file is not rewritten. The history is
  // left alone in either case, and a deleted workflow keeps its past versions there.
  if (document.definitions.size() == before) return false;
  NUVRA_TRY(write_workflow_definitions(document));
  return true;
}

// Adds one, so 7 gives 8, but stays at 4294967295 instead of wrapping round to 0.
std::uint32_t next_workflow_version(std::uint32_t version) {
  return version == UINT32_MAX ? version : version + 1;
}

// Starts with the same "workflow_version_conflict:" prefix as the invalid-next-version error, so
// both can be recognised by it.
std::string version_conflict_message(std::uint32_t expected, std::uint32_t actual) {
  return fmt::format("workflow_version_conflict: expected={}, actual={}", expected, actual);
}

// Joins the current milliseconds and a random suffix with no separator; the suffix tells apart ids
// made within the same millisecond.
std::string new_workflow_id() {
  return fmt::format("wf_{}{}", now_epoch_millis(), random_id_suffix());
}

// Tries USER, then USERNAME, the variable Windows sets, and falls back to a fixed name, so there
// is some operator to record even where neither is set.
std::string default_release_operator() {
  if (auto user = platform::env_text("USER")) return *user;
  if (auto user = platform::env_text("USERNAME")) return *user;
  return "local-operator";
}

namespace testing {
// Lets a test reach the broken-lock error without throwing through a holder. The mark is
// process-wide, so it has to be reset before later writes can succeed.
void poison_workflow_store_write_lock() { g_poisoned.store(true); }
void reset_workflow_store_write_lock() { g_poisoned.store(false); }
}  // namespace testing

}  // namespace nuvra::domain::workflow
