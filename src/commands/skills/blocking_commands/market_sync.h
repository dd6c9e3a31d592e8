// The skills market refresh: the cached template list while it is fresh, else the OpenClaw
// skills (maker index, static index or a walk of the repository) and the ClawHub skills merged
// with the built-in catalogue, stored in the cache store under a fill lease that lets one
// process of the data directory fetch while the others answer from their cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "commands/skills/skill_templates.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "utils/error.h"
#include "utils/http_client/http_client.h"
#include "utils/record.h"

namespace nuvra::commands::skills::blocking_commands {

struct SkillTemplateSyncSourceReport {
  std::string source;
  bool success = false;
  std::string message;
  std::uint32_t count = 0;
  friend bool operator==(const SkillTemplateSyncSourceReport&,
                         const SkillTemplateSyncSourceReport&) = default;
};
NUVRA_RECORD(SkillTemplateSyncSourceReport, "SkillTemplateSyncSourceReport",
             field("source", &T::source), field("success", &T::success),
             field("message", &T::message), field("count", &T::count))

struct SkillTemplateSyncReport {
  std::string ran_at;
  bool force = false;
  bool used_cache = false;
  std::uint32_t total_templates = 0;
  std::vector<SkillTemplateSyncSourceReport> source_reports;
  friend bool operator==(const SkillTemplateSyncReport&, const SkillTemplateSyncReport&) = default;
};
NUVRA_RECORD(SkillTemplateSyncReport, "SkillTemplateSyncReport", field("ranAt", &T::ran_at),
             field("force", &T::force), field("usedCache", &T::used_cache),
             field("totalTemplates", &T::total_templates),
             field("sourceReports", &T::source_reports))

// Where the market's sources live (the hosts are https origins without a trailing "/").
struct MarketEndpoints {
  std::string maker_host = "https://download.nuvra.ai";
  std::string raw_host = "https://raw.githubusercontent.com";
  std::string api_host = "https://api.github.com";
  std::string clawhub_host = "https://clawhub.ai";
};

// The market hosts, each overridable by its NUVRA_ENDPOINT_* variable (tests point them at
// loopback fakes): SKILLS_MAKER, GITHUB_RAW, GITHUB_API, CLAWHUB.
MarketEndpoints market_endpoints();
// A GitHub contents answer's "content": line feeds dropped, standard Base64, UTF-8 text; none
// for any other answer.
std::optional<std::string> github_contents_text(const utils::http_client::HttpReply& reply);
// The origin without its scheme, the label of the ClawHub source.
std::string market_host_name(std::string_view origin);

struct GithubRepo {
  std::string owner, repo, web_url;
};
std::optional<GithubRepo> parse_github_repo_url(std::string_view url);
std::optional<std::string> github_archive_url(std::string_view repo_url, std::string_view ref);
// Every object of a ClawHub answer, in the order its templates are built.
void collect_json_objects(const boost::json::value& value,
                          std::vector<const boost::json::object*>& out);
// One ClawHub item as a template; nothing without a slug or a repository.
std::optional<SkillTemplate> clawhub_template(const boost::json::object& item,
                                              std::string_view today);
std::vector<SkillTemplate> fetch_clawhub_templates(
    const domain::connectors::oauth::OAuthHttpClient& client, const MarketEndpoints& endpoints);
Result<std::vector<SkillTemplate>> walk_openclaw_skills_repository(
    const domain::connectors::oauth::OAuthHttpClient& client, const MarketEndpoints& endpoints);

// fetchedAt less than 12 h ago (a future time counts as fresh).
bool market_cache_is_fresh(const SkillTemplateCache& cache);
Status write_skills_market_cache(const std::vector<SkillTemplate>& templates);
// "market-sync-report.json" in the skills folder; nothing when missing or unreadable.
std::optional<SkillTemplateSyncReport> read_market_sync_report();

Result<std::pair<std::vector<SkillTemplate>, SkillTemplateSyncReport>> sync_skills_market_index(
    bool force, const MarketEndpoints& endpoints = market_endpoints());

}  // namespace nuvra::commands::skills::blocking_commands
