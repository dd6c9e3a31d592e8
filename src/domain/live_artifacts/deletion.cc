// The folder goes first and the rows after it in one transaction, so the index never lists an
// artifact half of whose rows are gone.
#include "domain/live_artifacts/deletion.h"

#include <filesystem>

#include "domain/live_artifacts/model.h"
#include "domain/live_artifacts/store.h"
#include "storage/app_database.h"
#include "storage/sqlite.h"

namespace nuvra::domain::live_artifacts {
namespace fs = std::filesystem;

Result<bool> delete_live_artifact(std::string_view artifact_id) {
  // The validated id, not the argument, names the lock, the record and the rows, so all three
  // refer to one artifact.
  NUVRA_TRY_LET(std::string id, validate_artifact_identifier(artifact_id, "artifactId"));
  // Taken before the record is read, so another user of the lock cannot change the manifest path
  // between the load and the removal; held lives until the function returns.
  NUVRA_TRY_LET(storage::FileLock held, lock_artifact_mutations(id));
  NUVRA_TRY_LET(std::optional<LiveArtifactRecord> record, load_live_artifact_record(id));
  if (!record) return false;
  if (!record->manifest_path || record->manifest_path->empty()) {
    return fail("live artifact manifest path is missing");
  }
  const fs::path folder = fs::path(*record->manifest_path).parent_path();
  // remove_all takes a whole tree, so a parent that is no folder of its own is refused:
  // "manifest.json" has an empty parent, and "/manifest.json" has "/", its own root path.
  // "/data/a1/manifest.json" gives "/data/a1" and passes.
  if (folder.empty() || folder == folder.root_path()) {
    return fail("live artifact manifest path is invalid");
  }
  std::error_code ec;
  // A folder that is already gone is no error, so the rows can still be deleted.
  if (fs::exists(folder, ec)) {
    fs::remove_all(folder, ec);
    if (ec)
      return fail("delete live artifact directory {} failed: {}", folder.string(), ec.message());
  }
  NUVRA_TRY_LET(storage::Connection c, storage::open_app_database());
  NUVRA_TRY_LET(storage::Transaction tx, storage::Transaction::immediate(c));
  // The failure text is a format string picked at run time, hence fmt::runtime below; each one
  // needs a {} to show the error.
  struct Step {
    const char* sql;
    const char* failure;
  };
  for (const Step& step : {Step{"DELETE FROM live_artifact_versions WHERE artifact_id = ?1",
                                "delete live artifact versions failed: {}"},
                           Step{"DELETE FROM live_artifact_refresh_runs WHERE artifact_id = ?1",
                                "delete live artifact refresh runs failed: {}"},
                           Step{"DELETE FROM live_artifacts WHERE artifact_id = ?1",
                                "delete live artifact index failed: {}"}}) {
    Result<storage::Statement> statement = c.prepare(step.sql);
    if (!statement) return fail(fmt::format(fmt::runtime(step.failure), statement.error().text()));
    if (Status bound = statement->bind_text(1, id); !bound) {
      return fail(fmt::format(fmt::runtime(step.failure), bound.error().text()));
    }
    if (auto done = statement->step(); !done)
      return fail(fmt::format(fmt::runtime(step.failure), done.error().text()));
  }
  // The three deletes take effect together here, or not at all.
  if (Status committed = tx.commit(); !committed) {
    return fail("delete live artifact index failed: {}", committed.error());
  }
  return true;
}

}  // namespace nuvra::domain::live_artifacts
