// The built-in template catalogue, the merge and order of template lists, the current list
// over the cache store, and the curated ids.
#include "commands/skills/skill_templates.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <unordered_map>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skills_registry.h"
#include "storage/cache_store.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::skills {

namespace {

// Supplies the list of skill templates and the list of curated ids. load_skill_templates starts
// from the cached list and falls back to the constant tables when that list is absent, empty or
// stale; in both cases the market overrides are merged in. merge_skill_templates joins entries
// with an equal key into the first one seen and then sorts, so the order in which sources are
// appended decides whose values win. The overrides are parsed once and shared by every caller. The
// curated ids come from a fixed table, the overrides and the built-in list, in that order.
constexpr std::string_view kOpenClawFolderPage =
    "https://github.com/openclaw/skills/tree/main/skills/nuvra-ai/";
constexpr std::string_view kPersonalRepoBase = "https://github.com/nuvra-labs/";
constexpr std::string_view kArchiveHost = "https://codeload.github.com/";
constexpr std::string_view kCodexRepoUrl = "https://github.com/openai/codex.git";
constexpr std::string_view kCommunityArticleUrl =
    "https://dev.to/nuvra/skills-for-chinese-developer-teams";

// Selects how constant_template forms the repository URL, and whether an archive URL is possible
// at all.
enum class RepoKind { kMakerSite, kOpenClawFolder, kPersonal, kCodex, kCommunityArticle };

// One row of the compile-time table. The views point at string literals, which live as long as the
// program, and constant_template copies them into owned strings. Unused tag slots stay empty.
struct ConstantTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view category;
  std::array<std::string_view, 4> tags;
  std::string_view description;
  RepoKind repo;
  std::string_view personal_repo;  // the repository name of a personal repository
  // Only the kPersonal and kCodex branches look at this flag; for the other kinds it has no
  // effect.
  bool archive_of_main;
  std::string_view repo_subdir;
  std::string_view git_ref;
  bool recommended;
  std::uint32_t install_count;
  std::uint32_t heat_score;
  // Dates are compared as text when merging and sorting, so they must stay in year-month-day form
  // with leading zeros.
  std::string_view updated_at;
};

// The size is part of the type: with a row too many the table does not compile, and with a row too
// few it gets a blank entry at the end, so change the number together with the rows.
constexpr std::array<ConstantTemplate, 23> kConstantTemplates = {{
    {"xiaohongshu-skills",
     "Xiaohongshu Skills",
     "内容运营",
     {"小红书", "内容发布", "运营"},
     "小红书发布与运营相关技能集合",
     RepoKind::kPersonal,
     "XiaohongshuSkills",
     true,
     "",
     "main",
     true,
     1280,
     92,
     "2026-02-18"},
    {"newmedia-operations",
     "New Media Operations",
     "内容运营",
     {"新媒体", "内容运营", "竞品分析", "账号增长"},
     "抖音/视频号/小红书全链路运营技能，覆盖行业分析、竞品拆解与内容增长。",
     RepoKind::kOpenClawFolder,
     "",
     false,
     "",
     "main",
     true,
     520,
     88,
     "2026-04-08"},
    {"xiaohongshu-publish-kit",
     "Xiaohongshu Publish Kit",
     "内容运营",
     {"小红书", "自动发布", "内容创作"},
     "小红书图文自动发布工具包，覆盖内容生成、格式化与发布全流程。",
     RepoKind::kOpenClawFolder,
     "",
     false,
     "",
     "main",
     true,
     410,
     84,
     "2026-04-08"},
    {"wechat-mp-article-push",
     "WeChat MP Article Push",
     "内容运营",
     {"微信公众号", "图文推送", "内容发布"},
     "公众号图文生成与推送技能，支持草稿箱与发布流程。",
     RepoKind::kOpenClawFolder,
     "",
     false,
     "",
     "main",
     true,
     360,
     82,
     "2026-04-08"},
    {"reddit-api",
     "Reddit API",
     "海外运营",
     {"Reddit", "社区运营", "舆情研究"},
     "面向 Reddit 运营与研究的检索技能，可快速查帖子、评论和社区。",
     RepoKind::kOpenClawFolder,
     "",
     false,
     "",
     "main",
     true,
     300,
     79,
     "2026-04-08"},
    {"cross-border-ecommerce-skill",
     "Cross-border Ecommerce",
     "跨境电商",
     {"跨境电商", "出海", "市场策略"},
     "跨境电商市场选择、物流、税务与本地化规划技能。",
     RepoKind::kOpenClawFolder,
     "",
     false,
     "",
     "main",
     true,
     280,
     77,
     "2026-04-08"},
    {"skill-amazon-spapi",
     "Amazon SP-API",
     "跨境电商",
     {"Amazon", "SP-API", "卖家运营"},
     "Amazon 卖家运营技能，支持订单、库存与商品管理。",
     RepoKind::kOpenClawFolder,
     "",
     false,
     "",
     "main",
     true,
     260,
     76,
     "2026-04-08"},
    {"codex-skill-examples",
     "Codex Skill Examples",
     "开发工具",
     {"示例", "开发", "调试"},
     "示例技能模板（用于快速验证技能流程）",
     RepoKind::kCodex,
     "",
     true,
     ".codex/skills",
     "main",
     false,
     760,
     78,
     "2026-01-12"},
    {"china-mirror-sources",
     "China Mirror Sources",
     "中文开发",
     {"中文", "镜像源", "网络"},
     "为 npm、pip、Docker、apt/yum 提供适合中国网络环境的镜像源建议。",
     RepoKind::kCommunityArticle,
     "",
     false,
     "",
     "",
     true,
     420,
     86,
     "2026-03-10"},
    {"chinese-doc-writer",
     "Chinese Doc Writer",
     "中文开发",
     {"中文", "文档", "README"},
     "面向中文团队输出 README、部署文档和接口说明。",
     RepoKind::kCommunityArticle,
     "",
     false,
     "",
     "",
     true,
     360,
     82,
     "2026-03-10"},
    {"complete-code-output",
     "Complete Code Output",
     "中文开发",
     {"完整代码", "工程化", "输出规范"},
     "优先输出可直接落地运行的完整代码，而不是零散片段。",
     RepoKind::kCommunityArticle,
     "",
     false,
     "",
     "",
     true,
     390,
     84,
     "2026-03-10"},
    {"china-deploy-config",
     "China Deploy Config",
     "中文开发",
     {"部署", "代理", "证书", "云环境"},
     "覆盖代理、镜像、证书与基础服务的中国部署环境配置建议。",
     RepoKind::kCommunityArticle,
     "",
     false,
     "",
     "",
     true,
     340,
     80,
     "2026-03-10"},
    {"seo-audit",
     "SEO Audit",
     "营销增长",
     {"SEO", "站点诊断", "报告"},
     "快速执行单页 SEO 体检并生成可视化 HTML 报告。",
     RepoKind::kPersonal,
     "seo-audit-skill",
     false,
     "seo-audit",
     "main",
     true,
     120,
     74,
     "2026-04-10"},
    {"deep-research",
     "深度研究",
     "研究分析",
     {"调研", "检索", "综述"},
     "用于多来源网络调研、来源校验和书面综合结论输出。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     120,
     75,
     "2026-04-10"},
    {"douyin-hot-trend-1.1.0",
     "抖音热榜追踪",
     "内容运营",
     {"抖音", "热点", "选题"},
     "用于查看当前抖音热榜，辅助追踪热点和选题方向。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     90,
     70,
     "2026-04-10"},
    {"email-drafter",
     "邮件起草",
     "效率办公",
     {"邮件", "商务沟通", "写作"},
     "面向商务沟通场景，快速生成结构化高质量邮件。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     110,
     72,
     "2026-04-10"},
    {"frontend-design",
     "网页设计",
     "设计创作",
     {"前端", "UI", "设计"},
     "用于创建高质量 Web UI 与前端页面视觉方案。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     140,
     78,
     "2026-04-10"},
    {"gov-docx-gongwen",
     "公文写作",
     "效率办公",
     {"公文", "机关文稿", "docx"},
     "用于党政机关规范文稿的起草、改写、审校与输出。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     95,
     73,
     "2026-04-10"},
    {"news-market-1.1.9",
     "财经资讯",
     "研究分析",
     {"财经", "新闻", "资讯"},
     "用于财经新闻与市场信息检索、汇总与要点提炼。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     88,
     69,
     "2026-04-10"},
    {"project-astrology",
     "命理分析",
     "生活服务",
     {"命理", "星座", "运势"},
     "覆盖传统命理与星座运势分析场景。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     60,
     64,
     "2026-04-10"},
    {"skill-rivovez",
     "技能创建",
     "开发工具",
     {"技能开发", "评估", "触发优化"},
     "用于创建、改造和评估技能触发效果。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     115,
     74,
     "2026-04-10"},
    {"stock-review-and-earnings",
     "股票分析",
     "研究分析",
     {"股票", "财报", "行情"},
     "结合行情、新闻与财报进行中文股票分析。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     100,
     71,
     "2026-04-10"},
    {"xhs-card-generator",
     "小红书图文生成",
     "内容运营",
     {"小红书", "图文", "内容生成"},
     "用于小红书图文笔记生成与发布准备。",
     RepoKind::kMakerSite,
     "",
     false,
     "",
     "",
     true,
     108,
     72,
     "2026-04-10"},
}};

// Holds only what differs between the office skills. The category, date, repository URL and
// recommended flag are the same for all and are set in office_skill_templates.
struct OfficeTemplate {
  std::string_view id;
  std::string_view title;
  std::array<std::string_view, 4> tags;
  std::string_view description;
  std::uint32_t install_count;
  std::uint32_t heat_score;
};

// Rows with zero counts sort behind the others until a merged override or a cached copy raises
// their numbers.
constexpr std::array<OfficeTemplate, 6> kOfficeTemplates = {{
    {"nuvra-word",
     "Word 文件审阅",
     {"Word", "docx", "批注"},
     "读取 Word 段落和表格，替换文字、添加审阅批注或接受文字修订。",
     0,
     0},
    {"nuvra-docx",
     "Word 文档处理",
     {"docx", "Word", "文档"},
     "将会议记录、简报和方案编写为可交付的 Word 文档。",
     130,
     76},
    {"nuvra-ppt",
     "PPT 文稿处理",
     {"PPT", "演示文稿", "幻灯片"},
     "从简报制作演示文稿，在对话中预览、修订并导出 PowerPoint。",
     125,
     75},
    {"nuvra-pptx",
     "PowerPoint 文件编辑",
     {"PowerPoint", "PPTX", "版式"},
     "读取已有 PPTX 的文字和演讲者备注，按模板改稿、调整页序或添加可编辑页。",
     0,
     0},
    {"nuvra-pdf",
     "PDF 文档处理",
     {"PDF", "表单", "文档"},
     "按页读取 PDF，检查和填写交互表单，添加可打印批注并核对结果。",
     150,
     80},
    {"nuvra-xlsx",
     "Excel 表格处理",
     {"Excel", "Excel 工作簿处理", "表格", "数据处理"},
     "创建和修订 Excel 工作簿，检查公式与单元格，按需要重算或导出数据。",
     136,
     77},
}};

// These ids lead the curated list in exactly this order, since curated_template_ids adds them
// before any other source.
constexpr std::array<std::string_view, 23> kConstantCuratedIds = {
    "newmedia-operations",
    "xiaohongshu-publish-kit",
    "wechat-mp-article-push",
    "reddit-api",
    "cross-border-ecommerce-skill",
    "skill-amazon-spapi",
    "seo-audit",
    "deep-research",
    "douyin-hot-trend-1.1.0",
    "email-drafter",
    "frontend-design",
    "gov-docx-gongwen",
    "nuvra-docx",
    "nuvra-word",
    "nuvra-ppt",
    "nuvra-pptx",
    "news-market-1.1.9",
    "nuvra-pdf",
    "project-astrology",
    "skill-rivovez",
    "stock-review-and-earnings",
    "xhs-card-generator",
    "nuvra-xlsx",
};

std::vector<std::string> tag_list(const std::array<std::string_view, 4>& tags) {
  std::vector<std::string> out;
  for (std::string_view tag : tags) {
    if (!tag.empty()) out.emplace_back(tag);
  }
  return out;
}

// Empty table text has to become an absent value, because merge_template_into fills git_ref only
// when it is absent. An empty string would block a later source from supplying one.
std::optional<std::string> optional_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

SkillTemplate constant_template(const ConstantTemplate& c) {
  SkillTemplate t;
  t.id = std::string(c.id);
  t.name = std::string(c.name);
  t.description = std::string(c.description);
  t.category = std::string(c.category);
  t.tags = tag_list(c.tags);
  switch (c.repo) {
    case RepoKind::kMakerSite:
      t.repo_url = std::string(kMakerSiteUrl);
      break;
    // The folder page constant ends in a slash, so the template id can be appended directly as the
    // last path segment.
    case RepoKind::kOpenClawFolder:
      t.repo_url = std::string(kOpenClawFolderPage) + std::string(c.id);
      break;
    case RepoKind::kPersonal:
      // The repository name may differ from the id: the seo-audit row uses seo-audit-skill. Its
      // archive flag is false, so it gets a clone URL and no archive URL.
      t.repo_url = std::string(kPersonalRepoBase) + std::string(c.personal_repo) + ".git";
      if (c.archive_of_main) {
        t.archive_url = std::string(kArchiveHost) + "nuvra-labs/" + std::string(c.personal_repo) +
                        "/tar.gz/main";
      }
      break;
    case RepoKind::kCodex:
      t.repo_url = std::string(kCodexRepoUrl);
      if (c.archive_of_main) t.archive_url = std::string(kArchiveHost) + "openai/codex/tar.gz/main";
      break;
    case RepoKind::kCommunityArticle:
      t.repo_url = std::string(kCommunityArticleUrl);
      break;
  }
  // This path also decides the merge key. Without it the four rows that share the community
  // article URL would have the same repository key and collapse into one template.
  t.builtin_relative_path = "skills/" + std::string(c.id);
  t.repo_subdir = optional_text(c.repo_subdir);
  t.git_ref = optional_text(c.git_ref);
  t.recommended = c.recommended;
  t.install_count = c.install_count;
  t.heat_score = c.heat_score;
  t.updated_at = std::string(c.updated_at);
  return t;
}

std::string trimmed(std::string_view text) { return std::string(trim(text)); }

// Text that is set but blank after trimming counts as absent, so it cannot become a merge key.
bool present_not_blank(const std::optional<std::string>& text) {
  return text && !trim(*text).empty();
}

// The later template `in` merged into the kept one.
void merge_template_into(SkillTemplate& kept, SkillTemplate&& in) {
  // The kept description gives way only if it contains one of these two phrases and the new one is
  // not blank. The codex-skill-examples row contains the second phrase, so a later entry with the
  // same key can replace its text. The id, repo_url and repo_subdir of the kept template are not
  // changed by a merge.
  if ((kept.description.contains("官方技能") || kept.description.contains("技能模板")) &&
      !is_blank(in.description)) {
    kept.description = std::move(in.description);
  }
  if (!kept.version) kept.version = in.version;
  // Any hyphen in the kept name lets a later name replace it. That covers office entries, whose
  // name is their id, and also names such as Amazon SP-API.
  if (!is_blank(in.name) && kept.name.contains('-')) kept.name = std::move(in.name);
  // The category follows the last source that has one, unlike the fields further down, where the
  // first value stays.
  if (!is_blank(in.category)) kept.category = std::move(in.category);
  // Taking the larger number means that a later source with low or zero counts cannot push a
  // template down the list.
  kept.install_count = std::max(kept.install_count, in.install_count);
  kept.heat_score = std::max(kept.heat_score, in.heat_score);
  // This is a text comparison: 2026-04-10 replaces 2026-04-08, but not the other way round.
  if (in.updated_at > kept.updated_at) kept.updated_at = std::move(in.updated_at);
  kept.recommended = kept.recommended || in.recommended;
  for (std::string& tag : in.tags) {
    // Tags match only when they are exactly equal, so docx and Docx would both be kept. New ones
    // go to the end and the existing order stays.
    if (std::find(kept.tags.begin(), kept.tags.end(), tag) == kept.tags.end()) {
      kept.tags.push_back(std::move(tag));
    }
  }
  // From here on the first source that has a value wins, and later ones only fill gaps.
  if (!kept.git_ref) kept.git_ref = std::move(in.git_ref);
  if (!kept.archive_url) kept.archive_url = std::move(in.archive_url);
  if (!kept.builtin_relative_path) kept.builtin_relative_path = std::move(in.builtin_relative_path);
  if (!kept.skillhub_slug) kept.skillhub_slug = std::move(in.skillhub_slug);
  for (std::string& url : in.mirror_archive_urls) {
    if (std::find(kept.mirror_archive_urls.begin(), kept.mirror_archive_urls.end(), url) ==
        kept.mirror_archive_urls.end()) {
      kept.mirror_archive_urls.push_back(std::move(url));
    }
  }
  if (!kept.checksum_sha256) kept.checksum_sha256 = std::move(in.checksum_sha256);
}

// Only ASCII letters are folded, which is enough for comparing URLs here.
bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  return ascii_lowercase(a) == ascii_lowercase(b);
}

}  // namespace

// Text that cannot be parsed gives empty overrides and a warning, not an error, so the catalogue
// still loads from the constant tables.
BuiltinSkillTemplateOverrides parse_market_overrides(std::string_view text) {
  auto parsed = from_json_text<BuiltinSkillTemplateOverrides>(text);
  if (!parsed) {
    NUVRA_LOG_WARN(kSkillsLogTarget, "[Skills] 解析内置技能覆盖清单失败({}): {}",
                   kMarketOverridesName, parsed.error());
    return {};
  }
  return std::move(*parsed);
}

// The object is never deleted, so the returned reference stays valid until the process ends, even
// while other statics are destroyed. The text is read on the first call only.
const BuiltinSkillTemplateOverrides& market_overrides() {
  // Function-local statics are initialised once; later callers wait for the first.
  static const BuiltinSkillTemplateOverrides* overrides =
      new BuiltinSkillTemplateOverrides(parse_market_overrides(market_overrides_text()));
  return *overrides;
}

std::vector<SkillTemplate> office_skill_templates() {
  std::vector<SkillTemplate> out;
  out.reserve(kOfficeTemplates.size());
  for (const OfficeTemplate& o : kOfficeTemplates) {
    SkillTemplate t;
    t.id = std::string(o.id);
    // The name is the id, not the title. Its hyphen allows a later entry with the same key to
    // supply a readable name.
    t.name = std::string(o.id);
    t.description = std::string(o.description);
    t.category = "效率办公";
    // The title is kept as the first tag, ahead of those from the table, and so is not lost
    // although it is not the name.
    t.tags.emplace_back(o.title);
    for (std::string& tag : tag_list(o.tags)) t.tags.push_back(std::move(tag));
    t.repo_url = std::string(kMakerSiteUrl);
    t.builtin_relative_path = "skills/" + std::string(o.id);
    t.updated_at = "2026-12-04";
    t.recommended = true;
    t.install_count = o.install_count;
    t.heat_score = o.heat_score;
    out.push_back(std::move(t));
  }
  return out;
}

// The append order matters, because merging keeps the first entry for a key. Constant rows come
// first, office rows next and overrides last, so an override mostly fills gaps or raises numbers
// and does not replace the whole entry.
std::vector<SkillTemplate> builtin_skill_templates(const BuiltinSkillTemplateOverrides& overrides) {
  std::vector<SkillTemplate> all;
  all.reserve(kConstantTemplates.size() + kOfficeTemplates.size() + overrides.templates.size());
  for (const ConstantTemplate& c : kConstantTemplates) all.push_back(constant_template(c));
  for (SkillTemplate& t : office_skill_templates()) all.push_back(std::move(t));
  // These are copied, not moved, because the argument is const and is usually the object shared by
  // all callers.
  all.insert(all.end(), overrides.templates.begin(), overrides.templates.end());
  return merge_skill_templates(std::move(all));
}

std::vector<SkillTemplate> builtin_skill_templates() {
  return builtin_skill_templates(market_overrides());
}

// Gives the text by which two templates count as the same. The first usable source wins: built-in
// path, slug, repository, then id. The seo-audit row has a repository URL as well, but its key is
// builtin#skills/seo-audit. The prefixes keep equal text from different sources apart.
std::string template_merge_key(const SkillTemplate& t) {
  if (present_not_blank(t.builtin_relative_path)) {
    return "builtin#" + trimmed(*t.builtin_relative_path);
  }
  if (present_not_blank(t.skillhub_slug)) return "skillhub#" + trimmed(*t.skillhub_slug);
  const std::string repo = trimmed(t.repo_url);
  if (!repo.empty()) {
    // The subdirectory is part of the key, so several skills from one repository stay separate. An
    // absent and a blank subdirectory give the same key.
    return "repo#" + repo + "#" + (t.repo_subdir ? trimmed(*t.repo_subdir) : std::string());
  }
  return "id#" + trimmed(t.id);
}

std::vector<SkillTemplate> merge_skill_templates(std::vector<SkillTemplate> templates) {
  std::vector<SkillTemplate> kept;
  kept.reserve(templates.size());
  // Maps each key to a position in kept. Positions are valid only until the sort below, after
  // which the map is not used.
  std::unordered_map<std::string, std::size_t> by_key;
  by_key.reserve(templates.size() * 2);
  for (SkillTemplate& t : templates) {
    std::string key = template_merge_key(t);
    // kept.size() is read before the push, so it is the position the new entry will take. If the
    // key already exists, emplace changes nothing and returns the earlier position, which selects
    // the merge target.
    auto [it, inserted] = by_key.emplace(std::move(key), kept.size());
    if (inserted) {
      kept.push_back(std::move(t));
    } else {
      merge_template_into(kept[it->second], std::move(t));
    }
  }
  // Higher heat comes first, then more installs, then the later date, then the name in ascending
  // order. wechat-mp-article-push and chinese-doc-writer both have heat 82 and 360 installs, so
  // the date puts the former first. Full ties keep the order in which they were first seen.
  std::stable_sort(kept.begin(), kept.end(), [](const SkillTemplate& a, const SkillTemplate& b) {
    if (a.heat_score != b.heat_score) return a.heat_score > b.heat_score;
    if (a.install_count != b.install_count) return a.install_count > b.install_count;
    if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
    return a.name < b.name;
  });
  return kept;
}

void merge_office_templates_into_cache(std::vector<SkillTemplate>& templates) {
  // An empty list has to stay empty. Adding the office entries would make it look usable, and
  // load_skill_templates would return those six instead of falling back to the full catalogue.
  if (templates.empty()) return;
  std::vector<SkillTemplate> office = office_skill_templates();
  std::vector<SkillTemplate> rest;
  rest.reserve(templates.size());
  for (SkillTemplate& t : templates) {
    // A cached entry counts as a copy of a bundled skill only if both its URL and its path fit.
    // One that merely shares an office id but comes from elsewhere is kept as it is.
    const bool cached_copy = t.repo_url == kMakerSiteUrl && t.builtin_relative_path &&
                             *t.builtin_relative_path == "skills/" + t.id;
    SkillTemplate* match = nullptr;
    if (cached_copy) {
      // The cached id is first mapped to its current one, so an entry stored under a different id
      // can still find its office template.
      const std::string_view current = current_bundled_skill_id(t.id);
      for (SkillTemplate& o : office) {
        // The pointer stays valid because office is not resized while this loop runs.
        if (o.id == current) match = &o;
      }
    }
    if (match) {
      // Only the two counts survive from the cached copy. Its text, tags and date are dropped in
      // favour of the table's, so an old cache cannot bring back outdated wording.
      match->install_count = std::max(match->install_count, t.install_count);
      match->heat_score = std::max(match->heat_score, t.heat_score);
      continue;
    }
    rest.push_back(std::move(t));
  }
  templates = std::move(rest);
  for (SkillTemplate& o : office) {
    // An entry from another source that already uses the id takes precedence, which keeps ids from
    // appearing twice through this step.
    const bool listed = std::any_of(templates.begin(), templates.end(),
                                    [&](const SkillTemplate& t) { return t.id == o.id; });
    if (!listed) templates.push_back(std::move(o));
  }
}

// Judges the whole cache by its entries from one repository: a single one whose subdirectory has
// fewer than three path segments makes it stale. For example, skills/a/b has three and passes,
// while skills/a has two and does not.
bool is_stale_template_cache(const SkillTemplateCache& cache) {
  for (const SkillTemplate& t : cache.templates) {
    if (t.repo_url != kOpenClawSkillsRepoUrl || !t.repo_subdir) continue;
    std::size_t segments = 0;
    std::string_view rest = strip_char(*t.repo_subdir, '/');
    while (!rest.empty()) {
      const std::size_t slash = rest.find('/');
      // A slash at position 0 means an empty segment, which is not counted. For skills//a the loop
      // counts skills, skips the gap and counts a, giving 2.
      if (slash != 0) ++segments;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (segments < 3) return true;
  }
  return false;
}

// Each failure, whether in opening the store, finding the scope, looking up the key or parsing,
// gives the same empty result, so a caller sees only that there is no cache.
std::optional<SkillTemplateCache> read_cached_skill_templates() {
  auto store = storage::open_cache_store();
  if (!store) return std::nullopt;
  auto scope = storage::local_cache_scope();
  if (!scope) return std::nullopt;
  const storage::CacheKey key{std::string(kSkillsMarketNamespace),
                              std::string(kSkillsMarketCacheKey), *scope};
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(nuvra::now().time_since_epoch());
  auto hit = storage::cache_lookup(**store, key, seconds.count());
  // Only a miss is rejected here. A hit with any other freshness is used, whatever its age.
  if (!hit || hit->freshness == storage::CacheFreshness::kMiss) return std::nullopt;
  auto cache = from_json_text<SkillTemplateCache>(hit->bytes);
  if (!cache) return std::nullopt;
  // Office entries are refreshed on each read and only in memory; nothing is written back to the
  // store here.
  merge_office_templates_into_cache(cache->templates);
  return std::move(*cache);
}

std::vector<SkillTemplate> load_skill_templates() {
  std::optional<SkillTemplateCache> cache = read_cached_skill_templates();
  // The order of these tests matters: the cache may be dereferenced only after it is known to
  // exist.
  if (!cache || cache->templates.empty() || is_stale_template_cache(*cache)) {
    return builtin_skill_templates();
  }
  const BuiltinSkillTemplateOverrides& overrides = market_overrides();
  // With no overrides there is nothing to merge, so the cached order is returned without a new
  // sort. The explicit move is needed because a member is not moved automatically on return.
  if (overrides.templates.empty()) return std::move(cache->templates);
  std::vector<SkillTemplate> all = std::move(cache->templates);
  // Cached entries come first, so they keep their id and first-value fields when an override has
  // the same key.
  all.insert(all.end(), overrides.templates.begin(), overrides.templates.end());
  return merge_skill_templates(std::move(all));
}

// Collects slugs without repeats. An id keeps the place where it first appeared, so later sources
// can only add to the end.
std::vector<std::string> curated_template_ids() {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view id) {
    // Repeats are detected on the slug, not on the raw id, so two spellings with the same slug
    // count once. An id that yields an empty slug is skipped.
    std::string slug = skill_slug(id);
    if (slug.empty() || seen.contains(slug)) return;
    // The set takes its copy before the slug is moved into the result; in the opposite order it
    // would record a moved-from string.
    seen.insert(slug);
    out.push_back(std::move(slug));
  };
  for (std::string_view id : kConstantCuratedIds) add(id);
  for (const std::string& id : market_overrides().curated_template_ids) add(id);
  for (const SkillTemplate& t : builtin_skill_templates()) {
    // Any merged template with the maker site URL and a built-in path is curated, even if the
    // fixed table does not name it. The URL is trimmed and compared without regard to ASCII case,
    // since override entries may be spelled differently.
    if (equals_ascii_case_insensitive(trim(t.repo_url), kMakerSiteUrl) &&
        present_not_blank(t.builtin_relative_path)) {
      add(t.id);
    }
  }
  return out;
}

}  // namespace nuvra::commands::skills
