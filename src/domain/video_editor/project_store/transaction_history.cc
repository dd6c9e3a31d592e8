// The transaction history walk over a video project's transaction files.
#include "domain/video_editor/project_store/transaction_history.h"

#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "domain/video_editor/project_store/semantic_scripts.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "utils/json_reader.h"

namespace nuvra::domain::video_editor::project_store {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// A key missing on both sides counts as equal, while a key missing on one side only does not.
// Values compare as JSON, and Boost.JSON treats a signed and an unsigned integer of the same value
// as equal, so a sequence of 4 parsed from a file matches the unsigned 4 that the history walk
// puts in its cursor.
bool same_optional_member(const bj::value& a, const bj::value& b, std::string_view key) {
  const auto* left = member(a, key);
  const auto* right = member(b, key);
  if (!left || !right) return !left && !right;
  return *left == *right;
}

// Exactly 64 hex digits in either case; the empty string fails on its length.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

}  // namespace

// The listing order of a directory is unspecified, so callers scan the whole vector and pick
// transactions by content. One unreadable or unparsable file fails the whole read, since skipping
// it could hide a second match or leave a gap in the chain.
Result<std::vector<bj::value>> read_timeline_transactions(const fs::path& project_directory) {
  const fs::path folder = project_directory / "transactions";
  std::vector<bj::value> transactions;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    // A project without the folder has no transactions, which is an empty result and not an error.
    if (ec == std::errc::no_such_file_or_directory) return transactions;
    return fail(fmt::format("read Video Project transactions failed ({}): {}", folder.string(),
                            ec.message()));
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (path.extension() != ".json") continue;
    auto text = read_utf8_file(path);
    if (!text) {
      return fail(fmt::format("read Video Project transaction failed ({}): {}", path.string(),
                              text.error().text()));
    }
    auto parsed = json::parse(*text);
    if (!parsed) {
      return fail(fmt::format("parse Video Project transaction failed ({}): {}", path.string(),
                              parsed.error().text()));
    }
    transactions.push_back(std::move(*parsed));
  }
  return transactions;
}

// A match needs the schema, the video project, a valid id, at least one command and a
// committedRevision that agrees with the cursor. In a transaction file "projectId" holds the video
// project's id, not the product project's.
bool is_committed_timeline_transaction(const bj::value& transaction,
                                       std::string_view video_project_id, const bj::value& cursor) {
  if (!transaction.is_object()) return false;
  if (string_member(transaction, "schemaVersion") != kTimelineTransactionSchema) return false;
  if (string_member(transaction, "projectId") != video_project_id) return false;
  auto id = string_member(transaction, "id");
  if (!id || !validate_timeline_transaction_id(*id)) return false;
  const auto* committed = object_member(transaction, "committedRevision");
  if (!committed) return false;
  const bj::value committed_value(*committed);
  // The revision id alone is not enough: a file with the same id but another content hash or
  // sequence does not prove this link of the chain.
  for (std::string_view key : {"revisionId", "contentHash", "sequence"}) {
    if (!same_optional_member(committed_value, cursor, key)) return false;
  }
  const auto* commands = member(transaction, "commands");
  return commands && commands->is_array() && !commands->get_array().empty();
}

bool script_matches_revision(const std::optional<bj::value>& script, const bj::value& revision) {
  if (!script) return false;
  const auto* bound = object_member(*script, "revision");
  // A script without a revision object is compared as an empty one, so it matches only a revision
  // that lacks both keys too. The walk rules that case out by requiring a revisionId before it
  // asks.
  const bj::value bound_value = bound ? bj::value(*bound) : bj::value(bj::object());
  return same_optional_member(bound_value, revision, "revisionId") &&
         same_optional_member(bound_value, revision, "contentHash");
}

// Decides whether a walk that found no transaction for the cursor may end there and take the
// cursor as its base. That needs a stored script and bundle bound to exactly this revision, and no
// older transaction left over. A failed script read is passed on as an error, while a missing or
// mismatched script gives false, which the walk reports as incomplete.
Result<bool> history_base_is_consistent(const ProjectWorkspace& workspace,
                                        std::string_view video_project_id,
                                        const bj::value& cursor,
                                        const std::vector<bj::value>& transactions) {
  auto sequence = unsigned_value(member(cursor, "sequence"));
  auto revision_id = string_member(cursor, "revisionId");
  auto content_hash = string_member(cursor, "contentHash");
  if (!sequence || !revision_id || !content_hash) return false;
  for (const auto& transaction : transactions) {
    const auto* committed = object_member(transaction, "committedRevision");
    if (!committed) continue;
    // With the cursor at sequence 5, a file that committed 5 or 3 refuses the base and one that
    // committed 6 does not.
    auto older = unsigned_value(committed->if_contains("sequence"));
    // An older transaction exists that the walk did not reach.
    if (older && *older <= *sequence) return false;
  }
  NUVRA_TRY_LET(auto read, read_semantic_script(workspace, video_project_id, *revision_id));
  if (!read.exists || !read.script || !read.bundle) return false;
  if (!check_script_revision_binding(*read.script, *revision_id, *content_hash)) return false;
  if (!validate_semantic_source_bundle(*read.bundle, video_project_id, *revision_id,
                                       *content_hash)) {
    return false;
  }
  // The bundle carries its own copy of the script, and the two must be equal as JSON.
  const auto* source = member(*read.bundle, "semanticSource");
  return source && *source == *read.script;
}

Result<std::optional<bj::value>> find_current_timeline_transaction(
    const ProjectWorkspace& workspace, std::string_view video_project_id) {
  NUVRA_TRY_LET(auto current, load_video_project_document(workspace, video_project_id));
  if (!current.document) return std::optional<bj::value>();
  const auto* revision = object_member(*current.document, "revision");
  if (!revision) return std::optional<bj::value>();
  NUVRA_TRY_LET(auto directory, video_project_directory(current.document_path));
  NUVRA_TRY_LET(auto all, read_timeline_transactions(directory));
  const bj::value cursor(*revision);
  std::optional<bj::value> found;
  for (auto& transaction : all) {
    if (!is_committed_timeline_transaction(transaction, video_project_id, cursor)) continue;
    if (found) return fail(std::string("video_timeline_current_transaction_ambiguous"));
    // The scan goes on after a match, because only a full pass can show a second one. Moving the
    // element out is fine as the loop does not come back to it.
    found = std::move(transaction);
  }
  return found;
}

// Walks back from the document's revision: each round finds the one transaction that committed the
// cursor, appends it and moves the cursor to that transaction's base. From sequence 3 the cursor
// goes 3, 2, 1, and the transaction at 1 names no base, which ends the walk. Without a document or
// a revision the history has no transactions and is not an error.
Result<TransactionHistory> read_timeline_history(const ProjectWorkspace& workspace,
                                                 std::string_view video_project_id) {
  NUVRA_TRY_LET(auto current, load_video_project_document(workspace, video_project_id));
  TransactionHistory history;
  history.product_project_id = workspace.project_id;
  history.video_project_id = std::string(video_project_id);
  history.current_revision_id = current.revision.revision_id;
  history.current_content_hash = current.revision.content_hash;
  if (!current.document) return history;
  const auto* revision = object_member(*current.document, "revision");
  if (!revision) return history;
  NUVRA_TRY_LET(auto directory, video_project_directory(current.document_path));
  NUVRA_TRY_LET(auto all, read_timeline_transactions(directory));

  bj::value cursor(*revision);
  std::size_t steps = 0;
  for (;;) {
    const bj::value* found = nullptr;
    std::size_t matches = 0;
    for (const auto& transaction : all) {
      if (is_committed_timeline_transaction(transaction, video_project_id, cursor)) {
        found = &transaction;
        ++matches;
      }
    }
    if (matches > 1) return fail(std::string("video_timeline_history_ambiguous"));
    auto sequence = unsigned_value(member(cursor, "sequence"));
    if (matches == 1) {
      history.transactions.push_back(*found);
      // A missing sequence becomes 0, which fails both the base check (at least 2) and the
      // first-revision check (exactly 1).
      const std::uint64_t s = sequence.value_or(0);
      const auto* base_id = member(*found, "baseRevisionId");
      const auto* base_hash = member(*found, "baseContentHash");
      if (base_id && base_id->is_string()) {
        if (!base_hash || !base_hash->is_string()) {
          return code("video_timeline_history_invalid");
        }
        // Requiring at least 2 keeps the base's sequence at 1 or more, so the unsigned subtraction
        // below cannot wrap.
        if (s < 2 || base_id->get_string().empty() || !is_hex64(base_hash->get_string())) {
          return code("video_timeline_history_invalid");
        }
        ++steps;
        // Not null here, because a match requires this object.
        const auto* committed = object_member(*found, "committedRevision");
        const auto* parent = committed->if_contains("parentRevisionId");
        if (parent && parent->is_string() && parent->get_string() != base_id->get_string()) {
          return code("video_timeline_history_invalid");
        }
        cursor = bj::object{{"revisionId", base_id->get_string()},
                            {"contentHash", base_hash->get_string()},
                            {"sequence", s - 1}};
        // A chain from sequence 256 down to 1 takes 255 steps and passes; one from 257 is refused
        // at its 256th step, before the base is looked up.
        if (steps >= kHistoryStepLimit) return code("video_timeline_history_limit_exceeded");
        continue;
      }
      // A transaction without a base must be the first one, so a base hash on its own or any
      // sequence but 1 contradicts it.
      if ((base_hash && base_hash->is_string()) || s != 1) {
        return code("video_timeline_history_invalid");
      }
      return history;
    }
    // No transaction committed the cursor. At sequence 1 that is accepted if the folder yielded no
    // transactions at all, or if the stored script is bound to this revision.
    if (sequence == 1u) {
      if (history.transactions.empty() && all.empty()) return history;
      auto revision_id = string_member(cursor, "revisionId");
      if (revision_id) {
        NUVRA_TRY_LET(auto read, read_semantic_script(workspace, video_project_id, *revision_id));
        if (script_matches_revision(read.script, cursor)) return history;
      }
    }
    // The base check below can only end a chain that has at least one proven link; it cannot stand
    // in for the current revision's own transaction.
    if (history.transactions.empty()) return code("video_timeline_history_incomplete");
    NUVRA_TRY_LET(auto consistent,
                  history_base_is_consistent(workspace, video_project_id, cursor, all));
    if (consistent) return history;
    return code("video_timeline_history_incomplete");
  }
}

bj::value to_json_value(const TransactionHistory& history) {
  bj::array transactions;
  for (const auto& t : history.transactions) transactions.push_back(t);
  // Absent ids are written as null, so the keys stay in the answer.
  auto optional_text = [](const std::optional<std::string>& text) {
    return text ? bj::value(*text) : bj::value(nullptr);
  };
  return bj::object{{"projectId", history.product_project_id},
                    {"videoProjectId", history.video_project_id},
                    {"currentRevisionId", optional_text(history.current_revision_id)},
                    {"currentContentHash", optional_text(history.current_content_hash)},
                    {"transactions", std::move(transactions)}};
}

}  // namespace nuvra::domain::video_editor::project_store
