// The skill template market's commands: the install from a template with its progress events,
// the current list, the two synchronisations and the last report, a template's document from
// GitHub, the probes of the market sources and the installed skills' sync status.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/skills/blocking_commands/market_sync.h"
#include "commands/skills/skill_records.h"
#include "commands/skills/skill_templates.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "invoke/command_table.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {
class AppHandle;
}

namespace nuvra::commands::skills::blocking_commands {

// A failure also sends stage "failed" with "模板安装失败：" and the error.
Result<SkillEntry> install_skill_from_template(invoke::AppHandle* app, std::string_view template_id,
                                               const std::optional<std::string>& skill_id);

// Installs each curated template of the built-in catalogue that is not installed yet, one
// after the other, and sums the run up in one sentence; a failed install is reported there
// and the others go on. `install` stands in for the template install in tests.
using CuratedSkillInstaller = std::function<Result<SkillEntry>(
    const SkillTemplate& template_record, const std::string& requested_id)>;
Result<std::string> ensure_curated_skills(const std::vector<SkillTemplate>& catalogue,
                                          const std::vector<std::string>& curated_ids,
                                          const std::vector<SkillEntry>& installed,
                                          const CuratedSkillInstaller& install);
// The command: the guard, the installed skills, then the run over the built-in catalogue.
Result<std::string> ensure_curated_builtin_skills(invoke::AppHandle* app);

struct SkillTemplateMarkdown {
  std::string template_id;
  std::string title;
  std::string markdown;
  std::string source_url;
};
NUVRA_RECORD(SkillTemplateMarkdown, "SkillTemplateMarkdown", field("templateId", &T::template_id),
             field("title", &T::title), field("markdown", &T::markdown),
             field("sourceUrl", &T::source_url))

struct SkillDocumentCandidates {
  std::string web_url;
  std::string ref;
  std::vector<std::string> paths;
};
// "当前仅支持 GitHub 模板的应用内文档预览" for a template not on GitHub.
Result<SkillDocumentCandidates> skill_document_candidates(const SkillTemplate& template_record);
Result<SkillTemplateMarkdown> get_skill_template_markdown(
    std::string_view template_id, const MarketEndpoints& endpoints = market_endpoints());

struct SkillMarketProbe {
  std::string source;
  std::string url;
  bool success = false;
  std::optional<std::uint16_t> status_code;
  std::uint64_t latency_ms = 0;
  std::string message;
};
NUVRA_RECORD(SkillMarketProbe, "SkillMarketProbe", field("source", &T::source),
             field("url", &T::url), field("success", &T::success),
             field("statusCode", &T::status_code), field("latencyMs", &T::latency_ms),
             field("message", &T::message))

struct SkillMarketConnectivityReport {
  std::string ran_at;
  std::vector<SkillMarketProbe> items;
};
NUVRA_RECORD(SkillMarketConnectivityReport, "SkillMarketConnectivityReport",
             field("ranAt", &T::ran_at), field("items", &T::items))

// Never fails: a transport error is a result line with the proxy hint. Only the response head
// is waited for; the body is never read.
SkillMarketProbe probe_skill_market_source(const domain::connectors::oauth::OAuthHttpClient& client,
                                           std::string_view source, std::string_view url,
                                           std::string_view accept);
// The two sources one after the other through the market client of the install proxy
// settings; a proxy that does not parse refuses before anything is sent.
Result<SkillMarketConnectivityReport> test_skill_market_connectivity(
    const MarketEndpoints& endpoints = market_endpoints());

Status register_skill_template_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::skills::blocking_commands
