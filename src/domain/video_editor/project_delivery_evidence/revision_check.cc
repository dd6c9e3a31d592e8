// Delivery revision and transaction check, and the recompile patch.
#include "domain/video_editor/project_delivery_evidence/revision_check.h"

#include <charconv>
#include <limits>

#include <boost/json.hpp>

#include "domain/video_editor/project_delivery_evidence/evidence_rules.h"
#include "domain/video_editor/project_delivery_evidence/evidence_storage.h"
#include "domain/video_editor/project_store/project_store.h"
#include "domain/video_editor/project_store/timeline_transactions.h"
#include "domain/video_editor/project_store/transaction_history.h"

namespace nuvra::domain::video_editor::project_delivery_evidence {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace store = project_store;

namespace {

// Checks that a project document matches the stored one and that its latest transaction really
// produced it, then names that revision's folder. Control runs from resolve_delivery_revision_dir
// through verify_delivery_transaction to verify_transaction, which either compares the transaction
// with a rebuilt initial assembly or replays its patches backwards and forwards. Both replays use
// apply_recompile_patch, which edits a copy, so a refused patch never leaves the caller's document
// half changed. The internal helpers signal refusal with null, an empty optional or false, and the
// public functions turn that into an error code.
constexpr std::size_t kPatchLimit = 4096;
constexpr std::size_t kPointerLimit = 1024;
constexpr std::size_t kCommandLimit = 1024;

// Null means that the value is not an object or the key is absent. A member that is present but
// holds JSON null still gives a pointer, and the parent revision check relies on that difference.
const bj::value* member_of(const bj::value& value, std::string_view key) {
  const bj::object* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

// The view borrows from `value`, so it must not outlive it or be used after that member changes.
// When two results are compared, two missing texts count as equal.
std::optional<std::string_view> text_of(const bj::value& value, std::string_view key) {
  const bj::value* found = member_of(value, key);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return std::string_view(found->get_string());
}

std::int64_t array_size_of(const bj::value* value) {
  return value != nullptr && value->is_array() ? static_cast<std::int64_t>(value->get_array().size())
                                               : 0;
}

// "~1" and "~0" unescaped; nothing when the token does not escape back to itself.
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    // A "~" at the very end has no digit to complete it, so the token is refused.
    if (i + 1 >= token.size()) return std::nullopt;
    if (token[i + 1] == '1') {
      out.push_back('/');
    } else if (token[i + 1] == '0') {
      out.push_back('~');
    } else {
      return std::nullopt;
    }
    // Skips the digit just consumed, so each escape is decoded once: "~01" becomes "~1" and is not
    // decoded again into "/".
    ++i;
  }
  return out;
}

// A decimal index; a leading "+" and leading zeros accepted, a bare sign not.
std::optional<std::uint64_t> array_index(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint64_t index = 0;
  // The unsigned parse takes no sign itself, so "++2" and "-1" fail. The end check refuses
  // trailing characters such as "2x", and a number beyond 64 bits comes back as an error instead
  // of wrapping.
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

// The value a pointer names inside `root`, or null.
bj::value* resolve_pointer(bj::value& root, std::string_view pointer) {
  // An empty pointer skips the loop and names the root itself, which is how a path such as "/new"
  // finds its parent.
  bj::value* at = &root;
  while (!pointer.empty()) {
    if (pointer.front() != '/') return nullptr;
    pointer.remove_prefix(1);
    const std::size_t next = pointer.find('/');
    const std::string_view raw = pointer.substr(0, next);
    // The rest keeps its leading "/", as the next round expects: "/a/b" gives "a", then "/b". A
    // trailing slash therefore yields one last empty token, which looks up a member with an empty
    // key.
    pointer = next == std::string_view::npos ? std::string_view() : pointer.substr(next);
    // Unescaping comes after the split, so a "~1" inside a key is not taken for a separator.
    auto token = unescape_token(raw);
    if (!token) return nullptr;
    if (bj::object* object = at->if_object()) {
      at = object->if_contains(*token);
    } else if (bj::array* array = at->if_array()) {
      auto index = array_index(*token);
      if (!index || *index >= array->size()) return nullptr;
      at = &(*array)[*index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

// Edits `document` in place, but each refusal comes before this operation has changed anything.
// Earlier operations of the same patch stay applied, so the caller has to discard the whole
// document on false.
bool apply_operation(bj::value& document, const bj::value& operation) {
  const bj::object* object = operation.if_object();
  if (object == nullptr) return false;
  // An unknown member refuses the operation instead of being ignored, so a patch cannot carry
  // content that has no effect.
  for (const auto& entry : *object) {
    if (entry.key() != "op" && entry.key() != "path" && entry.key() != "value") return false;
  }
  const auto op = text_of(operation, "op");
  const auto path = text_of(operation, "path");
  if (!op || !path || path->size() > kPointerLimit) return false;
  // A null pointer means "value" is absent, while a JSON null is a usable value: adding null is
  // allowed, adding nothing is not.
  const bj::value* value = object->if_contains("value");
  const bool is_add = *op == "add";
  const bool is_replace = *op == "replace";
  const bool is_remove = *op == "remove";
  if (!is_add && !is_replace && !is_remove) return false;
  if ((is_add || is_replace) && value == nullptr) return false;
  if (is_remove && value != nullptr) return false;
  // The empty path stands for the whole document. It can be overwritten but not removed, and add
  // and replace were checked above to carry a value, so the dereference holds.
  if (path->empty()) {
    if (is_remove) return false;
    document = *value;
    return true;
  }
  if (path->front() != '/') return false;
  // Splits at the last "/" while the path is still escaped: "/a/b~1c" gives parent "/a" and token
  // "b~1c", which then unescapes to "b/c".
  const std::size_t last = path->rfind('/');
  const std::string_view written = path->substr(last + 1);
  auto token = unescape_token(written);
  if (!token) return false;
  bj::value* parent = resolve_pointer(document, path->substr(0, last));
  if (parent == nullptr) return false;
  if (bj::array* array = parent->if_array()) {
    // "-" names the place after the last element, where there is nothing to replace or remove. In
    // an object it is an ordinary key.
    if (*token == "-") {
      if (!is_add) return false;
      array->push_back(*value);
      return true;
    }
    auto index = array_index(*token);
    if (!index) return false;
    if (is_add) {
      // Add may use the index equal to the size, which appends; replace and remove may not. For
      // [10,20,30], adding at 3 works and adding at 4 is refused.
      if (*index > array->size()) return false;
      array->insert(array->begin() + static_cast<std::ptrdiff_t>(*index), *value);
      return true;
    }
    if (*index >= array->size()) return false;
    if (is_replace) {
      (*array)[*index] = *value;
    } else {
      array->erase(array->begin() + static_cast<std::ptrdiff_t>(*index));
    }
    return true;
  }
  if (bj::object* members = parent->if_object()) {
    // Add overwrites a member that already exists, whereas replace and remove below require one.
    if (is_add) {
      (*members)[*token] = *value;
      return true;
    }
    auto found = members->find(*token);
    if (found == members->end()) return false;
    if (is_replace) {
      found->value() = *value;
    } else {
      members->erase(found);
    }
    return true;
  }
  return false;
}

// First proves that the document agrees with its own revision, then that the transaction leads to
// it. `id_out` is filled before the later checks run, so it only counts when the result is true.
bool verify_transaction(const bj::value& document, const bj::value& transaction,
                        std::string& id_out) {
  const auto project_id = text_of(document, "projectId");
  if (!project_id || !is_delivery_identifier(*project_id)) return false;
  const bj::value* revision_value = member_of(document, "revision");
  if (revision_value == nullptr) return false;
  auto current = parse_revision_ref(*revision_value);
  if (!current || text_of(document, "schemaVersion") != store::kVideoProjectSchema) return false;
  auto hash = store::video_project_content_hash(document);
  // Recomputing the hash ties the content to the revision, so a document edited after its revision
  // was recorded fails here.
  if (!hash || *hash != current->at("contentHash").get_string()) return false;
  const bj::value* committed = member_of(transaction, "committedRevision");
  if (committed == nullptr || !same_json(*committed, *revision_value)) return false;
  const auto id = text_of(transaction, "id");
  if (!id || !is_delivery_identifier(*id)) return false;
  id_out = std::string(*id);

  // 20 is the length of the prefix. These ids are settled entirely inside this branch, because an
  // initial assembly records empty patches and apply_recompile_patch refuses an empty patch.
  if (id->size() >= 20 && id->starts_with(kDirectorInitPrefix)) {
    const bj::value* provenance = member_of(document, "provenance");
    const auto run = provenance ? text_of(*provenance, "sourceRunId") : std::nullopt;
    const bj::value* timeline = member_of(document, "timeline");
    const bj::value* parent = member_of(*revision_value, "parentRevisionId");
    // The parent member must be present and hold JSON null; leaving it out is refused. Comparing
    // with a rebuilt transaction then covers all its members at once, extra ones included.
    return run && is_delivery_identifier(*run) && timeline && timeline->is_object() &&
           current->at("sequence").as_uint64() == 1 && parent && parent->is_null() &&
           same_json(transaction, initial_assembly_transaction(document));
  }
  if (!parse_prefixed_ref(*id, kTransactionRefPrefix)) return false;
  const bj::value* actor = member_of(transaction, "actor");
  const auto kind = actor ? text_of(*actor, "kind") : std::nullopt;
  if (!kind || (*kind != "user" && *kind != "agent" && *kind != "system" && *kind != "workflow")) {
    return false;
  }
  // An empty command list passes; only a missing list, a non-array or more than the limit is
  // refused.
  const bj::value* commands = member_of(transaction, "commands");
  if (commands == nullptr || !commands->is_array() || commands->get_array().size() > kCommandLimit) {
    return false;
  }
  const bj::value* inverse = member_of(transaction, "inversePatch");
  const bj::value* forward = member_of(transaction, "forwardPatch");
  if (inverse == nullptr || forward == nullptr) return false;
  // The parent is not loaded but derived, by undoing the transaction on the current document. It
  // proves nothing until its hash, its link to the current revision and the forward replay have
  // been checked below.
  auto parent_document = apply_recompile_patch(document, *inverse);
  if (!parent_document) return false;
  const bj::value* parent_revision_value = member_of(*parent_document, "revision");
  if (parent_revision_value == nullptr) return false;
  auto parent = parse_revision_ref(*parent_revision_value);
  if (!parent) return false;
  // A transaction may not move the document to another project or schema version.
  if (text_of(*parent_document, "schemaVersion") != text_of(document, "schemaVersion") ||
      text_of(*parent_document, "projectId") != project_id) {
    return false;
  }
  auto parent_hash = store::video_project_content_hash(*parent_document);
  const std::string_view parent_id = parent->at("revisionId").get_string();
  if (!parent_hash || *parent_hash != parent->at("contentHash").get_string()) return false;
  // The link must be direct: a different id, named as parent by the current revision, with a
  // sequence exactly one lower. A document at sequence 2 needs a parent at 1.
  if (parent_id == current->at("revisionId").get_string() ||
      text_of(*revision_value, "parentRevisionId") != parent_id ||
      current->at("sequence").as_uint64() != parent->at("sequence").as_uint64() + 1) {
    return false;
  }
  // The forward patch has to rebuild the whole document, its revision member included, so the two
  // patches must agree with each other.
  auto replayed = apply_recompile_patch(*parent_document, *forward);
  if (!replayed || !same_json(*replayed, document)) return false;
  // Presents the derived parent as the current project, so that the store judges the transaction
  // against the state it was based on.
  store::CurrentVideoProject at_parent;
  at_parent.video_project_id = std::string(*project_id);
  at_parent.document = *parent_document;
  at_parent.revision = store::VideoProjectRevisionRef{
      std::string(parent_id), std::string(parent->at("contentHash").get_string())};
  at_parent.exists = true;
  return static_cast<bool>(
      store::revalidate_committed_transaction(at_parent, document, transaction));
}

}  // namespace

// Does not refuse anything itself: missing parts become null, "" or 0. verify_transaction
// therefore checks the run, timeline and revision separately before it trusts the comparison.
bj::value initial_assembly_transaction(const bj::value& document) {
  const bj::value* revision = member_of(document, "revision");
  const bj::value revision_value = revision ? *revision : bj::value(nullptr);
  const std::string content_hash(
      revision ? text_of(*revision, "contentHash").value_or("") : std::string_view());
  const bj::value* provenance = member_of(document, "provenance");
  const std::string run(provenance ? text_of(*provenance, "sourceRunId").value_or("") : "");
  const bj::value* timeline = member_of(document, "timeline");
  const std::int64_t tracks = timeline ? array_size_of(member_of(*timeline, "tracks")) : 0;
  const std::int64_t assets = array_size_of(member_of(document, "assets"));
  // Changing any member or literal here makes transactions already recorded with the old form fail
  // verification, since the comparison covers the whole object.
  return bj::object{
      {"schemaVersion", store::kTimelineTransactionSchema},
      {"id", std::string(kDirectorInitPrefix) + content_hash.substr(0, 24)},
      {"projectId", text_of(document, "projectId").value_or("")},
      {"baseRevisionId", nullptr},
      {"baseContentHash", nullptr},
      {"actor", bj::object{{"kind", "workflow"}, {"id", "video.production.run"}, {"runId", run}}},
      {"intent", "assembly_apply"},
      {"risk", "structural"},
      {"commands", bj::array{bj::object{{"type", "replace-timeline"},
                                        {"source", "video-production-director"},
                                        {"sourceRunId", run},
                                        {"timelineContentHash", content_hash},
                                        {"assetCount", assets},
                                        {"trackCount", tracks}}}},
      {"forwardPatch", bj::array()},
      {"inversePatch", bj::array()},
      {"summary", bj::object{{"commandCount", 1},
                             {"changedPathCount", 1},
                             {"changedPaths", bj::array{"/timeline"}}}},
      {"provenanceRefs", bj::array{"capability-run:" + run}},
      {"committedRevision", revision_value}};
}

Result<std::string> verify_delivery_transaction(const bj::value& document,
                                                const bj::value& transaction) {
  std::string id;
  if (!verify_transaction(document, transaction, id)) {
    return fail(std::string("video_project_delivery_evidence_transaction_invalid"));
  }
  return id;
}

// The identifier is checked before it is used to load the project or build the folder. Comparison
// with the stored document comes before the transaction lookup, so a stale document reports a
// conflict and not a transaction error.
Result<fs::path> resolve_delivery_revision_dir(const company::Project& project,
                                               const bj::value& document) {
  NUVRA_TRY(require_registration_platform());
  const auto video_project_id = text_of(document, "projectId");
  if (!video_project_id) return fail(std::string("video_final_cut_project_missing"));
  NUVRA_TRY(check_delivery_identifier(*video_project_id, "video project id"));
  const bj::value* revision_value = member_of(document, "revision");
  NUVRA_TRY_LET(bj::value current,
                parse_revision_ref(revision_value ? *revision_value : bj::value()));
  const store::ProjectWorkspace workspace{project.id, project.workspace_root};
  NUVRA_TRY_LET(auto stored, store::load_video_project_document(workspace, *video_project_id));
  const std::string conflict = "video_project_delivery_evidence_revision_conflict";
  if (!stored.document || !same_json(*stored.document, document)) return fail(conflict);
  NUVRA_TRY_LET(std::string hash, store::video_project_content_hash(document));
  // Equality with the stored copy is not enough, as both could carry the same outdated hash.
  if (hash != current.at("contentHash").get_string()) return fail(conflict);
  NUVRA_TRY_LET(auto transaction,
                store::find_current_timeline_transaction(workspace, *video_project_id));
  if (!transaction) return fail(std::string("video_project_delivery_evidence_transaction_missing"));
  NUVRA_TRY(verify_delivery_transaction(document, *transaction));
  return revision_folder(project, *video_project_id, current.at("revisionId").get_string());
}

// Operations run in order and each sees the result of the one before, so adding twice at "/list/-"
// appends two elements.
Result<bj::value> apply_recompile_patch(const bj::value& document, const bj::value& patch) {
  const std::string invalid = "video_project_recompile_patch_invalid";
  if (!patch.is_array() || patch.get_array().empty() || patch.get_array().size() > kPatchLimit) {
    return fail(invalid);
  }
  bj::value copy = document;
  for (const bj::value& operation : patch.get_array()) {
    // The first refused operation drops the copy, along with whatever earlier operations did to
    // it.
    if (!apply_operation(copy, operation)) return fail(invalid);
  }
  return copy;
}

}  // namespace nuvra::domain::video_editor::project_delivery_evidence
