// Small predicates and entry readers other features call while they build or clean their
// record lists: legacy office skill folding, the design board's previs text match, runtime
// activation receipt checks, the entries of a marketplace registry and of an MCP server
// definition object, and whether a publication kept a managed project root. The lists and what
// is done with the answers belong to the callers.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace nuvra::domain::chat_store {

struct SkillEntry {
  std::string id;
  std::string source_url;
  std::optional<std::string> relative_path;
  std::array<std::uint32_t, 2> counters{};
};

// True to keep `entry`. An entry of the product's own site (`product_site`) at "skills/<id>"
// whose current name ("docx" is "nuvra-word", "pdf" "nuvra-pdf", "pptx" "nuvra-pptx", "xlsx"
// "nuvra-xlsx", "nuvra-game-design" "nuvra-game"; any other id its own) is already kept is
// folded into that entry, which takes the larger of each counter.
bool fold_legacy_office_skill(const SkillEntry& entry, std::vector<SkillEntry>& kept,
                              std::string_view product_site);

// The three searchable texts of a previs record.
struct PrevisSearchTexts {
  std::string first;
  std::string second;
  std::optional<std::string> third;
};
// True when the lower-case form of one of the texts holds `text` as given (empty matches all).
bool previs_record_matches_text(const PrevisSearchTexts& record, std::string_view text);

// One problem a check found, with the repair it asks for.
struct ValidationIssue {
  std::string area;
  std::string subject_id;
  std::string repair_action;
  std::string code;
  friend bool operator==(const ValidationIssue&, const ValidationIssue&) = default;
};
ValidationIssue validation_issue(std::string area, std::string subject_id,
                                 std::string repair_action, std::string code);

struct RuntimeActivationReceipt {
  std::string id;
  std::string kind;
  std::string status;
};
// True to keep the receipt; a dropped one adds its issue ("activation_receipt_orphaned",
// "..._kind_mismatch", "..._not_live" or "..._duplicate") to `issues`. `activation_kinds` maps
// each live activation id to its kind.
bool check_runtime_activation_receipt(const RuntimeActivationReceipt& receipt,
                                      const std::map<std::string, std::string>& activation_kinds,
                                      std::set<std::string>& seen,
                                      std::vector<ValidationIssue>& issues);

struct KnownMarketplaceEntry {
  std::string name;
  std::optional<std::string> source;
  std::optional<std::string> url;
  std::optional<std::string> repo;
  std::optional<std::string> install_location;
  std::optional<std::string> last_updated;
};

struct McpServerCandidate {
  std::string name;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::string cwd;
  std::vector<std::string> env_names;  // sorted; the values are never kept
  std::string transport;               // "http" with a url, else "stdio"
  std::string kind = "nuvra_mcp_server_candidate";
  std::string status = "needs_review";
  bool has_command = false;
  bool has_url = false;
};

// Walks the members of an object one at a time: each call gives the next member's record, none
// at the end.
class JsonMemberWalk {
 public:
  explicit JsonMemberWalk(const boost::json::object& object)
      : it_(object.begin()), end_(object.end()) {}
  const boost::json::key_value_pair* next() { return it_ == end_ ? nullptr : &*it_++; }

 private:
  boost::json::object::const_iterator it_;
  boost::json::object::const_iterator end_;
};

// A member of the Claude marketplace registry ("known_marketplaces.json").
std::optional<KnownMarketplaceEntry> next_known_marketplace_entry(JsonMemberWalk& walk);
// A member of an object of MCP server definitions.
std::optional<McpServerCandidate> next_mcp_server_candidate(JsonMemberWalk& walk);

struct PublicationRoots {
  std::optional<bool> previously_managed;
  std::optional<std::string> original_root;
  std::optional<std::string> target_root;
};
struct ProjectRoot {
  std::string workspace_mode;
  std::optional<std::string> workspace_root;
};
// True only when a managed project kept the root a managed publication started from and aimed
// at.
bool publication_kept_managed_root(const PublicationRoots& publication, const ProjectRoot& project);

}  // namespace nuvra::domain::chat_store
