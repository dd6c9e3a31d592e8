// Plugin runtime service dependencies.
#include "domain/plugins/runtime_dependencies.h"

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include <boost/json.hpp>

#include "domain/plugins/plugin_lockfile_store.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::domain::plugins {
namespace {

namespace bj = boost::json;

// Builds a plan of how a plugin's runtime capabilities depend on each other through named
// services, and answers two questions from it: why a capability is blocked, and which others need
// it. Planning reads a contract from each capability, matches required services to providers, puts
// providers before dependents, and records problems as diagnostics before hashing the result. Both
// queries build the plan afresh from the record they are given, so the answer follows the record's
// current content. The plan rests on contracts alone; activation states and receipts are read only
// by the block check.
constexpr std::string_view kInvalid = "plugin_runtime_dependency_contract_invalid";

// Null for an absent list and for one that is not an array, so a malformed record plans like one
// without capabilities.
const bj::array* capabilities_of(const bj::object& record) {
  const bj::value* v = record.if_contains("runtimeCapabilities");
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

// Unicode White_Space as UTF-8 sequences, besides the ASCII ones.
bool is_wide_space(std::string_view s, std::size_t i, std::size_t& len) {
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view space : kSpaces) {
    if (s.substr(i).starts_with(space)) {
      len = space.size();
      return true;
    }
  }
  // Reads s[i], so callers must pass i < s.size(). len becomes 1 here even when the answer is
  // false.
  const char c = s[i];
  len = 1;
  return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string trim_unicode(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_wide_space(s, begin, len)) begin += len;
  std::size_t end = s.size();
  while (end > begin) {
    // Step back over one code point and test it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The length test keeps malformed tails: for C2 A0 80 the step back lands on C2, the match is
    // 2 bytes long but ends before the third, so trimming stops instead of cutting a stray byte.
    if (!is_wide_space(s, start, len) || start + len != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// The limit of 128 counts bytes, not characters. Stepping one byte at a time is enough, because
// the lead bytes of the multi-byte spaces and of C2 80..C2 9F (the C1 controls) cannot occur as
// continuation bytes.
bool valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (std::size_t i = 0, len = 0; i < name.size(); i += std::max<std::size_t>(len, 1)) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
    if (is_wide_space(name, i, len)) return false;
    len = 1;
  }
  return true;
}

std::optional<std::vector<std::string>> service_list(const bj::object& contract,
                                                     std::string_view key) {
  // The set sorts and removes duplicates after trimming: ["b", " a", "b"] gives a, b. The plan
  // digest and the choice of the first unmet service rely on this order.
  std::set<std::string> names;
  const bj::value* v = contract.if_contains(key);
  // An absent key is an empty list, but a key holding null is not an array and makes the contract
  // invalid.
  if (v == nullptr) return std::vector<std::string>{};
  if (!v->is_array()) return std::nullopt;
  for (const bj::value& item : v->get_array()) {
    if (!item.is_string()) return std::nullopt;
    std::string name = trim_unicode(item.get_string());
    if (!valid_service_name(name)) return std::nullopt;
    names.insert(std::move(name));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

// The contract, or the text naming what is wrong with it.
std::variant<PluginServiceContract, std::string> read_contract(const bj::value* metadata) {
  PluginServiceContract contract;
  // Metadata that is missing or not an object means an empty contract without a diagnostic; only a
  // serviceContract that is present can be wrong.
  if (metadata == nullptr || !metadata->is_object()) return contract;
  const bj::value* raw = metadata->get_object().if_contains("serviceContract");
  if (raw == nullptr) return contract;
  if (!raw->is_object()) return std::string("serviceContract");
  const bj::object& object = raw->get_object();
  // A scope other than "plugin" is itself returned as the fault text and so appears as the
  // diagnostic's service id. A scope that is not a string is passed over and the default stays.
  if (const bj::value* scope = object.if_contains("scope"); scope && scope->is_string()) {
    std::string trimmed = trim_unicode(scope->get_string());
    if (trimmed != "plugin") return trimmed;
  }
  auto provides = service_list(object, "provides");
  if (!provides) return std::string("provides");
  auto requires_ = service_list(object, "requires");
  if (!requires_) return std::string("requires");
  auto optional = service_list(object, "optional");
  if (!optional) return std::string("optional");
  contract.provides = std::move(*provides);
  contract.requires_ = std::move(*requires_);
  contract.optional = std::move(*optional);
  return contract;
}

std::string capability_id_of(const bj::value& capability) {
  if (!capability.is_object()) return {};
  return std::string(text_member(capability.get_object(), "capabilityId").value_or(""));
}

bj::array text_array(const std::vector<std::string>& texts) {
  bj::array out;
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// The plan must already hold its contracts, order, status and diagnostics. The providers map is
// left out, since it follows from the contracts.
std::string plan_digest(const bj::object& record, const PluginRuntimeDependencyPlan& plan) {
  bj::object contracts;
  for (const auto& [id, c] : plan.contracts) {
    contracts[id] = bj::object{{"scope", c.scope},
                               {"provides", text_array(c.provides)},
                               {"requires", text_array(c.requires_)},
                               {"optional", text_array(c.optional)}};
  }
  bj::array diagnostics;
  for (const PluginServiceDependencyDiagnostic& d : plan.diagnostics) {
    diagnostics.push_back(to_json_value(d));
  }
  // An absent package digest is hashed as null, which keeps it distinct from an empty one.
  const auto package = text_member(record, "packageDigest");
  const bj::object canonical{
      {"schemaVersion", 1},
      {"pluginId", std::string(text_member(record, "pluginId").value_or(""))},
      {"packageDigest", package ? bj::value(std::string(*package)) : bj::value(nullptr)},
      {"contracts", std::move(contracts)},
      {"activationOrder", text_array(plan.activation_order)},
      {"dependencyStatus", plan.status},
      {"dependencyDiagnostics", std::move(diagnostics)}};
  // The writer puts every object's keys in byte order, which is the form the digest is over.
  return "sha256:" + sha256_hex_of_bytes(json::write(canonical));
}

}  // namespace

PluginRuntimeDependencyPlan plan_runtime_dependencies(const bj::object& record) {
  PluginRuntimeDependencyPlan plan;
  // Ordered by capability id, then service id, then reason, so the result does not depend on the
  // order in which problems are found.
  std::set<PluginServiceDependencyDiagnostic> diagnostics;
  std::set<std::string> nodes;
  if (const bj::array* capabilities = capabilities_of(record)) {
    for (const bj::value& capability : *capabilities) {
      const std::string id = capability_id_of(capability);
      nodes.insert(id);
      const bj::value* metadata =
          capability.is_object() ? capability.get_object().if_contains("metadataJson") : nullptr;
      auto read = read_contract(metadata);
      if (auto* wrong = std::get_if<std::string>(&read)) {
        diagnostics.insert({id, *wrong, std::string(kInvalid)});
        // An empty contract stands in for the invalid one: the capability keeps its place in the
        // graph but provides nothing, so those requiring its services get a missing diagnostic.
        plan.contracts[id] = PluginServiceContract{};
      } else {
        plan.contracts[id] = std::get<PluginServiceContract>(std::move(read));
      }
    }
  }
  std::map<std::string, std::vector<std::string>> providers;
  for (const auto& [id, contract] : plan.contracts) {
    // Ids are visited in byte order and a contract lists a service once, so an id appears at most
    // once per service.
    for (const std::string& service : contract.provides) providers[service].push_back(id);
  }
  for (const auto& [service, list] : providers) {
    if (list.size() == 1) {
      plan.providers[service] = list.front();
    } else {
      // With two providers of one service neither is chosen: both get a diagnostic, and the
      // service stays out of plan.providers.
      for (const std::string& id : list) {
        diagnostics.insert({id, service, "plugin_runtime_dependency_ambiguous"});
      }
    }
  }
  std::map<std::string, std::set<std::string>> dependents;
  std::map<std::string, std::size_t> in_degree;
  for (const std::string& node : nodes) in_degree[node] = 0;
  // Only required services make edges; optional ones enter the contract and the digest. A missing
  // or ambiguous service adds a diagnostic but no edge, so the capability can still get a place in
  // the order.
  for (const auto& [id, contract] : plan.contracts) {
    for (const std::string& service : contract.requires_) {
      auto found = providers.find(service);
      if (found == providers.end()) {
        diagnostics.insert({id, service, "plugin_runtime_dependency_missing"});
      } else if (found->second.size() > 1) {
        diagnostics.insert({id, service, "plugin_runtime_dependency_ambiguous"});
      } else if (dependents[found->second.front()].insert(id).second) {
        // Counted once per provider, not per service. If b requires s1 and s2, both from a, its
        // degree is 1, matching the single decrement when a is placed; a degree of 2 would look
        // like a cycle.
        ++in_degree[id];
      }
    }
  }
  // Taking the smallest ready id makes the order repeatable. If z provides db, a requires db and m
  // stands alone, ready starts as m, z and the order is m, z, a.
  std::set<std::string> ready;
  for (const auto& [node, degree] : in_degree) {
    if (degree == 0) ready.insert(node);
  }
  while (!ready.empty()) {
    const std::string next = *ready.begin();
    ready.erase(ready.begin());
    plan.activation_order.push_back(next);
    for (const std::string& dependent : dependents[next]) {
      if (--in_degree[dependent] == 0) ready.insert(dependent);
    }
  }
  // What remains is on a cycle or depends on one. A capability requiring a service it alone
  // provides is also left here, as its own degree never reaches 0.
  if (plan.activation_order.size() < nodes.size()) {
    const std::set<std::string> ordered(plan.activation_order.begin(), plan.activation_order.end());
    for (const std::string& node : nodes) {
      if (ordered.contains(node)) continue;
      std::string service;
      // A node left over has a degree above 0, so at least one required service has a single
      // provider and the name is not empty.
      for (const std::string& required : plan.contracts[node].requires_) {
        if (plan.providers.contains(required)) {
          service = required;
          break;
        }
      }
      diagnostics.insert({node, service, "plugin_runtime_dependency_cycle"});
    }
  }
  plan.diagnostics.assign(diagnostics.begin(), diagnostics.end());
  plan.status = plan.diagnostics.empty() ? "ready" : "blocked";
  // Must come last, because the digest covers the status and diagnostics set just above.
  plan.activation_plan_digest = plan_digest(record, plan);
  return plan;
}

Status runtime_dependency_block_reason(const bj::object& record, std::string_view capability_id) {
  const PluginRuntimeDependencyPlan plan = plan_runtime_dependencies(record);
  // Contract problems come before activation state. Diagnostics are sorted, so the lowest service
  // id is reported first.
  for (const PluginServiceDependencyDiagnostic& d : plan.diagnostics) {
    if (d.capability_id == capability_id) {
      return fail("{}: capability {} service {}", d.reason_code, d.capability_id, d.service_id);
    }
  }
  auto contract = plan.contracts.find(std::string(capability_id));
  if (contract == plan.contracts.end()) return ok();
  // Not null from here on: a contract was found, and contracts come only from this array.
  const bj::array* capabilities = capabilities_of(record);
  const bj::value* receipts = record.if_contains("runtimeActivationRecords");
  for (const std::string& service : contract->second.requires_) {
    auto provider_id = plan.providers.find(service);
    // A required service without a single provider already has a diagnostic for this capability,
    // so the loop above has returned before this can happen.
    if (provider_id == plan.providers.end()) return ok();
    const bj::object* provider = nullptr;
    for (const bj::value& capability : *capabilities) {
      if (capability_id_of(capability) == provider_id->second) {
        provider = &capability.get_object();
        break;
      }
    }
    if (provider == nullptr) return ok();
    const std::string_view kind = text_member(*provider, "capabilityKind").value_or("");
    const std::string_view state = text_member(*provider, "activationState").value_or("");
    // These kinds count as available once "ready". Others must be "active" and also have a live
    // receipt, so an mcp_server in state "ready" does not satisfy a requirement.
    bool satisfied =
        (kind == "asset" || kind == "skill" || kind == "documentation") && state == "ready";
    if (!satisfied && state == "active" && receipts != nullptr && receipts->is_array()) {
      for (const bj::value& receipt : receipts->get_array()) {
        if (!receipt.is_object()) continue;
        const bj::object& r = receipt.get_object();
        // A receipt without a status counts as live; only "revoked" and "failed" rule it out.
        const std::string_view status = text_member(r, "status").value_or("");
        if (text_member(r, "capabilityId") == provider_id->second && status != "revoked" &&
            status != "failed") {
          satisfied = true;
          break;
        }
      }
    }
    if (!satisfied) {
      return fail("plugin_runtime_dependency_not_active: capability {} requires service {} from {}",
                  capability_id, service, provider_id->second);
    }
  }
  return ok();
}

std::vector<std::string> dependent_capabilities(const bj::object& record,
                                                std::string_view capability_id) {
  const PluginRuntimeDependencyPlan plan = plan_runtime_dependencies(record);
  // The given id is in the result even when the record has no such capability, so callers must
  // check that it exists.
  std::set<std::string> set{std::string(capability_id)};
  // Repeats until a pass adds nothing, since ids are visited in byte order, not dependency order.
  // If b needs c and a needs b, stopping c adds b in the first pass and a in the second. Ids
  // already in the set are skipped, so cycles end too.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [id, contract] : plan.contracts) {
      if (set.contains(id)) continue;
      for (const std::string& service : contract.requires_) {
        auto provider = plan.providers.find(service);
        if (provider != plan.providers.end() && set.contains(provider->second)) {
          set.insert(id);
          grew = true;
          break;
        }
      }
    }
  }
  return std::vector<std::string>(set.begin(), set.end());
}

}  // namespace nuvra::domain::plugins
