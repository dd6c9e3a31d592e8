// The template market's commands over the catalogue, the market sync and the template install.
#include "commands/skills/blocking_commands/template_commands.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/skills/blocking_commands/template_install.h"
#include "commands/skills/skill_events.h"
#include "commands/skills/skill_governance.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "commands/skills/sync_status.h"
#include "invoke/handler_frame.h"
#include "storage/read_only_guard.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::blocking_commands {

namespace bj = boost::json;
namespace http = utils::http_client;

namespace {

// Serves the template market to the front end: it looks templates up, hands installs to
// resolve_skill_template, fetches a template's document and probes the market sources. Installs
// pass the read-only guard before anything is looked up or written. A single install reports
// failure as an event as well as an error, while the curated run gathers failures into its summary
// text. The registration at the end binds these functions to command names and converts missing
// optional arguments.
constexpr std::string_view kOnlyGithub = "当前仅支持 GitHub 模板的应用内文档预览";

// Loads the whole template list on each call and moves the match out of it, so the result stays
// valid after the list is gone. The id must match exactly: it is not normalised here, unlike in
// the curated run.
std::optional<SkillTemplate> find_template(std::string_view id) {
  std::vector<SkillTemplate> templates = load_skill_templates();
  auto it = std::find_if(templates.begin(), templates.end(),
                         [&](const SkillTemplate& t) { return t.id == id; });
  if (it == templates.end()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

Result<SkillEntry> install_skill_from_template(invoke::AppHandle* app, std::string_view template_id,
                                               const std::optional<std::string>& skill_id) {
  NUVRA_TRY(storage::guard_read_only_write("skills.install_from_template"));
  std::optional<SkillTemplate> found = find_template(template_id);
  // An unknown id sends no "failed" event, since there is no template whose id and name the event
  // could carry.
  if (!found) return fail("模板不存在");
  auto installed = resolve_skill_template(app, *found, skill_id);
  if (!installed) {
    emit_template_install_progress(app, found->id, found->name, "failed", "error",
                                   "模板安装失败：" + installed.error().text());
    return installed;
  }
  // Reached only after a successful install, with the id the skill was stored under, which may
  // differ from the template id when the caller asked for another one.
  publish_user_installed_skill(installed->id, "template");
  return installed;
}

// Compares ids in normalised form on all three sides: catalogue, curated list and installed
// skills. Failures do not make the result an error; they only change the sentence. With three
// curated ids, of which one is installed, one is not in the catalogue and one installs now, the
// answer reports 1 added, 1 existing and 1 failed.
Result<std::string> ensure_curated_skills(const std::vector<SkillTemplate>& catalogue,
                                          const std::vector<std::string>& curated_ids,
                                          const std::vector<SkillEntry>& installed,
                                          const CuratedSkillInstaller& install) {
  // A later template with the same normalised id replaces the earlier one.
  std::map<std::string, const SkillTemplate*> by_id;
  // The map holds pointers into the catalogue, which must therefore stay unchanged while the loop
  // below runs.
  for (const SkillTemplate& t : catalogue) by_id[normalize_skill_id(t.id)] = &t;
  std::set<std::string> present;
  for (const SkillEntry& entry : installed) present.insert(normalize_skill_id(entry.id));
  std::uint32_t added = 0;
  std::uint32_t existing = 0;
  std::vector<std::string> failures;
  for (const std::string& curated : curated_ids) {
    const std::string key = normalize_skill_id(curated);
    // An id that normalises to nothing is skipped and appears in none of the three counts.
    if (key.empty()) continue;
    // Checked before the catalogue, so an installed skill counts as existing even when its
    // template is no longer offered.
    if (present.contains(key)) {
      ++existing;
      continue;
    }
    auto found = by_id.find(key);
    if (found == by_id.end()) {
      failures.push_back(curated + ": 模板不存在");
      continue;
    }
    const SkillTemplate copy = *found->second;
    // The installer gets the normalised key as the requested id, while failure texts quote the
    // curated id as it was written.
    auto done = install(copy, key);
    if (!done) {
      failures.push_back(curated + ": " + done.error().text());
      continue;
    }
    ++added;
    // The id actually stored is recorded, so a later duplicate in the curated list counts as
    // existing and is not installed twice.
    present.insert(normalize_skill_id(done->id));
  }
  if (failures.empty()) return fmt::format("内置技能已就绪：新增 {} 个，已存在 {} 个", added, existing);
  return fmt::format("内置技能部分就绪：新增 {} 个，已存在 {} 个，失败 {} 项（{}）", added, existing,
                     failures.size(), fmt::join(failures, "；"));
}

Result<std::string> ensure_curated_builtin_skills(invoke::AppHandle* app) {
  NUVRA_TRY(storage::guard_read_only_write("skills.ensure_curated_builtin_skills"));
  // The installed skills are read once, before the run; the loop keeps its own set up to date from
  // there.
  NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
  // No user-installed revision for these: they are the program's own set.
  return ensure_curated_skills(
      builtin_skill_templates(), curated_template_ids(), registry.skills,
      [app](const SkillTemplate& t, const std::string& id) {
        return resolve_skill_template(app, t, id);
      });
}

// Works out where a template's document may lie without any network access. The subfolder loses
// its outer slashes: "/skills/demo/" gives "skills/demo/SKILL.md" and then
// "skills/demo/README.md". Without a subfolder both names are looked for at the top of the
// repository. A template without a git ref is read from "main".
Result<SkillDocumentCandidates> skill_document_candidates(const SkillTemplate& t) {
  std::optional<GithubRepo> repo = parse_github_repo_url(t.repo_url);
  if (!repo) return fail(std::string(kOnlyGithub));
  SkillDocumentCandidates out{repo->web_url, t.git_ref.value_or("main"), {}};
  if (t.repo_subdir) {
    std::string_view subdir = *t.repo_subdir;
    while (subdir.starts_with('/')) subdir.remove_prefix(1);
    while (subdir.ends_with('/')) subdir.remove_suffix(1);
    out.paths = {std::string(subdir) + "/SKILL.md", std::string(subdir) + "/README.md"};
  } else {
    out.paths = {"SKILL.md", "README.md"};
  }
  return out;
}

// Asks the GitHub contents API for each candidate in turn and returns the first that yields text,
// so SKILL.md wins over README.md. A candidate that yields none, for whatever reason, just leads
// to the next, and the final error does not tell the reasons apart.
Result<SkillTemplateMarkdown> get_skill_template_markdown(std::string_view template_id,
                                                          const MarketEndpoints& endpoints) {
  std::optional<SkillTemplate> found = find_template(template_id);
  if (!found) return fail("模板不存在");
  // Parsed here as well because the request needs owner and repository name, which the candidates
  // do not carry.
  std::optional<GithubRepo> repo = parse_github_repo_url(found->repo_url);
  if (!repo) return fail(std::string(kOnlyGithub));
  NUVRA_TRY_LET(SkillDocumentCandidates candidates, skill_document_candidates(*found));
  for (const std::string& path : candidates.paths) {
    http::HttpRequest request =
        market_http_request(fmt::format("{}/repos/{}/{}/contents/{}?ref={}", endpoints.api_host,
                                        repo->owner, repo->repo, path, candidates.ref));
    request.headers = {{"User-Agent", "Nuvra/1.1"}, {"Accept", "application/vnd.github+json"}};
    if (std::optional<std::string> text = github_contents_text(http::fetch(request))) {
      // The source link points at the page for reading, built from the web address, ref and path,
      // not at the API address that was fetched.
      return SkillTemplateMarkdown{
          found->id, found->name, std::move(*text),
          fmt::format("{}/blob/{}/{}", candidates.web_url, candidates.ref, path)};
    }
  }
  return fail("未找到 SKILL.md/README.md，请稍后重试或点击查看仓库");
}

SkillMarketProbe probe_skill_market_source(const domain::connectors::oauth::OAuthHttpClient& client,
                                           std::string_view source, std::string_view url,
                                           std::string_view accept) {
  SkillMarketProbe out;
  out.source = std::string(source);
  out.url = std::string(url);
  // The client supplies the request's base settings; the lines below replace its user agent, time
  // limits and headers for the probe.
  http::HttpRequest request = client.request("GET", out.url);
  request.user_agent = "Nuvra/1.1";
  request.connect_timeout = std::chrono::seconds(10);
  request.timeout = std::chrono::seconds(20);
  request.headers = {{"Accept", std::string(accept)}};
  const auto started = std::chrono::steady_clock::now();
  // Only the head counts: the body is never read.
  http::HttpExchange exchange(std::move(request));
  auto head = exchange.start();
  // Taken before the result is looked at, so a failed attempt also reports how long it took.
  out.latency_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count());
  // Without a response head the status code stays unset, which tells a transport failure from an
  // HTTP refusal. A 404 gives success false, status code 404 and an "HTTP" message.
  if (!head) {
    out.message =
        fmt::format("请求失败: {}。可在「设置 -> 安装与网络」配置代理后重试", head.error().message);
    return out;
  }
  out.status_code = static_cast<std::uint16_t>(exchange.status());
  out.success = exchange.status() >= 200 && exchange.status() <= 299;
  out.message =
      out.success ? "连接成功" : fmt::format("HTTP {}", http::http_status_text(exchange.status()));
  return out;
}

// The two probes share one client but are independent: a failure of the first is kept as its item
// and the second still runs.
Result<SkillMarketConnectivityReport> test_skill_market_connectivity(const MarketEndpoints& e) {
  NUVRA_TRY_LET(domain::connectors::oauth::OAuthHttpClient client,
                domain::connectors::oauth::OAuthHttpClient::build(
                    domain::connectors::oauth::kMarketClientTexts));
  SkillMarketConnectivityReport out;
  out.items.push_back(probe_skill_market_source(
      client, "openclaw/skills", e.api_host + "/repos/openclaw/skills/contents/skills?ref=main",
      "application/vnd.github+json"));
  out.items.push_back(probe_skill_market_source(client, market_host_name(e.clawhub_host),
                                                e.clawhub_host + "/api/skills?sort=downloads",
                                                "application/json"));
  // The time both probes had finished.
  out.ran_at = now_rfc3339();
  return out;
}

Status register_skill_template_commands(invoke::CommandTable& table) {
  using invoke::json_arg;
  using OptionalText = std::optional<std::string>;
  // Each command passes through this helper, and a registration that fails ends the function at
  // once, leaving the later commands unregistered.
  const auto add = [&](const char* name, auto body, auto... specs) {
    return invoke::add_blocking_command(table, name, name, std::move(body), std::move(specs)...);
  };
  NUVRA_TRY(add(
      "install_skill_from_template",
      [](invoke::AppHandle& app, const std::string& id, const OptionalText& skill_id) {
        return install_skill_from_template(&app, id, skill_id);
      },
      invoke::app_arg(), json_arg<std::string>("templateId"), json_arg<OptionalText>("skillId")));
  NUVRA_TRY(add(
      "ensure_curated_builtin_skills",
      [](invoke::AppHandle& app) { return ensure_curated_builtin_skills(&app); },
      invoke::app_arg()));
  NUVRA_TRY(add("get_skill_templates", [] { return load_skill_templates(); }));
  // Both sync commands run the same market sync and differ in the half of the pair they return:
  // the templates here, the report below. A missing "force" counts as false.
  NUVRA_TRY(add(
      "sync_skill_templates",
      [](const std::optional<bool>& force) -> Result<std::vector<SkillTemplate>> {
        NUVRA_TRY(storage::guard_read_only_write("skills.sync_templates"));
        NUVRA_TRY_LET(auto synced, sync_skills_market_index(force.value_or(false)));
        return std::move(synced.first);
      },
      json_arg<std::optional<bool>>("force")));
  NUVRA_TRY(add(
      "sync_skill_templates_report",
      [](const std::optional<bool>& force) -> Result<SkillTemplateSyncReport> {
        NUVRA_TRY_LET(auto synced, sync_skills_market_index(force.value_or(false)));
        return std::move(synced.second);
      },
      json_arg<std::optional<bool>>("force")));
  NUVRA_TRY(add("get_skill_templates_sync_report", [] { return read_market_sync_report(); }));
  NUVRA_TRY(add(
      "get_skill_template_markdown",
      [](const std::string& id) { return get_skill_template_markdown(id); },
      json_arg<std::string>("templateId")));
  NUVRA_TRY(add("get_skills_sync_status", [] { return read_skills_sync_status(); }));
  NUVRA_TRY(add("test_skill_market_connectivity", [] { return test_skill_market_connectivity(); }));
  return ok();
}

}  // namespace nuvra::commands::skills::blocking_commands
