/*
 * Answers yes-or-no questions about single records and turns members of JSON objects into typed
 * records, one per call. State that spans calls is passed in by the caller: the kept skills, the
 * set of receipt ids already seen, the issue list and the position of a member walk. The two JSON
 * readers share one lenient rule, which is that a member of the wrong type reads as absent and
 * does not fail the whole entry.
 */
#include "domain/chat_store/record_filters.h"

#include <algorithm>

#include "utils/text.h"

namespace nuvra::domain::chat_store {

namespace bj = boost::json;

namespace {

// The result views either a literal in the static table or the caller's own characters, so it must
// not outlive `id`.
std::string_view current_skill_name(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"docx", "nuvra-word"},
      {"pdf", "nuvra-pdf"},
      {"pptx", "nuvra-pptx"},
      {"xlsx", "nuvra-xlsx"},
      {"nuvra-game-design", "nuvra-game"},
  };
  for (const auto& [legacy, current] : kAliases) {
    if (id == legacy) return current;
  }
  return id;
}

// Absent, null and non-string members all give nullopt, while an empty string is returned as a
// value.
std::optional<std::string> text_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

bool fold_legacy_office_skill(const SkillEntry& entry, std::vector<SkillEntry>& kept,
                              std::string_view product_site) {
  // The presence test has to come before the dereference in the path comparison.
  if (entry.source_url != product_site || !entry.relative_path ||
      *entry.relative_path != "skills/" + entry.id) {
    return true;
  }
  const std::string_view target = current_skill_name(entry.id);
  for (SkillEntry& existing : kept) {
    if (existing.id != target) continue;
    // Taking the maximum instead of a sum means folding the same entry twice changes nothing: {5,
    // 1} with {2, 9} gives {5, 9} each time.
    for (std::size_t i = 0; i < existing.counters.size(); ++i) {
      existing.counters[i] = std::max(existing.counters[i], entry.counters[i]);
    }
    return false;
  }
  return true;
}

bool previs_record_matches_text(const PrevisSearchTexts& record, std::string_view text) {
  // An absent third text becomes an empty view, which only an empty search could match.
  const std::string_view third =
      record.third ? std::string_view(*record.third) : std::string_view();
  for (std::string_view field :
       {std::string_view(record.first), std::string_view(record.second), third}) {
    if (lowercase_unicode(field).find(text) != std::string::npos) return true;
  }
  return false;
}

ValidationIssue validation_issue(std::string area, std::string subject_id,
                                 std::string repair_action, std::string code) {
  return {std::move(area), std::move(subject_id), std::move(repair_action), std::move(code)};
}

bool check_runtime_activation_receipt(const RuntimeActivationReceipt& receipt,
                                      const std::map<std::string, std::string>& activation_kinds,
                                      std::set<std::string>& seen,
                                      std::vector<ValidationIssue>& issues) {
  const char* code = nullptr;
  const auto activation = activation_kinds.find(receipt.id);
  // This test comes first because the kind comparison dereferences the iterator.
  if (activation == activation_kinds.end()) {
    code = "activation_receipt_orphaned";
  } else if (activation->second != receipt.kind) {
    code = "activation_receipt_kind_mismatch";
  } else if (receipt.status == "revoked" || receipt.status == "failed") {
    // The id is recorded last, only once the other checks pass, so a revoked receipt does not turn
    // a later live one with the same id into a duplicate.
    code = "activation_receipt_not_live";
  } else if (!seen.insert(receipt.id).second) {
    code = "activation_receipt_duplicate";
  }
  if (code == nullptr) return true;
  issues.push_back(validation_issue("runtime_activation", receipt.id, "remove_receipt", code));
  return false;
}

std::optional<KnownMarketplaceEntry> next_known_marketplace_entry(JsonMemberWalk& walk) {
  const bj::key_value_pair* member = walk.next();
  if (!member) return std::nullopt;
  KnownMarketplaceEntry out;
  out.name = std::string(member->key());
  // A value that is not an object still yields a record with its name, so nullopt means only that
  // the walk has ended.
  if (const bj::object* value = member->value().if_object()) {
    if (const bj::value* source = value->if_contains("source"); source && source->is_object()) {
      out.source = text_member(source->get_object(), "source");
      out.url = text_member(source->get_object(), "url");
      out.repo = text_member(source->get_object(), "repo");
    }
    out.install_location = text_member(*value, "installLocation");
    out.last_updated = text_member(*value, "lastUpdated");
  }
  return out;
}

std::optional<McpServerCandidate> next_mcp_server_candidate(JsonMemberWalk& walk) {
  const bj::key_value_pair* member = walk.next();
  if (!member) return std::nullopt;
  McpServerCandidate out;
  out.name = std::string(member->key());
  out.cwd = ".";
  if (const bj::object* value = member->value().if_object()) {
    out.command = text_member(*value, "command");
    if (const bj::value* args = value->if_contains("args"); args && args->is_array()) {
      for (const bj::value& a : args->get_array()) {
        // Non-string arguments are dropped and the rest keep their order.
        if (a.is_string()) out.args.emplace_back(a.get_string());
      }
    }
    out.url = text_member(*value, "url");
    if (auto cwd = text_member(*value, "cwd")) out.cwd = std::move(*cwd);
    if (const bj::value* env = value->if_contains("env"); env && env->is_object()) {
      for (const auto& e : env->get_object()) out.env_names.emplace_back(e.key());
      std::sort(out.env_names.begin(), out.env_names.end());
    }
  }
  out.has_command = out.command.has_value();
  out.has_url = out.url.has_value();
  // A url wins over a command. With both, the transport is "http" and both flags are true; with
  // neither, it is "stdio" and both flags are false.
  out.transport = out.has_url ? "http" : "stdio";
  return out;
}

bool publication_kept_managed_root(const PublicationRoots& publication,
                                   const ProjectRoot& project) {
  // Both roots must be present, since two empty optionals would compare equal. Paths are compared
  // as exact text, so "/p/a" and "/p/a/" differ.
  return publication.previously_managed.value_or(false) && project.workspace_mode == "managed" &&
         publication.original_root && publication.target_root &&
         *publication.original_root == *publication.target_root && project.workspace_root &&
         *project.workspace_root == *publication.original_root;
}

}  // namespace nuvra::domain::chat_store
