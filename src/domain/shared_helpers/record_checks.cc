#include "domain/shared_helpers/record_checks.h"

#include <boost/json.hpp>

#include "storage/sqlite.h"

namespace nuvra::domain::shared_helpers {
namespace {

namespace bj = boost::json;

const bj::value* metadata_member(const bj::value* metadata, std::string_view key) {
  const bj::object* o = metadata ? metadata->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> catalog_digest(const bj::value* metadata) {
  const bj::value* v = metadata_member(metadata, "catalogDigest");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

}  // namespace

std::optional<std::string> setup_event_draft_id(const bj::value* event_metadata) {
  const bj::value* v = metadata_member(event_metadata, "draftId");
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_string());
}

std::optional<std::size_t> setup_event_missing_ref_count(const bj::value* event_metadata) {
  const bj::value* v = metadata_member(event_metadata, "missingRefs");
  if (!v || !v->is_array()) return std::nullopt;
  return v->as_array().size();
}

std::optional<std::string> setup_draft_title(const std::optional<std::string>& draft_id,
                                             storage::Connection& c) {
  if (!draft_id) return std::nullopt;
  auto st = c.prepare("SELECT title FROM company_setup_drafts WHERE id = ?1");
  if (!st || !st->bind_text(1, *draft_id)) return std::nullopt;
  auto step = st->step();
  if (!step || *step != storage::StepResult::kRow || st->column_is_null(0)) return std::nullopt;
  return st->column_text(0);
}

bool same_project_and_company(const company::Project* project, const ProjectManifestIds& manifest) {
  return project && project->id == manifest.project_id &&
         project->company_id == manifest.company_id;
}

std::optional<company::Company> find_company_record(const std::optional<std::string>& id,
                                                    std::span<const company::Company> companies) {
  if (!id) return std::nullopt;
  for (const company::Company& c : companies) {
    if (c.id == *id) return c;
  }
  return std::nullopt;
}

bool catalog_digest_changed(const bj::value* current_metadata, const bj::value& reviewed_metadata) {
  if (!current_metadata) return true;
  return catalog_digest(current_metadata) != catalog_digest(&reviewed_metadata);
}

}  // namespace nuvra::domain::shared_helpers
