// Remote sources never fail the refresh: each one's outcome becomes a line of the report, and a
// refresh that got nothing answers from the cache or the built-in catalogue without touching
// the cache, so a bad network never replaces a good list.
#include "commands/skills/blocking_commands/market_sync.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "commands/skills/blocking_commands/template_install.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "domain/connectors/oauth/oauth_http.h"
#include "storage/atomic_file.h"
#include "storage/cache_store.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::blocking_commands {
namespace {

namespace bj = boost::json;
namespace http = utils::http_client;
namespace oauth = domain::connectors::oauth;

constexpr std::string_view kLogTarget = "nuvra::commands::skills";
constexpr std::string_view kGithubWebHost = "github.com";
// Archive links are always built on this host; it is not among the endpoints that the environment
// can redirect.
constexpr std::string_view kGithubArchiveHost = "https://codeload.github.com";
// Twelve hours. The comparison is strict, so a cache of exactly this age is already stale.
constexpr std::int64_t kFreshSeconds = 43200;
// Five minutes, the length of the lease a process asks for before it refreshes the market.
constexpr std::int64_t kLeaseSeconds = 300;

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

// The first ten characters of an RFC 3339 time are the date, as in "2030-01-31".
std::string today() { return format_rfc3339(now()).substr(0, 10); }

// The reason for a missing scope is lost here, so the sync asks local_cache_scope() again when it
// needs the error text.
std::optional<storage::CacheKey> market_key() {
  auto scope = storage::local_cache_scope();
  if (!scope) return std::nullopt;
  return storage::CacheKey{std::string(kSkillsMarketNamespace), std::string(kSkillsMarketCacheKey),
                           *scope};
}

// The order of the keys is their priority. A member that is absent, blank or not a string is
// passed over for the next: {"name": "  ", "title": " Deck "} asked for name, then title, gives
// "Deck".
std::optional<std::string> text_of(const bj::object& o,
                                   std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* v = o.if_contains(key);
    if (v != nullptr && v->is_string() && !is_blank(v->as_string())) {
      return std::string(trim(v->as_string()));
    }
  }
  return std::nullopt;
}

// The first key holding a whole number of zero or more wins; negative, fractional and text values
// are passed over.
std::optional<std::uint64_t> count_of(const bj::object& o,
                                      std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const bj::value* v = o.if_contains(key);
    if (v == nullptr) continue;
    if (v->is_uint64()) return v->as_uint64();
    // Boost.JSON parses a whole number as int64 when it fits and uses uint64 only beyond that, so
    // ordinary counts arrive through this branch.
    if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  }
  return std::nullopt;
}

// A GET through the sync's one client: its proxies, 10 s to connect and 20 s for the whole
// request, and no user agent of its own.
http::HttpRequest market_get(const oauth::OAuthHttpClient& client, std::string url) {
  http::HttpRequest r = client.request("GET", std::move(url));
  r.user_agent.clear();
  r.connect_timeout = std::chrono::seconds(10);
  r.timeout = std::chrono::seconds(20);
  return r;
}

http::HttpRequest github_request(const oauth::OAuthHttpClient& client, std::string url) {
  http::HttpRequest r = market_get(client, std::move(url));
  // The assignment replaces the whole header list. The agent is given as a header because
  // market_get() has cleared the request's own field.
  r.headers = {{"User-Agent", "Nuvra/1.1"}, {"Accept", "application/vnd.github+json"}};
  return r;
}

struct ContentItem {
  std::string name, path, type;
};

// Accepts a list completely or not at all: one element that is no object, or that lacks a text
// name, path or type, refuses the whole reply. GitHub describes a single file as an object rather
// than an array, which is refused too.
std::optional<std::vector<ContentItem>> content_items(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<ContentItem> items;
  for (const bj::value& v : parsed->as_array()) {
    if (!v.is_object()) return std::nullopt;
    const bj::object& o = v.as_object();
    ContentItem item;
    // The three targets are all strings, so one loop fills them through member pointers and
    // applies the same check to each.
    for (auto [key, to] : {std::pair{"name", &ContentItem::name},
                           {"path", &ContentItem::path},
                           {"type", &ContentItem::type}}) {
      const bj::value* m = o.if_contains(key);
      if (m == nullptr || !m->is_string()) return std::nullopt;
      item.*to = std::string(m->as_string());
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<SkillMdHeader> fetch_openclaw_skill_header(const oauth::OAuthHttpClient& client,
                                                         const MarketEndpoints& e,
                                                         const std::string& folder) {
  // The folder is a path from the repository root, such as skills/acme/web, and is put into the
  // URL unchanged.
  const std::optional<std::string> text = github_contents_text(http::fetch(github_request(
      client, e.api_host + "/repos/openclaw/skills/contents/" + folder + "/SKILL.md?ref=main")));
  if (!text) return std::nullopt;
  return read_skill_md_header(*text);
}

// A blank name counts as none. The title is then made from the last path part, so
// "skills/acme/web-tools" uses "web-tools".
std::string template_display_name(std::string_view folder, const std::optional<std::string>& name) {
  if (name && !is_blank(*name)) return std::string(trim(*name));
  const std::size_t slash = folder.rfind('/');
  return title_from_slug(slash == std::string_view::npos ? folder : folder.substr(slash + 1));
}

// Builds a template from one folder of the repository, at the cost of one request for its
// SKILL.md. A folder whose file cannot be read or has no usable header gives nothing, and the walk
// goes on without it.
std::optional<SkillTemplate> walk_template(const oauth::OAuthHttpClient& client,
                                           const MarketEndpoints& e, const std::string& folder,
                                           std::vector<std::string> tags, const std::string& date) {
  auto header = fetch_openclaw_skill_header(client, e, folder);
  if (!header) return std::nullopt;
  // The id comes from the whole path, not only the last part, so that equal folder names under two
  // owners stay apart: "skills/acme/web" becomes "acme/web", then "acme-web", before skill_slug()
  // and the prefix.
  std::string base = folder;
  while (base.starts_with("skills/")) base.erase(0, 7);
  for (char& c : base) {
    if (c == '/') c = '-';
  }
  base = skill_slug(base);
  if (base.empty()) return std::nullopt;
  SkillTemplate t;
  t.id = "openclaw-" + base;
  t.name = template_display_name(folder, header->name);
  // The fallback text contains the display name, so t.name has to be set before this line.
  t.description = header->description ? *header->description : "OpenClaw 官方技能：" + t.name;
  t.version = header->version;
  t.category = "OpenClaw 官方";
  t.tags = std::move(tags);
  t.repo_url = std::string(kOpenClawSkillsRepoUrl);
  t.archive_url = github_archive_url(t.repo_url, "main");
  // The date is the day of the walk, since a contents item as read here carries none.
  t.updated_at = date;
  t.repo_subdir = folder;
  t.git_ref = "main";
  return t;
}

// The two failures lead to the same fallback; the distinction only lets the sync log a warning
// when a source did answer but could not be read.
enum class IndexFailure { kNoAnswer, kParse };
std::expected<std::vector<SkillTemplate>, IndexFailure> fetch_skills_index(
    const oauth::OAuthHttpClient& client, std::string url) {
  const http::HttpReply reply = http::fetch(market_get(client, std::move(url)));
  if (reply.status < 200 || reply.status > 299 || (reply.failure && reply.status == 0)) {
    return std::unexpected(IndexFailure::kNoAnswer);
  }
  // The status was a success but the transfer still failed, for instance with the body cut short,
  // so this counts as unreadable rather than as no answer.
  if (reply.failure) return std::unexpected(IndexFailure::kParse);
  auto list = from_json_text<std::vector<SkillTemplate>>(reply.body);
  if (!list) return std::unexpected(IndexFailure::kParse);
  return std::move(*list);
}

SkillTemplateSyncReport report(bool force, bool used_cache, std::size_t total,
                               std::vector<SkillTemplateSyncSourceReport> lines) {
  return SkillTemplateSyncReport{now_rfc3339(), force, used_cache,
                                 static_cast<std::uint32_t>(total), std::move(lines)};
}

// Errors are dropped on purpose of the signature: nothing is returned, so a report that cannot be
// saved does not spoil the refresh it describes.
void write_market_sync_report(const SkillTemplateSyncReport& r) {
  auto dir = ensure_skills_dir();
  if (!dir) return;
  (void)storage::write_file_atomic(*dir / "market-sync-report.json",
                                   to_json_text(r, json::Style::kPretty));
}

std::uint32_t size32(std::size_t n) { return static_cast<std::uint32_t>(n); }

}  // namespace

// Decodes the reply of GitHub's contents API for one file, whose text comes as base64 in
// "content". Any step that fails gives nothing, so callers treat a missing file and a damaged one
// alike.
std::optional<std::string> github_contents_text(const http::HttpReply& reply) {
  if (reply.failure || reply.status < 200 || reply.status > 299) return std::nullopt;
  auto parsed = json::parse(reply.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::value* content = parsed->as_object().if_contains("content");
  if (content == nullptr || !content->is_string()) return std::nullopt;
  std::string packed;
  for (char c : content->as_string()) {
    // GitHub breaks the base64 text into lines, and the newlines have to go before decoding.
    if (c != '\n') packed.push_back(c);
  }
  auto text = base64_decode(packed);
  // Bytes that are not UTF-8 are refused here, so the header reader is only ever given valid text.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// Used to label the source in the report. Text without "://" is returned unchanged, and a port or
// path after the host is kept.
std::string market_host_name(std::string_view origin) {
  const std::size_t at = origin.find("://");
  return std::string(at == std::string_view::npos ? origin : origin.substr(at + 3));
}

// Starts from the defaults of MarketEndpoints and lets an environment variable replace each host
// separately.
MarketEndpoints market_endpoints() {
  MarketEndpoints e;
  const auto take = [](const char* variable, std::string& host) {
    const char* set = std::getenv(variable);
    // A null pointer must be ruled out before the blank test. An unset or blank variable keeps the
    // default.
    if (set == nullptr || is_blank(set)) return;
    std::string_view value = trim(set);
    while (value.ends_with('/')) value.remove_suffix(1);
    // Trailing slashes are gone by now because callers append paths that begin with one.
    host = std::string(value);
  };
  take("NUVRA_ENDPOINT_SKILLS_MAKER", e.maker_host);
  take("NUVRA_ENDPOINT_GITHUB_RAW", e.raw_host);
  take("NUVRA_ENDPOINT_GITHUB_API", e.api_host);
  take("NUVRA_ENDPOINT_CLAWHUB", e.clawhub_host);
  return e;
}

// Finds owner and repository in a GitHub web address and rebuilds the plain form. Anything after
// the repository is ignored, so a path of acme/tools/tree/main gives "acme" and "tools". An
// address with no slash after the owner, or with either part empty, gives nothing.
std::optional<GithubRepo> parse_github_repo_url(std::string_view url) {
  std::string t(trim(url));
  while (!t.empty() && t.back() == '/') t.pop_back();
  while (t.ends_with(".git")) t.erase(t.size() - 4);
  const std::string marker = std::string(kGithubWebHost) + "/";
  // The host is looked for anywhere in the text, so a scheme is not required. The slash in the
  // marker rules out the SSH form, which has a colon there.
  const std::size_t at = t.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = t.substr(at + marker.size());
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string owner(trim(rest.substr(0, slash)));
  const std::string after = rest.substr(slash + 1);
  // With no further slash, find() returns npos and substr() takes the whole remainder.
  std::string repo(trim(after.substr(0, after.find('/'))));
  if (owner.empty() || repo.empty()) return std::nullopt;
  GithubRepo r{owner, repo, "https://" + std::string(kGithubWebHost) + "/" + owner + "/" + repo};
  return r;
}

// For owner "acme", repository "tools" and a blank ref the path is /acme/tools/tar.gz/main. An
// address that is not on GitHub has no archive link.
std::optional<std::string> github_archive_url(std::string_view repo_url, std::string_view ref) {
  auto repo = parse_github_repo_url(repo_url);
  if (!repo) return std::nullopt;
  const std::string r = is_blank(ref) ? std::string("main") : std::string(trim(ref));
  return std::string(kGithubArchiveHost) + "/" + repo->owner + "/" + repo->repo + "/tar.gz/" + r;
}

// Gathers candidate objects from a reply whose wrapping is not fixed. Objects are collected only
// as elements of an array; one met elsewhere is searched but not collected. The pointers lead into
// `value`, which must outlive `out` and stay unchanged.
void collect_json_objects(const bj::value& value, std::vector<const bj::object*>& out) {
  if (value.is_array()) {
    for (const bj::value& element : value.as_array()) {
      if (element.is_object()) {
        // A collected object is not searched further, so objects nested inside a listed skill do
        // not become skills themselves.
        out.push_back(&element.as_object());
      } else {
        collect_json_objects(element, out);
      }
    }
    return;
  }
  if (!value.is_object()) return;
  const bj::object& o = value.as_object();
  // The usual wrapper names are searched first, which puts the entries found under them at the
  // front of the result.
  for (std::string_view key : {"data", "items", "list", "skills", "result"}) {
    if (const bj::value* m = o.if_contains(key)) collect_json_objects(*m, out);
  }
  // Boost.JSON keeps members in the order received. Sorting by key makes the order of the result
  // independent of how the server arranged them.
  std::map<std::string_view, const bj::value*> sorted;
  for (const auto& member : o) sorted[member.key()] = &member.value();
  for (const auto& [key, member] : sorted) {
    if (member->is_array() || member->is_object()) collect_json_objects(*member, out);
  }
}

// Turns a loosely shaped hub item into a template, trying several spellings for each field. Only
// two things are required, a text that yields a slug and a repository address; without either the
// item is dropped, which also filters out collected objects that are no skills.
std::optional<SkillTemplate> clawhub_template(const bj::object& item, std::string_view date) {
  auto slug_text = text_of(item, {"id", "slug", "name", "title"});
  if (!slug_text) return std::nullopt;
  const std::string slug = skill_slug(*slug_text);
  if (slug.empty()) return std::nullopt;
  auto repo = text_of(item, {"repoUrl", "githubUrl", "repository", "repo", "sourceUrl",
                             "source_url", "url", "homepage"});
  if (!repo) return std::nullopt;
  SkillTemplate t;
  t.id = "clawhub-" + slug;
  t.name = text_of(item, {"name", "title", "slug"}).value_or(title_from_slug(slug));
  t.description = text_of(item, {"description", "summary", "desc", "intro", "detail", "readme"})
                      .value_or("来自 ClawHub 的技能模板");
  t.category = text_of(item, {"category", "type", "group"}).value_or("社区技能");
  // An array is taken as it is, even when empty, with elements that are not text left out. The
  // default tag applies only when there is no array.
  if (const bj::value* tags = item.if_contains("tags"); tags && tags->is_array()) {
    for (const bj::value& tag : tags->as_array()) {
      if (tag.is_string()) t.tags.emplace_back(tag.as_string());
    }
  } else {
    t.tags = {"ClawHub"};
  }
  t.repo_url = *repo;
  t.repo_subdir = text_of(item, {"repoSubdir", "path", "subdir"});
  t.git_ref = text_of(item, {"gitRef", "branch", "ref"}).value_or("main");
  t.archive_url = text_of(item, {"archiveUrl", "archive_url", "downloadUrl", "download_url",
                                 "tarballUrl", "zipballUrl"});
  // Needs the repository address and the git ref, so both are filled in above. The link stays
  // absent when the repository is not on GitHub.
  if (!t.archive_url) t.archive_url = github_archive_url(t.repo_url, *t.git_ref);
  for (std::string_view key : {"mirrorArchiveUrls", "mirror_archive_urls"}) {
    const bj::value* mirrors = item.if_contains(key);
    if (mirrors == nullptr) continue;
    if (mirrors->is_array()) {
      for (const bj::value& m : mirrors->as_array()) {
        if (m.is_string() && !is_blank(m.as_string()))
          t.mirror_archive_urls.emplace_back(trim(m.as_string()));
      }
    }
    // The break lies outside the array test, so the first spelling present decides, even if its
    // value is not an array.
    break;
  }
  t.checksum_sha256 = text_of(item, {"checksumSha256", "checksum_sha256", "sha256", "checksum"});
  // The hub's own spelling is preferred, because this is what the install command is given. The
  // normalised slug serves only when the item names none.
  t.skillhub_slug = text_of(item, {"skillhubSlug", "skillhub_slug", "slug"}).value_or(slug);
  const std::uint64_t downloads =
      count_of(item, {"downloads", "downloadCount", "installCount", "installs", "popularity"})
          .value_or(0);
  t.install_count = static_cast<std::uint32_t>(downloads & 0xffffffffu);
  // The logarithm of zero is not finite, so a skill without installs keeps its default score.
  if (t.install_count > 0) {
    // The score grows by 22 for each factor of ten: 100 installs give 44 and 1000 give 66. One
    // install gives 0, raised to 1, and 100000 give 110, cut to 100.
    const double heat = std::round(std::log10(static_cast<double>(t.install_count)) * 22.0);
    t.heat_score = static_cast<std::uint32_t>(std::clamp(heat, 1.0, 100.0));
  }
  t.recommended = t.install_count >= 100;
  t.updated_at = text_of(item, {"updatedAt", "updated_at", "lastUpdated", "updated"})
                     .value_or(std::string(date));
  t.version = text_of(item, {"version", "latestVersion", "latest_version"});
  return t;
}

// Problems are logged and give an empty list, so this source cannot stop the refresh.
std::vector<SkillTemplate> fetch_clawhub_templates(const oauth::OAuthHttpClient& client,
                                                   const MarketEndpoints& e) {
  http::HttpRequest request = market_get(client, e.clawhub_host + "/api/skills?sort=downloads");
  request.headers = {{"User-Agent", "Nuvra/1.1"}, {"Accept", "application/json"}};
  const http::HttpReply reply = http::fetch(request);
  // Status 0 means that no HTTP reply came at all. It has to be tested before the range check,
  // which would otherwise report it as a bad status.
  if (reply.failure && reply.status == 0) {
    NUVRA_LOG_WARN(kLogTarget, "ClawHub 连接失败: {}", reply.failure->message);
    return {};
  }
  if (reply.status < 200 || reply.status > 299) {
    NUVRA_LOG_WARN(kLogTarget, "ClawHub 返回非成功状态: {}", http::http_status_text(reply.status));
    return {};
  }
  // A transfer that broke off after a good status is turned into an error here, so it shares the
  // warning for unreadable JSON.
  auto parsed = reply.failure ? Result<bj::value>(fail("{}", reply.failure->message))
                              : json::parse(reply.body);
  if (!parsed) {
    NUVRA_LOG_WARN(kLogTarget, "ClawHub JSON 解析失败: {}", parsed.error().text());
    return {};
  }
  // These point into the parsed value, which therefore has to live until the loop below is done.
  std::vector<const bj::object*> objects;
  collect_json_objects(*parsed, objects);
  const std::string date = today();
  std::vector<SkillTemplate> out;
  for (const bj::object* o : objects) {
    if (auto t = clawhub_template(*o, date)) out.push_back(std::move(*t));
  }
  return out;
}

// The slow way to list the skills when neither index could be used. It sends one request for the
// owners, one for each owner's folders and one for each SKILL.md, one after another. Only a
// failure of the first request fails the walk; later ones merely leave entries out.
Result<std::vector<SkillTemplate>> walk_openclaw_skills_repository(
    const oauth::OAuthHttpClient& client, const MarketEndpoints& e) {
  const http::HttpReply listing = http::fetch(
      github_request(client, e.api_host + "/repos/openclaw/skills/contents/skills?ref=main"));
  // No reply at all points to the connection, so this text sends the user to the proxy settings,
  // while a bad status below is reported as it is.
  if (listing.failure && listing.status == 0) {
    return fail("请求 OpenClaw Skills 目录失败: {}。可在「设置 -> 安装与网络」配置代理后重试",
                listing.failure->message);
  }
  if (listing.status < 200 || listing.status > 299) {
    return fail("请求 OpenClaw Skills 目录失败: HTTP {}", http::http_status_text(listing.status));
  }
  auto items = content_items(listing.body);
  if (!items) {
    return fail("解析 OpenClaw Skills 目录失败: {} (可能是 API 限流或响应格式变更)",
                "not an array of contents items");
  }
  const std::string date = today();
  std::vector<SkillTemplate> out;
  for (const ContentItem& owner : *items) {
    if (owner.type != "dir") continue;
    std::vector<ContentItem> folders;
    const http::HttpReply inner = http::fetch(github_request(
        client, e.api_host + "/repos/openclaw/skills/contents/" + owner.path + "?ref=main"));
    // A listing that fails or cannot be read leaves `folders` empty, and the owner folder is then
    // tried as a skill itself.
    if (!inner.failure && inner.status >= 200 && inner.status <= 299) {
      if (auto listed = content_items(inner.body)) {
        for (ContentItem& f : *listed) {
          if (f.type == "dir") folders.push_back(std::move(f));
        }
      }
    }
    // An owner without subfolders may hold its SKILL.md directly. It then gets only the two
    // general tags, while nested skills also carry the owner's name.
    if (folders.empty()) {
      if (auto t = walk_template(client, e, owner.path, {"OpenClaw", "Official"}, date)) {
        out.push_back(std::move(*t));
      }
      continue;
    }
    for (const ContentItem& f : folders) {
      if (auto t = walk_template(client, e, f.path, {"OpenClaw", "Official", owner.name}, date)) {
        out.push_back(std::move(*t));
      }
    }
  }
  return out;
}

bool market_cache_is_fresh(const SkillTemplateCache& cache) {
  auto fetched = parse_rfc3339(cache.fetched_at);
  // A time that cannot be parsed counts as stale, so a damaged cache is refreshed rather than
  // trusted.
  if (!fetched) return false;
  return now() - *fetched < std::chrono::seconds(kFreshSeconds);
}

Status write_skills_market_cache(const std::vector<SkillTemplate>& templates) {
  // The list is stamped with the time of this write, which starts the twelve hours that
  // market_cache_is_fresh() measures.
  const std::string bytes = to_json_text(SkillTemplateCache{now_rfc3339(), templates});
  auto store = storage::open_cache_store();
  auto key = market_key();
  // Either failure gives the same general text; the cause is not passed on.
  if (!store || !key) return fail("写入 skills market 缓存失败: {}", "cache store unavailable");
  const std::string tags[] = {"skills-market"};
  if (Status done = storage::cache_commit(**store, *key, bytes, tags, now_seconds()); !done) {
    return fail("写入 skills market 缓存失败: {}", done.error().text());
  }
  return ok();
}

// Reads back what write_market_sync_report() saved. A missing, unreadable or unparsable report all
// count as none.
std::optional<SkillTemplateSyncReport> read_market_sync_report() {
  auto dir = ensure_skills_dir();
  if (!dir) return std::nullopt;
  auto bytes = storage::read_file_if_exists(*dir / "market-sync-report.json");
  if (!bytes || !*bytes) return std::nullopt;
  auto parsed = from_json_text<SkillTemplateSyncReport>(**bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Answers from a fresh cache when it may, otherwise takes a lease, asks the remote sources and
// merges what they give with the built-in templates. An error comes back only from the setup: the
// cache store, its scope, the lease or the HTTP client.
Result<std::pair<std::vector<SkillTemplate>, SkillTemplateSyncReport>> sync_skills_market_index(
    bool force, const MarketEndpoints& e) {
  using Out = std::pair<std::vector<SkillTemplate>, SkillTemplateSyncReport>;
  const std::vector<SkillTemplate> builtin = builtin_skill_templates();
  const std::optional<SkillTemplateCache> cache = read_cached_skill_templates();
  // An empty cached list is treated like no cache, so it is never offered as an answer.
  const bool cache_usable = cache && !cache->templates.empty();
  // A forced refresh skips this shortcut. Recent age alone is not enough, as
  // is_stale_template_cache() can still reject the cached content.
  if (!force && cache_usable && market_cache_is_fresh(*cache) && !is_stale_template_cache(*cache)) {
    SkillTemplateSyncReport r = report(
        force, true, cache->templates.size(),
        {{"cache", true, "使用本地缓存（未超过同步间隔）", size32(cache->templates.size())}});
    write_market_sync_report(r);
    return Out{cache->templates, std::move(r)};
  }
  auto store = storage::open_cache_store();
  if (!store) return std::unexpected(store.error());
  auto key = market_key();
  if (!key) return fail("{}", storage::local_cache_scope().error().text());
  NUVRA_TRY_LET(bool leased,
                storage::acquire_cache_lease(**store, *key, now_seconds(), kLeaseSeconds));
  // Another process holds the lease, so its refresh is not repeated. With no usable cache there
  // would be nothing to show, and this process then fetches without the lease.
  if (!leased && cache_usable) {
    SkillTemplateSyncReport r =
        report(force, true, cache->templates.size(),
               {{"cache-fill-in-progress", true, "另一个 Nuvra 进程正在刷新，暂用本地缓存",
                 size32(cache->templates.size())}});
    // The saved report is left alone here, unlike on the other successful paths.
    return Out{cache->templates, std::move(r)};
  }
  // One client for every request of the refresh; proxy settings it cannot take end the sync.
  NUVRA_TRY_LET(oauth::OAuthHttpClient client,
                oauth::OAuthHttpClient::build(oauth::kMarketClientTexts));

  // The built-in templates come first, then OpenClaw, then ClawHub, and the merge receives them in
  // that order.
  std::vector<SkillTemplate> working = builtin;
  std::vector<SkillTemplateSyncSourceReport> lines;
  // Absent means that every OpenClaw source failed; an empty list means that one answered with no
  // skills. Only the first case puts a failure line in the report.
  std::optional<std::vector<SkillTemplate>> openclaw;
  if (auto maker = fetch_skills_index(client, e.maker_host + "/skills/index.json")) {
    NUVRA_LOG_INFO(kLogTarget, "成功从 R2 加速源加载 OpenClaw Skills 列表，共 {} 个",
                   maker->size());
    openclaw = std::move(*maker);
  } else {
    if (maker.error() == IndexFailure::kParse) {
      NUVRA_LOG_WARN(kLogTarget, "R2 源响应解析失败，尝试回退到 GitHub 源");
    }
    // Tried only after the first index failed. An index that parses ends the search even when it
    // is empty, and the many requests of the walk are the last resort.
    if (auto index =
            fetch_skills_index(client, e.raw_host + "/openclaw/skills/main/market_index.json")) {
      NUVRA_LOG_INFO(kLogTarget, "成功从静态索引加载 OpenClaw Skills 列表，共 {} 个",
                     index->size());
      openclaw = std::move(*index);
    } else if (auto walked = walk_openclaw_skills_repository(client, e)) {
      openclaw = std::move(*walked);
    } else {
      // Only the error of the walk reaches the report; the index failures before it are at most
      // logged.
      lines.push_back({"openclaw/skills", false, walked.error().text(), 0});
    }
  }
  // Counts remote entries only. The size of `working` would not do, because the built-in templates
  // are already in it.
  std::size_t remote = 0;
  if (openclaw) {
    remote += openclaw->size();
    lines.push_back({"openclaw/skills", true, "同步成功", size32(openclaw->size())});
    working.insert(working.end(), openclaw->begin(), openclaw->end());
  }
  std::vector<SkillTemplate> clawhub = fetch_clawhub_templates(client, e);
  remote += clawhub.size();
  lines.push_back({market_host_name(e.clawhub_host), true, "同步成功", size32(clawhub.size())});
  working.insert(working.end(), clawhub.begin(), clawhub.end());

  // Sources that answered with empty lists end up here as well as sources that failed, so neither
  // can overwrite the cache with the built-in list alone.
  if (remote == 0) {
    if (cache_usable) {
      lines.push_back({"cache-fallback", true, "远程源不可用，回退到本地缓存",
                       size32(cache->templates.size())});
      SkillTemplateSyncReport r = report(force, true, cache->templates.size(), std::move(lines));
      write_market_sync_report(r);
      return Out{cache->templates, std::move(r)};
    }
    lines.push_back(
        {"builtin-fallback", true, "远程源和缓存都不可用，回退内置模板", size32(builtin.size())});
    // The cache flag is false because this list comes from the program itself.
    SkillTemplateSyncReport r = report(force, false, builtin.size(), std::move(lines));
    write_market_sync_report(r);
    return Out{builtin, std::move(r)};
  }
  // Added only after the remote check, so these templates cannot make a failed refresh look
  // successful.
  merge_office_templates_into_cache(working);
  std::vector<SkillTemplate> merged = merge_skill_templates(std::move(working));
  // A failed cache write costs only the next start its shortcut; the merged list is still good and
  // is returned.
  if (Status written = write_skills_market_cache(merged); !written) {
    NUVRA_LOG_DEBUG(kLogTarget, "{}", written.error().text());
  }
  // Built before `merged` is moved into the result. The total is the size after merging, so it can
  // differ from the sum of the lines, which count what each source sent.
  SkillTemplateSyncReport r = report(force, false, merged.size(), std::move(lines));
  write_market_sync_report(r);
  return Out{std::move(merged), std::move(r)};
}

}  // namespace nuvra::commands::skills::blocking_commands
