// The domain pack executor registry and its built-in entries.
#include "domain/workflow_expressions/domain_packs.h"

#include <algorithm>

namespace nuvra::domain::workflow_expressions {
namespace {

// Stands in for an engine of another subsystem until that one is built; never succeeds.
class UnavailableExecutor final : public DomainPackExecutor {
 public:
  UnavailableExecutor(std::string domain, std::string id, std::string label, std::string route)
      : domain_(std::move(domain)),
        id_(std::move(id)),
        label_(std::move(label)),
        route_(std::move(route)) {}

  DomainPackDescriptor descriptor() const override {
    DomainPackDescriptor d;
    d.domain = domain_;
    d.id = id_;
    d.runtime_operation_id = id_;
    d.display_label = label_;
    d.workflow_route = route_;
    d.source_mark = std::string(kBuiltinSourceMark);
    d.ownership_mark = std::string(kOwnedOwnershipMark);
    return d;
  }
  DomainPackResult execute(DomainPackRequest) const override {
    DomainPackResult result;
    result.error = {"domain_pack_unavailable",
                    "The " + label_ + " engine is not available in this build."};
    return result;
  }

 private:
  std::string domain_;
  std::string id_;
  std::string label_;
  std::string route_;
};

}  // namespace

void DomainPackExecutorRegistry::register_executor(DomainPackEntry entry) {
  const std::string id = entry.executor->descriptor().id;
  std::erase_if(entries_,
                [&](const DomainPackEntry& e) { return e.executor->descriptor().id == id; });
  entries_.push_back(std::move(entry));
}

std::optional<DomainPackEntry> DomainPackExecutorRegistry::find(std::string_view id) const {
  for (const auto& entry : entries_) {
    if (entry.executor->descriptor().id == id) return entry;
  }
  return std::nullopt;
}

DomainPackExecutorRegistry list_domain_pack_executors() {
  DomainPackExecutorRegistry registry;
  registry.register_executor(
      {"research", "domain-pack-research",
       std::make_shared<UnavailableExecutor>("research", "research.report.workflow", "research",
                                             "nuvra.workflow.research.report")});
  registry.register_executor(
      {"spreadsheet", "domain-pack-spreadsheet",
       std::make_shared<UnavailableExecutor>("spreadsheet", "spreadsheet.workflow.run",
                                             "spreadsheet", "nuvra.workflow.spreadsheet.run")});
  return registry;
}

void register_domain_pack_executor(DomainPackExecutorRegistry& registry, DomainPackEntry entry) {
  registry.register_executor(std::move(entry));
}

std::optional<DomainPackEntry> find_domain_pack_executor(const DomainPackExecutorRegistry& registry,
                                                         std::string_view id) {
  return registry.find(id);
}

}  // namespace nuvra::domain::workflow_expressions
