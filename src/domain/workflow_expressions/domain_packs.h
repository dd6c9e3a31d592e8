// The registry of domain pack executors: built-in engines that run a whole domain capability
// behind one capability id, found by their descriptor id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::domain::workflow_expressions {

inline constexpr std::string_view kBuiltinSourceMark = "nuvra_builtin";
inline constexpr std::string_view kOwnedOwnershipMark = "nuvra_owned";

struct DomainPackDescriptor {
  std::string domain;
  std::string id;
  std::string runtime_operation_id;
  std::string output_schema_version;
  std::string display_label;
  std::string source_mark;
  std::string ownership_mark;
  boost::json::value input_schema;
  boost::json::value output_schema;
  // Keys that built-in capability nodes copy from the run input.
  std::vector<std::string> run_input_keys;
  // The workflow node route that runs the executor; the capability catalogue's readiness
  // names it.
  std::string workflow_route;
  // Presets of the operation: {id, label, defaults, inputSchema, outputSchema, promoted}.
  std::vector<boost::json::value> variants;
  // The longest run the operation declares; 0 declares none.
  std::uint64_t timeout_ms = 0;
  // Whether the operation itself is promoted; each preset carries its own "promoted".
  bool promoted = false;
};

// What the capability dispatcher hands an executor.
struct DomainPackRequest {
  std::string capability_id;
  std::string workflow_id;
  std::string invocation_ref;
  std::string caller_ref;
  std::string run_ref;
  std::optional<std::string> project_id;
  std::optional<std::string> role_id;
  boost::json::value parameters;
};

struct DomainPackResult {
  std::optional<std::pair<std::string, std::string>> error;  // code, message
  boost::json::value output;
  std::vector<boost::json::value> artifacts;
  // The capability the run's result is recorded under; none leaves the descriptor's.
  std::optional<std::string> produced_capability_id;
};

class DomainPackExecutor {
 public:
  virtual ~DomainPackExecutor() = default;
  virtual DomainPackDescriptor descriptor() const = 0;
  // Blocking; runs on the caller's blocking-pool task.
  virtual DomainPackResult execute(DomainPackRequest request) const = 0;
};

struct DomainPackEntry {
  std::string label;
  std::string pack_id;
  std::shared_ptr<const DomainPackExecutor> executor;
};

class DomainPackExecutorRegistry {
 public:
  // Replaces every entry with the same descriptor id; the new entry goes last.
  void register_executor(DomainPackEntry entry);
  std::optional<DomainPackEntry> find(std::string_view id) const;
  const std::vector<DomainPackEntry>& entries() const { return entries_; }

 private:
  std::vector<DomainPackEntry> entries_;
};

// The built-in executors (research, then spreadsheet) live above this layer; the program's
// wiring installs them before any workflow is validated or run.
void install_builtin_domain_pack_executors(std::vector<DomainPackEntry> entries);
// A new registry holding the installed built-in entries.
DomainPackExecutorRegistry list_domain_pack_executors();
void register_domain_pack_executor(DomainPackExecutorRegistry& registry, DomainPackEntry entry);
std::optional<DomainPackEntry> find_domain_pack_executor(const DomainPackExecutorRegistry& registry,
                                                         std::string_view id);

}  // namespace nuvra::domain::workflow_expressions
