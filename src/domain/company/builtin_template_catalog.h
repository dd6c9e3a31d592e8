// The catalogue of role templates that ship with the program or came in installed template
// packs: every pack's locale sources indexed, each template built once from its best-fitting
// locale with the next as fallback, then filtered by the interface's query.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::domain::company {

struct OpcTemplateListQuery {
  std::optional<std::string> search;
  std::optional<std::string> category;
  std::optional<std::string> source_kind;
  std::optional<std::uint32_t> limit;
};
NUVRA_RECORD(OpcTemplateListQuery, "OpcTemplateListQuery", field("search", &T::search),
             field("category", &T::category), field("sourceKind", &T::source_kind),
             field("limit", &T::limit))

struct OpcTemplateSummary {
  std::string id;
  std::string slug;
  std::string title;
  std::string summary;
  std::optional<std::string> category;
  std::string source_kind;
  std::string source_ref;
  std::optional<std::string> source_version;
  std::string status;
  std::string updated_at;
  std::vector<std::string> quality_warnings;
  std::uint32_t warning_count = 0;
  friend bool operator==(const OpcTemplateSummary&, const OpcTemplateSummary&) = default;
};
NUVRA_RECORD(OpcTemplateSummary, "OpcTemplateSummary", field("id", &T::id),
             field("slug", &T::slug), field("title", &T::title), field("summary", &T::summary),
             field("category", &T::category), field("sourceKind", &T::source_kind),
             field("sourceRef", &T::source_ref), field("sourceVersion", &T::source_version),
             field("status", &T::status), field("updatedAt", &T::updated_at),
             field("qualityWarnings", &T::quality_warnings),
             field("warningCount", &T::warning_count))

// One locale of one template pack. Packs from the program's resources carry a label that
// begins with "bundled-".
struct TemplateSource {
  std::string pack_id;
  std::string locale;
  std::string default_locale;
  std::string label;
  std::filesystem::path root;
  friend bool operator==(const TemplateSource&, const TemplateSource&) = default;
};

// Template id ("team/lead", "team/lead.markdown") to its file.
using TemplateSourceIndex = std::map<std::string, std::filesystem::path>;

// What the listing asks of the company template service: the installed and built-in pack
// sources, each template's record built from its best locale with the next as fallback, and the
// company rules of locale order and file collection. Tests put their own in its place with
// platform::ScopedOverride.
class TemplateCatalogServices {
 public:
  virtual ~TemplateCatalogServices() = default;
  virtual Result<std::vector<TemplateSource>> list_template_sources() const;
  virtual Result<boost::json::object> build_template_record(std::string_view pack_id,
                                                            std::string_view template_id,
                                                            const TemplateSource& primary,
                                                            const TemplateSource* fallback) const;
  // Best first for the preferred locale (the caller has already fallen back to LC_ALL, LANG).
  virtual std::vector<TemplateSource> order_template_sources(std::vector<TemplateSource> sources,
                                                             std::string_view preferred) const;
  virtual Result<std::vector<std::filesystem::path>> collect_template_markdown_files(
      const std::filesystem::path& root) const;
  // Why a file of an agency-agents checkout is no template; none for a template.
  virtual std::optional<std::string> classify_agency_document(
      std::string_view pack_kind, const std::filesystem::path& path) const;
  virtual Status parse_template_document(std::string_view text,
                                         const std::filesystem::path& path) const;
  virtual bool is_ignorable_template_error(std::string_view pack_kind,
                                           std::string_view error) const;
};
const TemplateCatalogServices& template_catalog_services();

// The locale the listing prefers: the argument when not blank, else LC_ALL, else LANG.
std::string preferred_template_locale(const std::optional<std::string>& locale);

Result<TemplateSourceIndex> index_template_source(const TemplateCatalogServices& services,
                                                  const std::filesystem::path& root);
Result<std::vector<OpcTemplateSummary>> list_builtin_template_catalog(
    const TemplateCatalogServices& services, const std::optional<OpcTemplateListQuery>& query,
    const std::optional<std::string>& locale);
// Warnings computed afresh from the record's front matter and sections.
OpcTemplateSummary apply_template_quality_warnings(OpcTemplateSummary summary,
                                                   const boost::json::object& record);

}  // namespace nuvra::domain::company
