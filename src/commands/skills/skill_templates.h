// The skill templates of the market: the template record, the catalogue that ships with the
// program (constant, office and overrides templates), the one merge every template list goes
// through, the current list (the cached market list corrected by the shipped templates, else
// the catalogue) and the ids of the templates the program treats as curated built-in skills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/record.h"

namespace nuvra::commands::skills {

struct SkillTemplate {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::string> version;
  std::string category;
  std::vector<std::string> tags;
  std::string repo_url;
  std::optional<std::string> builtin_relative_path;
  std::optional<std::string> archive_url;
  std::vector<std::string> mirror_archive_urls;
  std::optional<std::string> checksum_sha256;
  std::optional<std::string> repo_subdir;
  std::optional<std::string> git_ref;
  std::optional<std::string> skillhub_slug;
  bool recommended = false;
  std::uint32_t install_count = 0;
  std::uint32_t heat_score = 0;
  std::string updated_at;
  friend bool operator==(const SkillTemplate&, const SkillTemplate&) = default;
};
NUVRA_RECORD(SkillTemplate, "SkillTemplate", field("id", &T::id), field("name", &T::name),
             field("description", &T::description), field("version", &T::version),
             field("category", &T::category), field("tags", &T::tags),
             field("repoUrl", &T::repo_url),
             field("builtinRelativePath", &T::builtin_relative_path),
             field("archiveUrl", &T::archive_url),
             field("mirrorArchiveUrls", &T::mirror_archive_urls).defaulted(),
             field("checksumSha256", &T::checksum_sha256), field("repoSubdir", &T::repo_subdir),
             field("gitRef", &T::git_ref), field("skillhubSlug", &T::skillhub_slug),
             field("recommended", &T::recommended), field("installCount", &T::install_count),
             field("heatScore", &T::heat_score), field("updatedAt", &T::updated_at));

struct BuiltinSkillTemplateOverrides {
  std::vector<SkillTemplate> templates;
  std::vector<std::string> curated_template_ids;
  friend bool operator==(const BuiltinSkillTemplateOverrides&,
                         const BuiltinSkillTemplateOverrides&) = default;
};
NUVRA_RECORD(BuiltinSkillTemplateOverrides, "BuiltinSkillTemplateOverrides",
             field("templates", &T::templates).defaulted(),
             field("curatedTemplateIds", &T::curated_template_ids).defaulted());

struct SkillTemplateCache {
  std::string fetched_at;
  std::vector<SkillTemplate> templates;
  friend bool operator==(const SkillTemplateCache&, const SkillTemplateCache&) = default;
};
NUVRA_RECORD(SkillTemplateCache, "SkillTemplateCache", field("fetchedAt", &T::fetched_at),
             field("templates", &T::templates));

// The maker's site, the repoUrl of every template whose files ship with the program.
inline constexpr std::string_view kMakerSiteUrl = "https://www.nuvra.ai";
// The clone address of the OpenClaw skills repository.
inline constexpr std::string_view kOpenClawSkillsRepoUrl = "https://github.com/openclaw/skills.git";
inline constexpr std::string_view kMarketOverridesName = "resources/skills/market-overrides.json";
inline constexpr std::string_view kSkillsMarketNamespace = "catalogs.skills_market";
inline constexpr std::string_view kSkillsMarketCacheKey = "skills-market-v1";

// The overrides document as compiled into the program.
std::string_view market_overrides_text();
// Parsed on first use and shared; a document that does not parse is logged once and stands
// as two empty lists for the rest of the process.
const BuiltinSkillTemplateOverrides& market_overrides();
// The parse on its own (what market_overrides keeps), logging a failure.
BuiltinSkillTemplateOverrides parse_market_overrides(std::string_view text);

// The six office templates, in table order. Also named builtin_office_skill_templates.
std::vector<SkillTemplate> office_skill_templates();
// The 23 constant, the 6 office and the overrides templates, merged (50 with the shipped data).
std::vector<SkillTemplate> builtin_skill_templates();
// The same from a given overrides document (for a document that failed to parse).
std::vector<SkillTemplate> builtin_skill_templates(const BuiltinSkillTemplateOverrides& overrides);

// "builtin#<path>", "skillhub#<slug>", "repo#<url>#<subdir>" or "id#<id>", texts trimmed.
std::string template_merge_key(const SkillTemplate& t);
// De-duplicated by merge key (later templates merged into the first), ordered by heat,
// installs, updatedAt (all descending) and name.
std::vector<SkillTemplate> merge_skill_templates(std::vector<SkillTemplate> templates);

// The cached market list with the office templates merged in, or none.
std::optional<SkillTemplateCache> read_cached_skill_templates();
void merge_office_templates_into_cache(std::vector<SkillTemplate>& templates);
// A cached OpenClaw template whose folder has fewer than three segments: written by an older
// version that addressed folders one level too high.
bool is_stale_template_cache(const SkillTemplateCache& cache);
// Never fails: without a usable cache, the built-in catalogue.
std::vector<SkillTemplate> load_skill_templates();

// The slugs of the constant curated ids, the overrides' curated ids and the shipped templates
// (maker site with a built-in folder), without repeats (43 with the shipped data).
std::vector<std::string> curated_template_ids();

}  // namespace nuvra::commands::skills
