// Clone, HEAD check, scan and discovery.
#include "commands/skills/blocking_commands/git_repository.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>

#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_files.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "domain/install_settings/install_settings.h"
#include "storage/atomic_file.h"
#include "tool_launch/extended_path.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills::blocking_commands {

namespace fs = std::filesystem;

namespace {

// Discovery trims the address, makes a shallow clone, loads the registry, reads HEAD, turns skill
// folders into candidates and deletes the clone. The clone and the HEAD check start from the same
// git_command(), and a failed clone has git's error output mapped to a readable message through
// the rule table here. A successful clone_skill_repository() hands its folder to the caller, who
// must remove it; on a failed run it removes the folder itself.
const std::array<TextRule, 5>& clone_rules() {
  // Patterns must be lower case because the text is lowered before the search. Order decides
  // overlaps: "could not resolve proxy: p" misses the first three rules and reaches "proxy", while
  // "failed to connect to proxy" stops at the connection rule.
  static const std::array<TextRule, 5> rules = {{
      {{"could not read username", "terminal prompts disabled", "authentication failed",
        "access denied", "permission denied", "could not read from remote repository"},
       "Git "
       "仓库需要认证或当前没有访问权限。请检查仓库是否私有、凭证是否可用，或改用公开仓库地址。"},
      {{"repository not found", "remote: repository not found", "does not exist"},
       "模板仓库不存在或地址已失效。请联系模板提供方更新仓库地址，或选择其它可用模板。"},
      {{"could not resolve host", "failed to connect"},
       "Git 连接失败，可能是网络或代理问题。请在设置中配置 HTTP/HTTPS 代理后重试。"},
      {{"proxy"}, "Git 代理连接失败。请检查代理地址与端口，必要时设置 NO_PROXY 后重试。"},
      {{"certificate", "ssl", "tls"},
       "Git TLS/证书校验失败。请检查企业代理证书链，或改用可访问的镜像源。"},
  }};
  return rules;
}

std::optional<std::string> setting(const std::optional<std::string>& value) {
  if (!value || is_blank(*value)) return std::nullopt;
  return std::string(trim(*value));
}

// The clone's folder in the system temporary folder. Two clones in one millisecond get two
// folders: the second name carries a random suffix.
Result<fs::path> make_clone_folder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail("创建临时目录失败: {}", ec.message());
  // Returns false without an error when the folder already exists, so the error code is what gets
  // checked.
  fs::create_directories(base, ec);
  if (ec) return fail("创建临时目录失败: {}", ec.message());
  const std::string stem = "openclaw-skill-" + std::to_string(now_epoch_millis());
  fs::path folder = base / stem;
  // Creating the folder also claims the name: false without an error means that it is taken. The
  // plain stem is tried first, then up to 16 names with a suffix, before giving up.
  for (int attempt = 0;; ++attempt) {
    if (fs::create_directory(folder, ec)) return folder;
    if (ec) return fail("创建临时目录失败: {}", ec.message());
    if (attempt >= 16) return fail("创建临时目录失败: {}", folder.string());
    folder = base / (stem + "-" + random_alnum(6));
  }
}

// A matching rule replaces git's text altogether. Otherwise that text is kept, and the advice to
// set a proxy is added only when none is set.
std::string clone_failure_message(const std::string& detail, bool proxy_set) {
  if (auto message = first_matching_rule(ascii_lowercase(detail), clone_rules())) {
    return std::string(*message);
  }
  if (proxy_set) return detail;
  return detail + "。如在中国网络环境，建议到设置中配置代理后重试。";
}

// SKILL.md as UTF-8 text; the system's text, or the UTF-8 complaint.
Result<std::string> read_skill_definition(const fs::path& folder) {
  auto bytes = storage::read_file_if_exists(folder / std::string(kSkillMdFileName));
  if (!bytes) return fail(bytes.error());
  // An empty optional means that the file is absent, which is reported in the system's own words;
  // the scan adds its prefix to it.
  if (!*bytes) return fail(std::make_error_code(std::errc::no_such_file_or_directory).message());
  if (!is_valid_utf8(**bytes)) return fail("stream did not contain valid UTF-8");
  return std::move(**bytes);
}

}  // namespace

// A plain substring search, so the caller must pass lower-cased text. The returned view points at
// the rule's message and depends on that text staying alive.
std::optional<std::string_view> first_matching_rule(std::string_view lower,
                                                    std::span<const TextRule> rules) {
  for (const TextRule& rule : rules) {
    for (std::string_view pattern : rule.patterns) {
      if (lower.find(pattern) != std::string_view::npos) return rule.message;
    }
  }
  return std::nullopt;
}

platform::SpawnRequest git_command() {
  platform::SpawnRequest request;
  request.program = tool_launch::resolve_executable_or_name("git");
  tool_launch::apply_augmented_path(request);
  request.creation_flags = platform::kCreateNoWindow;
  return request;
}

Result<fs::path> clone_skill_repository(std::string_view repo_url,
                                        const std::optional<std::string>& git_ref) {
  // The folder exists and is empty when git runs; git accepts an empty directory as a clone
  // target.
  NUVRA_TRY_LET(fs::path folder, make_clone_folder());
  const domain::install_settings::InstallProxySettings settings =
      domain::install_settings::load_install_proxy_settings();
  const std::optional<std::string> http = setting(settings.proxy);
  // HTTPS falls back to the general proxy, but not the other way round: with only httpsProxy set,
  // http stays empty.
  const std::optional<std::string> https =
      setting(settings.https_proxy) ? setting(settings.https_proxy) : http;
  const std::optional<std::string> no_proxy = setting(settings.no_proxy);

  platform::SpawnRequest request = git_command();
  // An empty value removes the variable, so a proxy inherited from the parent process cannot
  // override the settings. Both spellings are covered because programs differ in which one they
  // read.
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) request.env[name] = http;
  // The -c options belong to git itself and must stand before the clone subcommand.
  if (http) request.args.insert(request.args.end(), {"-c", "http.proxy=" + *http});
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    request.env[name] = https;
  }
  if (https) request.args.insert(request.args.end(), {"-c", "https.proxy=" + *https});
  for (const char* name : {"NO_PROXY", "no_proxy"}) request.env[name] = no_proxy;
  // With no terminal prompt and an empty askpass program, git fails on missing credentials instead
  // of waiting for an answer that nobody can give.
  request.env["GIT_TERMINAL_PROMPT"] = "0";
  request.env["GIT_ASKPASS"] = "";
  // One commit is enough, since only HEAD and the checked-out files are read afterwards.
  request.args.insert(request.args.end(), {"clone", "--depth", "1"});
  // Git's --branch takes a branch or tag name, not a commit hash. A blank ref leaves the choice to
  // the remote's default branch.
  if (git_ref && !is_blank(*git_ref)) {
    request.args.insert(request.args.end(), {"--branch", std::string(trim(*git_ref))});
  }
  // The end of options: a URL or folder that begins with "-" is never read as an option.
  request.args.insert(request.args.end(), {"--", std::string(repo_url), folder.string()});

  auto run = platform::run_captured(request, std::nullopt);
  if (!run) {
    remove_tree_quietly(folder);
    return fail("Git clone 失败：执行 git clone 失败: {}", run.error().message);
  }
  if (!run->status.success()) {
    remove_tree_quietly(folder);
    // Git's output may hold bytes that are not UTF-8, so they are replaced here and do not cause a
    // second failure.
    const std::string detail(trim(utf8_lossy(run->err)));
    const bool proxy_set = setting(settings.proxy) || setting(settings.https_proxy);
    return fail("Git clone 失败：{}", clone_failure_message(detail, proxy_set));
  }
  return folder;
}

Result<std::string> resolve_git_head_revision(const fs::path& folder) {
  platform::SpawnRequest request = git_command();
  request.args = {"-C", folder.string(), "rev-parse", "--verify", "HEAD"};
  auto run = platform::run_captured(request, std::nullopt);
  if (!run) return fail("读取 Git revision 失败: {}", run.error().message);
  // This happens, for example, in a clone of an empty repository, where HEAD names no commit yet.
  if (!run->status.success()) return fail("读取 Git revision 失败");
  const std::string revision(trim(utf8_lossy(run->out)));
  // Accepts exactly 40 hex digits in either case, so an abbreviated hash or a 64-digit SHA-256
  // commit is refused.
  const bool valid =
      revision.size() == 40 && std::all_of(revision.begin(), revision.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
  if (!valid) return fail("Git revision 不是有效的 40 位 commit");
  return revision;
}

Result<std::vector<SkillGitCandidate>> scan_repository_skills(const fs::path& root,
                                                              const SkillsRegistry& registry) {
  NUVRA_TRY_LET(std::vector<fs::path> folders, find_skill_folders(root));
  std::set<std::string> installed;
  for (const SkillEntry& entry : registry.skills) installed.insert(entry.id);
  std::vector<SkillGitCandidate> candidates;
  std::map<std::string, int> counts;
  for (const fs::path& folder : folders) {
    if (!is_skill_folder(folder)) continue;
    auto bytes = read_skill_definition(folder);
    // One unreadable definition fails the whole scan; the folder is not skipped.
    if (!bytes) return fail("读取技能定义失败: {}", bytes.error());
    const SkillMdHeader header = read_skill_md_header(*bytes);
    const SkillFrontMatter fm = parse_skill_front_matter(*bytes);
    std::string name;
    // The name comes from the front matter, then the header, then the folder name as a title, and
    // last the word "Skill".
    if (!is_blank(fm.name)) {
      name = fm.name;
    } else if (header.name) {
      name = *header.name;
    } else if (auto folder_name = final_name(folder); folder_name && is_valid_utf8(*folder_name)) {
      name = title_from_slug(*folder_name);
    } else {
      name = "Skill";
    }
    std::string description;
    if (!is_blank(fm.description)) {
      description = fm.description;
    } else if (header.description) {
      description = *header.description;
    }
    std::string id = skill_slug(name);
    // A name such as "___" leaves no usable id. The folder is dropped before it is counted, so it
    // cannot cause a duplicate verdict.
    if (id.empty()) continue;
    // Must come before the id is moved into the candidate below.
    ++counts[id];
    SkillGitCandidate candidate;
    // The repository root has no relative path of its own and is written as ".".
    candidate.repo_subdir = repo_relative_subdir(root, folder).value_or(".");
    candidate.name = std::move(name);
    candidate.description = std::move(description);
    candidate.suggested_skill_id = std::move(id);
    if (!is_blank(fm.category)) candidate.category = fm.category;
    candidate.tags = fm.tags;
    candidates.push_back(std::move(candidate));
  }
  // Makes the result independent of the order in which folders were found.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.repo_subdir < b.repo_subdir; });
  // Needs a second pass because the counts are final only after the first. With "My Skill" and
  // "my_skill" the count for my-skill is 2 and both are marked, unless that id is installed, which
  // takes precedence.
  for (SkillGitCandidate& candidate : candidates) {
    if (installed.contains(candidate.suggested_skill_id)) {
      candidate.conflict = "existing_skill_id";
    } else if (counts[candidate.suggested_skill_id] > 1) {
      candidate.conflict = "duplicate_suggested_id";
    } else {
      candidate.conflict = "none";
    }
  }
  return candidates;
}

Result<SkillGitDiscovery> discover_skills_from_git(std::string_view repo_url,
                                                   const std::optional<std::string>& git_ref) {
  const std::string url(trim(repo_url));
  if (url.empty()) return fail("仓库地址不能为空");
  NUVRA_TRY_LET(fs::path clone, clone_skill_repository(url, git_ref));
  // Running the steps in a lambda keeps their early error returns inside it, so the clone is
  // removed below whether they succeed or fail.
  auto discovery = [&]() -> Result<SkillGitDiscovery> {
    // Loaded after the clone, so that conflicts are judged against the registry as it stands once
    // the download is over.
    NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
    SkillGitDiscovery out;
    out.repo_url = url;
    if (git_ref && !is_blank(*git_ref)) out.requested_git_ref = std::string(trim(*git_ref));
    NUVRA_TRY_ASSIGN(out.resolved_revision, resolve_git_head_revision(clone));
    NUVRA_TRY_ASSIGN(out.candidates, scan_repository_skills(clone, registry));
    return out;
  }();
  remove_tree_quietly(clone);
  return discovery;
}

}  // namespace nuvra::commands::skills::blocking_commands
