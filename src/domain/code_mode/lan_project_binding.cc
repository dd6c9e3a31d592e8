/*
 * Turns a session id into one project folder on disk, or into the refusal code of the first check
 * that fails. The chat thread row is read first, then the saved session detail; the project they
 * agree on gives the workspace root and shows whether a private role is involved. A worktree
 * recorded in the thread's metadata must pass its own registration checks before it replaces that
 * root. Filesystem checks come last and work on the canonical path. The only shared state is a
 * process-wide cache holding one detail reading, keyed by database, session and saved time.
 */
#include "domain/code_mode/lan_project_binding.h"

#include <system_error>
#include <vector>

#include <boost/json.hpp>

#include "domain/chat_store/snapshot_rows.h"
#include "domain/code_mode/chat_worktree.h"
#include "domain/company/approval_records.h"
#include "platform/file_handle.h"
#include "platform/known_folders.h"
#include "utils/paths.h"
#include "utils/poison_mutex.h"

namespace nuvra::domain::code_mode {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr std::string_view kLookupFailed = "lan_project_lookup_failed";
constexpr std::string_view kSavedChatRequired = "lan_saved_project_chat_required";
constexpr std::string_view kPrivateAssistant = "lan_private_assistant_project";
constexpr std::string_view kChanged = "lan_project_changed";
constexpr std::string_view kBusy = "lan_busy";
constexpr std::string_view kUnavailable = "lan_project_unavailable";
constexpr std::string_view kWorktreeNotRegistered = "lan_worktree_not_registered";
// The colon belongs to the prefix: "personal-agent:" with nothing after it is private, while
// "personal-agent" is an ordinary session id.
constexpr std::string_view kPersonalAgentPrefix = "personal-agent:";

Error code(std::string_view text) { return Error(std::string(text)); }

// The saved time is part of the key, so a session saved again with a new time misses the cache
// without any explicit invalidation.
struct DetailKey {
  std::string database;
  std::string session_id;
  std::string updated_at;
  friend bool operator==(const DetailKey&, const DetailKey&) = default;
};

struct DetailBinding {
  std::vector<std::string> roles;
  std::optional<std::string> project_id;
};

// The last miss, for the process; the lock is held only to compare or replace it.
struct DetailCache {
  PoisonMutex mutex;
  std::optional<std::pair<DetailKey, DetailBinding>> slot;
};

DetailCache& detail_cache() {
  // Allocated once and never deleted, so the mutex outlives static destruction and stays usable by
  // threads still running at process exit.
  static DetailCache* cache = new DetailCache();
  return *cache;
}

struct ThreadRow {
  std::optional<std::string> project_id;
  std::string thread_id;
  std::string source_session_key;
  std::string metadata_json = "{}";
  std::optional<std::string> role_id;
};

std::optional<std::string> optional_column(const storage::Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_text(i);
}

// The id may match either column, and LIMIT 2 is enough to tell one match from several. Two
// matches, or one that is deleted, are refused because the id then names no single live thread.
Result<ThreadRow> read_thread(storage::Connection& c, std::string_view session_id) {
  auto st = c.prepare(
      "SELECT project_id,thread_id,source_session_key,metadata_json,role_id,deleted_at FROM "
      "chat_threads WHERE thread_id=?1 OR source_session_key=?1 LIMIT 2");
  if (!st || !st->bind_text(1, session_id)) return std::unexpected(code(kLookupFailed));
  std::vector<ThreadRow> rows;
  bool deleted = false;
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(code(kLookupFailed));
    if (*step != storage::StepResult::kRow) break;
    ThreadRow row;
    row.project_id = optional_column(*st, 0);
    row.thread_id = st->column_text(1);
    row.source_session_key = st->column_text(2);
    row.metadata_json = st->column_text(3);
    row.role_id = optional_column(*st, 4);
    deleted = deleted || !st->column_is_null(5);
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    // An id without a thread row is not refused yet. Copying it into both keys lets the
    // personal-agent check see it, and the project may still come from the saved detail.
    ThreadRow none;
    none.thread_id = std::string(session_id);
    none.source_session_key = std::string(session_id);
    return none;
  }
  if (rows.size() > 1 || deleted) return std::unexpected(code(kSavedChatRequired));
  return std::move(rows.front());
}

bool is_personal_agent_key(std::string_view key) {
  return key.size() >= kPersonalAgentPrefix.size() && key.starts_with(kPersonalAgentPrefix);
}

const bj::value* at_pointer(const bj::value& v, std::string_view pointer) {
  std::error_code ec;
  // With an error_code a path that does not resolve gives null instead of an exception, so a state
  // of unexpected shape reads as absent values.
  return v.find_pointer(pointer, ec);
}

std::optional<std::string> text_at(const bj::value& v, std::string_view pointer) {
  const bj::value* found = at_pointer(v, pointer);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string(found->get_string());
}

// The roles and the project a saved session's state names.
Result<DetailBinding> read_detail_binding(const bj::value& state, std::string_view session_id) {
  // A state whose id is missing or not a string fails here too, since an empty optional never
  // equals the session id.
  if (text_at(state, "/session/id") != session_id) return std::unexpected(code(kChanged));
  DetailBinding out;
  bool named_project = false;
  const bj::value* refs = at_pointer(state, "/selectedContextRefs");
  if (refs != nullptr && refs->is_array()) {
    for (const bj::value& ref : refs->get_array()) {
      const std::optional<std::string> kind = text_at(ref, "/kind");
      const std::optional<std::string> id = text_at(ref, "/id");
      if (kind == "role") {
        // A role reference without an id is skipped, whereas a project reference without one
        // refuses the whole session.
        if (id && !id->empty()) out.roles.push_back(*id);
      } else if (kind == "project") {
        if (!id || id->empty()) return std::unexpected(code(kChanged));
        const std::optional<std::string> profile = text_at(ref, "/metadata/projectProfile/id");
        if (profile && *profile != *id) return std::unexpected(code(kChanged));
        // Repeating the same project is fine; a second reference with a different id is refused
        // rather than letting the order decide.
        if (out.project_id && *out.project_id != *id) return std::unexpected(code(kChanged));
        out.project_id = *id;
        named_project = true;
      }
    }
  }
  // The association is only a fallback. If a reference names p1 and the association names p2, the
  // result is p1 and p2 is not looked at.
  if (!named_project) out.project_id = text_at(state, "/session/projectAssociation/projectId");
  return out;
}

Result<DetailBinding> detail_binding(storage::Connection& c, std::string_view session_id) {
  auto st = c.prepare(
      "SELECT updated_at FROM chat_v2_session_details WHERE snapshot_id='default' AND "
      "session_id=?1");
  if (!st || !st->bind_text(1, session_id)) return std::unexpected(code(kLookupFailed));
  auto step = st->step();
  if (!step) return std::unexpected(code(kLookupFailed));
  // A session with no saved detail gives an empty binding, so the thread's own project must then
  // decide.
  if (*step != storage::StepResult::kRow) return DetailBinding{};
  const std::string updated_at = st->column_text(0);

  const std::string database = c.path().string();
  std::optional<DetailKey> key;
  // A connection without a file path has nothing to tell its database from another, so it bypasses
  // the cache both here and when storing.
  if (!database.empty()) {
    key = DetailKey{database, std::string(session_id), updated_at};
    DetailCache& cache = detail_cache();
    // The guard ends with this block, so loading and parsing below run unlocked. Two threads can
    // miss on the same key and both load it; the later one just replaces the slot.
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(code(kBusy));
    if (cache.slot && cache.slot->first == *key) return cache.slot->second;
  }
  auto state = chat_store::load_chat_session_detail(c, "default", session_id);
  if (!state) return std::unexpected(code(kLookupFailed));
  // The row existed when its time was read above, so finding none now means the session changed in
  // between.
  if (!*state) return std::unexpected(code(kChanged));
  // A refused state returns here and is never stored, so the next call reads it again.
  NUVRA_TRY_LET(DetailBinding binding, read_detail_binding(**state, session_id));
  if (key) {
    DetailCache& cache = detail_cache();
    auto guard = cache.mutex.lock();
    if (!guard) return std::unexpected(code(kBusy));
    cache.slot.emplace(std::move(*key), binding);
  }
  return binding;
}

// A registered worktree: approved, of this project, under the source root, in one of the two
// worktree roots under its branch's folder name.
Result<fs::path> registered_worktree(storage::Connection& c, const CodeSessionWorktree& worktree,
                                     const std::string& project_id, const fs::path& workspace,
                                     const ThreadRow& thread) {
  const auto refused = [] { return std::unexpected(code(kWorktreeNotRegistered)); };
  if (!worktree.approval_id || worktree.project_id != project_id) return refused();
  const std::optional<fs::path> source = canonical_without_verbatim_prefix(worktree.source_root);
  // The container is the first argument: the worktree's source root must be the workspace itself
  // or lie inside it.
  if (!source || !path_is_under(workspace, *source)) return refused();
  auto approved = company::has_approved_worktree_creation(c, *worktree.approval_id, project_id,
                                                          thread.thread_id,
                                                          thread.source_session_key, worktree.path);
  if (!approved) return refused();
  const std::optional<fs::path> real = canonical_without_verbatim_prefix(worktree.path);
  if (!real) return refused();
  const fs::path recorded(worktree.path);
  bool in_a_root = false;
  for (bool inside : {false, true}) {
    // The recorded path must equal the folder derived from the branch in one of the two roots. For
    // example, branch "feature/x" with the record "<workspace>/worktrees/feature-x" matches, but
    // the same record with branch "other" does not.
    if (worktree_branch_folder(worktree_root(workspace, inside), worktree.branch) == recorded) {
      in_a_root = true;
    }
  }
  if (!in_a_root || !*approved) return refused();
  // The record must already be in canonical form. If a link sits anywhere along it, the real path
  // differs from the recorded text and the worktree is refused.
  if (fs::path(strip_verbatim_path_prefix(real->string())) != recorded) return refused();
  return *real;
}

}  // namespace

// The outer optional is empty when the project is missing or archived, the inner one when its
// workspace root is NULL. The flag comes from the same statement, so root and privacy describe one
// state of the database.
Result<std::optional<std::pair<std::optional<std::string>, bool>>> read_lan_project_root(
    storage::Connection& c, std::string_view project_id,
    const std::optional<std::string>& thread_role_id, std::string_view role_ids_json) {
  NUVRA_TRY_LET(
      auto st,
      c.prepare("SELECT workspace_root, EXISTS(SELECT 1 FROM company_roles r WHERE (r.id=?2 OR "
                "r.id=p.owner_role_id OR json_extract(r.config_json,'$.personalAgent.projectId')="
                "p.id OR r.id IN (SELECT value FROM json_each(?3))) AND "
                "json_extract(r.config_json,'$.personalAgent.purpose') IN "
                "('personal_assistant','resident','group')) FROM projects p WHERE p.id=?1 AND "
                "p.archived_at IS NULL"));
  NUVRA_TRY(st.bind_text(1, project_id));
  if (thread_role_id) {
    NUVRA_TRY(st.bind_text(2, *thread_role_id));
  } else {
    // Comparing r.id with NULL is never true, so a thread without a role drops that clause and
    // leaves the other three ways to match.
    NUVRA_TRY(st.bind_null(2));
  }
  NUVRA_TRY(st.bind_text(3, role_ids_json));
  NUVRA_TRY_LET(auto step, st.step());
  using Row = std::pair<std::optional<std::string>, bool>;
  if (step != storage::StepResult::kRow) return std::optional<Row>();
  return std::optional<Row>(Row{optional_column(st, 0), st.column_int64(1) != 0});
}

Result<LanProjectBinding> resolve_lan_chat_project(storage::Connection& c,
                                                   std::string_view session_id) {
  NUVRA_TRY_LET(ThreadRow thread, read_thread(c, session_id));
  // Checked before the detail is read, so a private session gets this code even when its saved
  // state is missing or damaged.
  if (is_personal_agent_key(thread.thread_id) || is_personal_agent_key(thread.source_session_key)) {
    return std::unexpected(code(kPrivateAssistant));
  }
  NUVRA_TRY_LET(DetailBinding detail, detail_binding(c, session_id));

  if (!thread.project_id && !detail.project_id) return std::unexpected(code(kSavedChatRequired));
  // Either side may name the project alone; when both do, they must agree.
  if (thread.project_id && detail.project_id && *thread.project_id != *detail.project_id) {
    return std::unexpected(code(kChanged));
  }
  const std::string project_id = thread.project_id ? *thread.project_id : *detail.project_id;

  bj::array roles;
  for (const std::string& r : detail.roles) roles.emplace_back(r);
  auto row = read_lan_project_root(c, project_id, thread.role_id, bj::serialize(roles));
  // The database error text is replaced by the fixed code, which keeps to the list of errors the
  // header promises.
  if (!row) return std::unexpected(code(kLookupFailed));
  if (!*row || !(*row)->first) return std::unexpected(code(kSavedChatRequired));
  if ((*row)->second) return std::unexpected(code(kPrivateAssistant));

  const fs::path workspace_text(*(*row)->first);
  // A relative root would otherwise be resolved against the process's current directory and could
  // name an unrelated folder.
  if (!workspace_text.is_absolute()) return std::unexpected(code(kUnavailable));
  const std::optional<fs::path> workspace = canonical_without_verbatim_prefix(workspace_text);
  if (!workspace) return std::unexpected(code(kUnavailable));

  fs::path root = *workspace;
  if (std::optional<CodeSessionWorktree> worktree =
          load_code_session_worktree(thread.metadata_json)) {
    // A recorded worktree that fails its checks refuses the session; there is no falling back to
    // the workspace root.
    NUVRA_TRY_LET(root, registered_worktree(c, *worktree, project_id, *workspace, thread));
  }

  // A plain folder (not a link), not a drive root, not holding the user's profile.
  std::error_code ec;
  // symlink_status does not follow a final link, so a link put in place after canonicalization is
  // not taken for a directory.
  if (!fs::is_directory(fs::symlink_status(root, ec)) || ec) {
    return std::unexpected(code(kUnavailable));
  }
  if (root == root.root_path() || !root.has_parent_path()) {
    return std::unexpected(code(kUnavailable));
  }
  if (auto profile = platform::known_folders().profile()) {
    // Refused when the root is the profile folder or one of its ancestors. With the profile at
    // /home/u, both /home and /home/u fail, while /home/u/project passes.
    if (std::optional<fs::path> home = canonical_without_verbatim_prefix(*profile);
        home && path_is_under(root, *home)) {
      return std::unexpected(code(kUnavailable));
    }
  }
  auto handle = platform::FileHandle::open_directory(root);
  if (!handle) return std::unexpected(code(kUnavailable));
  // The identity is read from the open handle, so it belongs to the folder actually opened and not
  // merely to the path text.
  auto identity = handle->identity();
  if (!identity) return std::unexpected(code(kUnavailable));

  LanProjectBinding out;
  out.project_id = project_id;
  out.root = std::move(root);
  // This is the id the caller passed, even when the thread was matched through its source session
  // key.
  out.session_id = std::string(session_id);
  out.volume_serial = static_cast<std::uint32_t>(identity->volume_serial);
  out.file_index = identity->file_id_low;
  return out;
}

}  // namespace nuvra::domain::code_mode
