// The legacy runs import: digest-marked, one transaction, archived afterwards.
#include "domain/workflow/legacy_runs_import.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "domain/workflow/run_records.h"
#include "domain/workflow/workflow_execution_store.h"
#include "storage/app_database.h"
#include "storage/manager_audit_log.h"
#include "storage_plane/state_layout.h"
#include "utils/hash.h"

namespace nuvra::domain::workflow {
namespace {

namespace fs = std::filesystem;

// An empty file is not an error here: streaming it sets the fail bit on out, not on in, so an
// empty string goes back to the caller.
Result<std::string> read_legacy_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("读取 legacy workflow runs.json 失败: cannot open {}", path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return fail("读取 legacy workflow runs.json 失败: read error");
  return out.str();
}

// Expects a SELECT EXISTS statement with one parameter. Such a query yields one row holding 0 or 1
// even when nothing matches, so the first column can be read right after the step.
Result<bool> exists_query(storage::Connection& c, std::string_view sql, std::string_view value) {
  NUVRA_TRY_LET(auto st, c.prepare(sql));
  NUVRA_TRY(st.bind_text(1, value));
  NUVRA_TRY(st.step());
  return st.column_int64(0) != 0;
}

}  // namespace

Result<std::uint64_t> import_legacy_workflow_runs(const std::vector<WorkflowRunDetail>& runs,
                                                  std::string_view source_digest) {
  NUVRA_TRY_LET(auto c, storage::open_app_database());
  // The write lock is taken before the digest check, so two importers cannot both find the digest
  // absent and then both insert.
  auto tx = storage::Transaction::immediate(c);
  if (!tx) return fail(tx.error().with_prefix("启动 legacy Workflow import 事务失败: "));
  auto imported = exists_query(c,
                               "SELECT EXISTS(SELECT 1 FROM execution_events WHERE event_type = "
                               "'workflow.legacy_imported' AND json_extract(payload_json, "
                               "'$.sourceDigest') = ?1)",
                               source_digest);
  if (!imported) return fail(imported.error().with_prefix("检查 legacy Workflow import digest 失败: "));
  if (*imported) {
    if (auto s = tx->commit(); !s) {
      return fail(s.error().with_prefix("提交 legacy Workflow digest 检查失败: "));
    }
    return 0;
  }
  std::uint64_t inserted = 0;
  for (const auto& detail : runs) {
    // An early return from this loop leaves the transaction uncommitted, so the runs inserted
    // before the refused one are not kept.
    NUVRA_TRY(validate_workflow_run_identity(detail));
    auto exists = exists_query(c, "SELECT EXISTS(SELECT 1 FROM execution_runs WHERE id = ?1)",
                               detail.run.id);
    if (!exists) return fail(exists.error().with_prefix("检查 legacy Workflow run 失败: "));
    // Checked inside the transaction, so a run id repeated within the same file is found the
    // second time and skipped.
    if (*exists) continue;
    NUVRA_TRY(insert_workflow_execution(c, detail, std::string(source_digest)));
    ++inserted;
  }
  if (auto s = tx->commit(); !s) {
    return fail(s.error().with_prefix("提交 legacy Workflow import 事务失败: "));
  }
  return inserted;
}

Result<std::uint64_t> import_legacy_workflow_runs_json() {
  // Holds back other threads of this process from the check, import and archive steps; another
  // process is held off just during the database part.
  static std::mutex lock;
  std::lock_guard guard(lock);
  const fs::path path = storage_plane::workflows_data_dir() / "runs.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return 0;
  NUVRA_TRY_LET(auto bytes, read_legacy_file(path));
  // The hash covers the raw bytes, so even a change of whitespace makes a new digest.
  const std::string hex = sha256_hex_of_bytes(bytes);
  const std::string digest = "sha256:" + hex;
  auto file = from_json_text<WorkflowRunsFile>(bytes);
  if (!file) return fail(file.error().with_prefix("解析 legacy workflow runs.json 失败: "));
  // The commit comes before the file is moved. If the process stops in between, the next call
  // reads the same file again, finds the digest or the run ids, and goes on to archive it.
  NUVRA_TRY_LET(auto inserted, import_legacy_workflow_runs(file->runs, digest));
  const fs::path archive = path.parent_path() / ("runs.json.imported-" + hex.substr(0, 16));
  if (fs::exists(archive, ec)) {
    // A false result with no error code means the file was already gone, which counts as success.
    if (!fs::remove(path, ec) && ec) {
      return fail("移除重复 legacy workflow runs.json 失败: {}", ec.message());
    }
  } else {
    fs::rename(path, archive, ec);
    if (ec) return fail("归档 legacy workflow runs.json 失败: {}", ec.message());
  }
  storage::append_manager_audit_line("workflow.runs.legacy_import",
                                     fmt::format("digest={}, imported={}", digest, inserted));
  return inserted;
}

}  // namespace nuvra::domain::workflow
