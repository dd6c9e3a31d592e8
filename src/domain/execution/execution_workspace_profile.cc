// Execution workspace profile compiler.
#include "domain/execution/execution_workspace_profile.h"

#include <algorithm>
#include <set>

#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::execution {

namespace el = execution_ledger;

namespace {

// Folds a run's policy layers into one profile and names it by a SHA-256 digest. Entries are
// normalised, allowed lists are intersected across layers, denied lists are united and then
// subtracted, and the finished profile is written as canonical JSON for hashing. The compile
// function drives this with one Fold per kind of entry, and the digest must come after the fields
// it covers are set. Sorted sets keep the outcome independent of the order of layers and entries.
bool ascii_alnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool id_char(char c) {
  return ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}
// Narrower than id_char: upper case, "/" and "@" are refused, so "Chat.turn" is an error and is
// not lower-cased.
bool token_char(char c) { return lower_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; }
bool host_char(char c) {
  return lower_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
}

template <class Pred>
bool all_of_chars(std::string_view text, Pred pred) {
  return std::all_of(text.begin(), text.end(), pred);
}

std::optional<std::string> normalize_token(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.size() > 180 || !all_of_chars(t, token_char)) return std::nullopt;
  return std::string(t);
}

// Lower-cases before checking, so hosts that differ only in case meet in the intersection:
// "API.Example.COM:8443" becomes "api.example.com:8443".
std::optional<std::string> normalize_host(std::string_view text) {
  const std::string t = ascii_lowercase(trim(text));
  if (t.empty() || t.size() > 253 || t.find("//") != std::string::npos ||
      !all_of_chars(t, host_char)) {
    return std::nullopt;
  }
  return t;
}

using Normalizer = std::optional<std::string> (*)(std::string_view);

// One of the four folded kinds: the intersection of the layers' allowed sets and the union of
// their denied sets.
struct Fold {
  // Unset means no layer has been added yet. That differs from an empty set, which later layers
  // can never refill.
  std::optional<std::set<std::string>> allowed;
  std::set<std::string> denied;

  // Stops at the first entry that fails to normalise and returns the caller's error text. The fold
  // may then be partly updated, so it must be dropped, as the compile function does by returning.
  Status add(const std::vector<std::string>& allowed_entries,
             const std::vector<std::string>& denied_entries, Normalizer normalize,
             std::string_view error) {
    // The set drops duplicates and supplies the sorted order that std::set_intersection needs.
    std::set<std::string> layer;
    for (const std::string& e : allowed_entries) {
      auto n = normalize(e);
      if (!n) return fail("{}", error);
      layer.insert(std::move(*n));
    }
    // The first layer seeds the set and each later one can only shrink it: {a, b} followed by {b,
    // c} leaves {b}. A layer with an empty allowed list therefore leaves nothing allowed for this
    // kind.
    if (!allowed) {
      allowed = std::move(layer);
    } else {
      std::set<std::string> kept;
      std::set_intersection(allowed->begin(), allowed->end(), layer.begin(), layer.end(),
                            std::inserter(kept, kept.end()));
      allowed = std::move(kept);
    }
    for (const std::string& e : denied_entries) {
      auto n = normalize(e);
      if (!n) return fail("{}", error);
      denied.insert(std::move(*n));
    }
    return ok();
  }

  // Denials are subtracted only here, after the last layer, so a denial from any layer wins over
  // an allowance from any other. The output is sorted, which the digest relies on.
  std::vector<std::string> result() const {
    std::vector<std::string> out;
    if (!allowed) return out;
    for (const std::string& e : *allowed) {
      if (!denied.contains(e)) out.push_back(e);
    }
    return out;
  }
};

void write_texts(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
  w.key(key);
  w.begin_array();
  for (const std::string& t : texts) w.string(t);
  w.end_array();
}

template <class E>
std::string enum_text(E value) {
  // The characters are copied into the returned string before the temporary JSON value is
  // destroyed.
  return to_json_value(value).as_string().c_str();
}

// The canonical digest input: compact, members in their fixed order.
std::string digest_input(const ExecutionWorkspaceProfile& p) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("schemaVersion");
  w.uint64(1);
  write_texts(w, "sourceRefs", p.source_refs);
  w.key("projectId");
  w.string(p.project_id);
  w.key("companyRoleId");
  if (p.company_role_id) {
    w.string(*p.company_role_id);
  } else {
    // An absent role is written as null, so the member is present in both cases.
    w.null();
  }
  w.key("workspaceKind");
  w.string(enum_text(p.workspace_kind));
  w.key("storageMode");
  w.string(enum_text(p.storage_mode));
  w.key("continuity");
  w.string(enum_text(p.continuity));
  write_texts(w, "allowedCapabilityRefs", p.allowed_capability_refs);
  write_texts(w, "allowedCommandPolicyIds", p.allowed_command_policy_ids);
  write_texts(w, "allowedConnectionGrantRefs", p.allowed_connection_grant_refs);
  write_texts(w, "allowedEgressHosts", p.allowed_egress_hosts);
  w.key("contextVisibility");
  w.string(enum_text(p.context_visibility));
  w.key("cleanupPolicy");
  w.string(enum_text(p.cleanup_policy));
  // This member is constant; the level raised by the layers goes into redactionLevel below.
  w.key("redaction");
  w.string("metadata_only");
  w.key("redactionLevel");
  w.string(enum_text(p.redaction_level));
  w.end_object();
  return out;
}

}  // namespace

std::optional<std::string> normalize_workspace_profile_id(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.size() > 180 || !all_of_chars(t, id_char)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> normalize_workspace_profile_ref(std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || t.size() > 180) return std::nullopt;
  // Only the first colon splits, so "role:a:b" has the scheme "role" and the value "a:b". The next
  // test refuses a missing colon, an empty scheme and an empty value.
  const auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 >= t.size()) return std::nullopt;
  if (!all_of_chars(t.substr(0, colon), [](char c) { return lower_alnum(c) || c == '_'; })) {
    return std::nullopt;
  }
  if (!all_of_chars(t.substr(colon + 1), id_char)) return std::nullopt;
  return std::string(t);
}

// The order of the checks decides which code is reported when several rules are broken: project,
// role, cleanup, missing layers, then the layers one by one.
Result<ExecutionWorkspaceProfile> compile_execution_workspace_profile(
    ExecutionWorkspaceProfileCompileInput input) {
  ExecutionWorkspaceProfile p;
  auto project = normalize_workspace_profile_id(input.project_id);
  if (!project) return fail("workspace_profile_unavailable:invalid_project_id");
  p.project_id = std::move(*project);
  if (input.company_role_id) {
    auto role = normalize_workspace_profile_id(*input.company_role_id);
    if (!role) return fail("workspace_profile_unavailable:invalid_company_role_id");
    p.company_role_id = std::move(*role);
  }
  if (input.storage_mode == el::RunWorkspaceStorageMode::kUserOwned &&
      input.cleanup_policy != el::RunWorkspaceCleanupPolicy::kUserOwnedDoNotDelete) {
    return fail("workspace_profile_policy_conflict:user_owned_cleanup");
  }
  // With no layer nothing has been decided, so this is refused instead of yielding a profile with
  // empty lists.
  if (input.policy_layers.empty()) return fail("workspace_profile_unavailable:policy_unresolved");
  std::set<std::string> sources;
  Fold capabilities, commands, grants, hosts;
  for (const ExecutionWorkspacePolicyLayer& layer : input.policy_layers) {
    auto source = normalize_workspace_profile_ref(layer.source_ref);
    if (!source) return fail("workspace_profile_unavailable:invalid_source_ref");
    // Layers sharing a source reference are all folded, but the reference is listed once.
    sources.insert(std::move(*source));
    NUVRA_TRY(capabilities.add(layer.allowed_capability_refs, layer.denied_capability_refs,
                               normalize_token,
                               "workspace_profile_unavailable:invalid_capability_ref"));
    NUVRA_TRY(commands.add(layer.allowed_command_policy_ids, layer.denied_command_policy_ids,
                           normalize_token,
                           "workspace_profile_unavailable:invalid_command_policy_id"));
    NUVRA_TRY(grants.add(layer.allowed_connection_grant_refs, layer.denied_connection_grant_refs,
                         normalize_workspace_profile_ref,
                         "workspace_profile_unavailable:invalid_connection_grant_ref"));
    NUVRA_TRY(hosts.add(layer.allowed_egress_hosts, layer.denied_egress_hosts, normalize_host,
                        "workspace_profile_unavailable:invalid_egress_host"));
    // Only ever raised: a later layer with a lower level does not undo it.
    if (layer.redaction == ExecutionWorkspaceRedactionLevel::kOpaqueRefsOnly) {
      p.redaction_level = ExecutionWorkspaceRedactionLevel::kOpaqueRefsOnly;
    }
  }
  p.source_refs.assign(sources.begin(), sources.end());
  p.allowed_capability_refs = capabilities.result();
  p.allowed_command_policy_ids = commands.result();
  p.allowed_connection_grant_refs = grants.result();
  p.allowed_egress_hosts = hosts.result();
  p.context_visibility = p.company_role_id ? ExecutionWorkspaceContextVisibility::kProjectAndRole
                                           : ExecutionWorkspaceContextVisibility::kProject;
  p.storage_mode = input.storage_mode;
  p.continuity = input.continuity;
  p.workspace_kind = input.workspace_kind;
  p.cleanup_policy = input.cleanup_policy;
  // Must follow all the assignments above, since digest_input reads them. The digest and the
  // reference are not part of their own input.
  const std::string hex = sha256_hex_of_bytes(digest_input(p));
  p.profile_digest = "sha256:" + hex;
  // The reference keeps the first 24 of the 64 hex digits; the full digest stays in
  // profile_digest.
  p.profile_ref = "workspace_profile:sha256:" + hex.substr(0, 24);
  return p;
}

el::CompiledWorkspaceProfile binding_profile_of(const ExecutionWorkspaceProfile& p) {
  return el::CompiledWorkspaceProfile{p.profile_ref, p.profile_digest,
                                      p.allowed_command_policy_ids};
}

Result<ExecutionWorkspaceProfile> check_run_workspace_binding_profile(
    const el::RunWorkspaceBindingRequest& binding,
    const ExecutionWorkspaceProfileCompileInput& input) {
  // Only the input's project id is trimmed, so a binding id with surrounding spaces does not
  // match, nor does a binding without a project. Continuity and role are not compared.
  const bool agree = binding.project_id && *binding.project_id == trim(input.project_id) &&
                     binding.workspace_kind == input.workspace_kind &&
                     binding.storage_mode == input.storage_mode &&
                     binding.cleanup_policy == input.cleanup_policy;
  if (!agree) return fail("workspace_profile_policy_conflict:binding_mismatch");
  return compile_execution_workspace_profile(input);
}

}  // namespace nuvra::domain::execution
