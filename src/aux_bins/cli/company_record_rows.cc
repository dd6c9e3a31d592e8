/*
 * Turns company deliverables into JSON arrays for the command line. Each deliverable becomes one
 * object with a fixed set of keys, and its source references are nested as an array built by the
 * other row function. Optional texts that are absent become null, so readers can rely on the keys
 * being there.
 */
#include "aux_bins/cli/company_record_rows.h"

#include <boost/json/object.hpp>

namespace nuvra::aux_bins::cli {
namespace {

namespace bj = boost::json;

bj::value optional_text(const std::optional<std::string>& v) {
  return v ? bj::value(bj::string(*v)) : bj::value(nullptr);
}

}  // namespace

bj::array deliverable_source_ref_rows(
    const std::vector<domain::company::DeliverableSourceRef>& refs) {
  bj::array out;
  for (const auto& r : refs) {
    out.push_back(bj::object{{"sourceKind", r.source_kind}, {"sourceId", r.source_id}});
  }
  return out;
}

bj::array deliverable_rows(const std::vector<domain::company::Deliverable>& items,
                           std::size_t limit) {
  bj::array out;
  for (const auto& d : items) {
    // Tested before the row is added, so a limit of 0 gives an empty array and a limit above the
    // item count gives them all.
    if (out.size() >= limit) break;
    out.push_back(bj::object{{"schemaVersion", 1},
                             {"id", d.id},
                             {"kind", d.kind},
                             {"title", d.title},
                             {"status", d.status},
                             {"projectId", optional_text(d.project_id)},
                             {"roleId", optional_text(d.role_id)},
                             {"sourcePath", optional_text(d.source_path)},
                             {"updatedAt", d.updated_at},
                             {"sourceRefs", deliverable_source_ref_rows(d.source_refs)}});
  }
  return out;
}

}  // namespace nuvra::aux_bins::cli
