// The chat skill catalog: the folder scan with its front-matter readers and inference, the
// merge by slug, the score, the order and the governance filter.
#include "commands/skills/chat_catalog/chat_catalog.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "commands/skills/builtin_sync.h"
#include "commands/skills/skill_discovery.h"
#include "commands/skills/skill_readers.h"
#include "commands/skills/skill_templates.h"
#include "commands/skills/skill_visibility.h"
#include "commands/skills/skills_registry.h"
#include "storage/atomic_file.h"
#include "utils/logging.h"
#include "utils/text.h"

namespace nuvra::commands::skills::chat_catalog {

namespace fs = std::filesystem;

namespace {

// Turns the skill folders under one root into the ordered list of skills the chat may use. The
// scan reads each SKILL.md, takes tools and capabilities from its front matter, fills gaps by
// looking for keywords, and derives tags, name, description and a first score. The build then
// merges entries with the same slug, scores them again with the curated bonus, sorts them, and
// lets through those that governance selected. Unreadable folders or files cost entries or text,
// while a failure to load governance fails the whole build.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t end = text.find('\n');
    // The pieces are views into `text`, which must outlive them. "a\nb\n" gives "a", "b" and an
    // empty last line, and an empty text gives one empty line.
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

bool is_indented(std::string_view line) {
  if (line.empty()) return false;
  std::size_t i = 0;
  // Decodes a whole character, so a wide Unicode blank counts as indentation just as a space or
  // tab does.
  return is_unicode_white_space(next_utf8_scalar(line, i));
}

// Matches parts of words and respects case: "design" is found in "designer" but not in "Design".
// Callers pass lowercased text.
bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) {
    return haystack.find(n) != std::string_view::npos;
  });
}

void push_all(std::vector<std::string>& list, std::initializer_list<std::string_view> items) {
  for (std::string_view item : items) push_unique_value(list, item);
}

}  // namespace

// The flag tells a skill that declares an empty list from one that declares nothing. Tools may
// stand on the key's own line or below it as indented "- " items, and several of the accepted keys
// add up.
std::pair<bool, std::vector<std::string>> read_allowed_tools(std::string_view skill_md) {
  bool declared = false;
  std::vector<std::string> tools;
  auto block = front_matter_block(skill_md);
  if (!block) return {declared, tools};
  bool open = false;
  for (std::string_view raw : lines_of(*block)) {
    if (is_blank(raw)) continue;
    if (!is_indented(raw)) {
      auto kv = split_front_matter_line(raw);
      if (!kv) {
        // Unindented text that is no key ends the list, so items further down are not taken for
        // tools.
        open = false;
        continue;
      }
      const auto& [key, value] = *kv;
      if (key == "allowedTools" || key == "allowed_tools" || key == "allowedToolIds") {
        for (std::string& tool : parse_front_matter_list(value)) tools.push_back(std::move(tool));
        declared = true;
        // Items below are read when nothing stands on the key's line. After "allowedTools: a" a
        // following "- b" is ignored.
        open = value.empty();
      } else {
        open = false;
      }
      continue;
    }
    const std::string_view item = trim(raw);
    if (open && item.starts_with("- ")) push_unique_value(tools, item.substr(2));
  }
  return {declared, dedupe_values(tools)};
}

// Reads the indented lines below four known section keys. Depth is not measured: indented or not
// is the one distinction, and `list` and `preview_block` remember which key the next lines belong
// to.
std::optional<ChatSkillCapabilityMetadata> read_capability_metadata(std::string_view skill_md) {
  auto block = front_matter_block(skill_md);
  if (!block) return std::nullopt;
  ChatSkillCapabilityMetadata m;
  bool section = false;
  std::vector<std::string>* list = nullptr;
  bool preview_block = false;
  // Creates the descriptor on first use, so a skill that names no preview keeps none and may still
  // come out as empty.
  auto preview = [&]() -> SkillPreviewDescriptor& {
    if (!m.preview) m.preview.emplace();
    return *m.preview;
  };
  for (std::string_view raw : lines_of(*block)) {
    if (is_blank(raw)) continue;
    const std::string_view line = trim(raw);
    if (!is_indented(raw)) {
      list = nullptr;
      preview_block = false;
      // The whole line must match, so "metadata: x" opens no section. A new unindented line also
      // ends the one before.
      section = line == "od:" || line == "nuvra:" || line == "metadata:" || line == "capability:";
      continue;
    }
    if (!section) continue;
    // Keys are tried first; a line is looked at as a list item when it does not split into key and
    // value.
    if (auto kv = split_front_matter_line(line)) {
      const auto& [key, value] = *kv;
      if (key == "mode") {
        m.mode = clean_front_matter_value_opt(value);
      } else if (key == "surface") {
        m.surface = clean_front_matter_value_opt(value);
      } else if (key == "preview") {
        // "preview: html" gives the type directly. With nothing after the colon, the descriptor
        // waits for the lines below.
        if (auto type = clean_front_matter_value_opt(value)) preview().type = std::move(type);
        preview_block = true;
        list = nullptr;
      } else if (key == "type" || key == "entry" || key == "renderer") {
        // "type" and "entry" are common words, so they count inside a preview block and are passed
        // over elsewhere in the section.
        if (!preview_block) continue;
        SkillPreviewDescriptor& p = preview();
        std::optional<std::string>& slot =
            key == "type" ? p.type : (key == "entry" ? p.entry : p.renderer);
        // Assigned even when the value cleans to none, so a later blank "type:" clears a type
        // given on the preview line.
        slot = clean_front_matter_value_opt(value);
      } else if (key == "inputs" || key == "outputs" || key == "capabilities" ||
                 key == "craftRefs" || key == "craft" || key == "craft_refs") {
        // The three craft spellings share one list. The pointer stays set, so items on the
        // following lines join those given on the key's line.
        list = key == "inputs"         ? &m.inputs
               : key == "outputs"      ? &m.outputs
               : key == "capabilities" ? &m.capabilities
                                       : &m.craft_refs;
        for (std::string& item : parse_front_matter_list(value)) list->push_back(std::move(item));
        preview_block = false;
      }
      continue;
    }
    if (line.starts_with("- ") && list != nullptr) {
      push_unique_value(*list, clean_front_matter_value(line.substr(2)));
    }
  }
  m.inputs = dedupe_values(m.inputs);
  m.outputs = dedupe_values(m.outputs);
  m.capabilities = dedupe_values(m.capabilities);
  m.craft_refs = dedupe_values(m.craft_refs);
  // An empty result becomes none, so that the merge can take over another entry's metadata whole.
  if (m.empty()) return std::nullopt;
  return m;
}

// Expects lowercased text. Declared mode, surface and preview win over guesses, while the guessed
// list values are added to declared ones.
void infer_capability_metadata(std::optional<ChatSkillCapabilityMetadata>& metadata,
                               std::string_view haystack) {
  const bool deck =
      contains_any(haystack, {"ppt", "pptx", "powerpoint", "deck", "slide", "演示", "幻灯片"});
  const bool html = haystack.find("html") != std::string_view::npos;
  const bool design =
      contains_any(haystack, {"design", "设计", "prototype", "原型", "infographic", "信息图"});
  // "html" by itself decides nothing; it chooses between the two kinds of deck. Leaving before the
  // emplace keeps metadata absent for skills without a keyword.
  if (!deck && !design) return;
  if (!metadata) metadata.emplace();
  ChatSkillCapabilityMetadata& m = *metadata;
  auto set_preview = [&](std::string_view type, std::string_view renderer) {
    // A declared preview is kept as a whole, even if it names just an entry and no type.
    if (m.preview) return;
    m.preview = SkillPreviewDescriptor{std::string(type), std::nullopt, std::string(renderer)};
  };
  if (!m.surface) m.surface = "chat";
  // Deck comes before design: "html slide design" gets mode "deck", preview "html_deck" and both
  // deck outputs, and nothing from the design branch.
  if (deck) {
    if (!m.mode) m.mode = "deck";
    push_all(m.inputs, {"brief", "sources"});
    push_all(m.craft_refs, {"anti-ai-slop", "preview-quality-gate"});
    if (html) {
      set_preview("html_deck", "browser");
      push_all(m.outputs, {"pptx", "html_deck"});
      push_all(m.capabilities, {"presentation.html_deck.workflow", "presentation.workflow.run"});
    } else {
      set_preview("office_deck", "office");
      push_all(m.outputs, {"pptx"});
      push_all(m.capabilities, {"presentation.workflow.run"});
    }
  } else {
    if (!m.mode) m.mode = "prototype";
    set_preview("html", "browser");
    push_all(m.outputs, {"html"});
    push_all(m.capabilities, {"design.prototype.workflow"});
  }
}

// The extras add up to 82 at most (10, 24, 8 and 40), so one step of source priority, worth 100,
// outweighs them together. Priority 3 with a description, ten tags, no Python need and a curated
// id gives 300 + 10 + 24 + 8 + 40 = 382.
std::uint32_t chat_skill_score(const ChatSkillCatalogEntry& e, bool curated) {
  std::uint32_t score = static_cast<std::uint32_t>(e.source_priority) * 100;
  if (!is_blank(e.description)) score += 10;
  // Tags beyond the eighth add nothing, so a long tag list cannot push a skill up without limit.
  score += 3 * static_cast<std::uint32_t>(std::min<std::size_t>(e.tags.size(), 8));
  if (!e.requires_python) score += 8;
  if (curated) score += 40;
  return score;
}

std::vector<ChatSkillCatalogEntry> scan_chat_skill_dir(const fs::path& root) {
  std::vector<ChatSkillCatalogEntry> out;
  std::error_code ec;
  // A missing root gives an empty list without a warning; one that exists but cannot be opened is
  // logged below.
  if (!fs::is_directory(fs::status(root, ec))) return out;
  fs::directory_iterator it(root, ec);
  if (ec) {
    NUVRA_LOG_WARN(kChatCatalogLogTarget,
                   "[Skills] 读取聊天技能目录失败: source={}, dir={}, error={}", kSkillsRootLabel,
                   path_display(root), ec.message());
    return out;
  }
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A listing that fails part of the way keeps the entries read so far.
    if (ec) break;
    std::error_code probe;
    const fs::path folder = it->path();
    if (!it->is_directory(probe) || probe) continue;
    // A folder counts when its SKILL.md is there, even unreadable (its text is then empty).
    // Reading first spares a stat per skill; only a failed read asks whether the file exists.
    const fs::path skill_md = folder / std::string(kSkillMdFileName);
    auto bytes = storage::read_file_if_exists(skill_md);
    // The read succeeded but there is no file, so the folder is not a skill.
    if (bytes && !*bytes) continue;
    if (!bytes) {
      (void)fs::status(skill_md, probe);
      if (probe) continue;
    }
    const std::string folder_name = utf8_lossy(folder.filename().string());
    const std::string id = skill_slug(folder_name);
    // A name that leaves nothing in its slug has no id to be merged or selected by.
    if (id.empty()) continue;
    std::string text;
    bool requires_python = false;
    if (bytes && *bytes) {
      text = utf8_lossy(**bytes);
      // The Python check looks at the raw bytes, the other readers at text whose invalid UTF-8 was
      // replaced.
      requires_python = skill_md_requires_python(**bytes);
    }
    const SkillMdHeader header = read_skill_md_header(text);
    const SkillFrontMatter fm = parse_skill_front_matter(text);
    ChatSkillCatalogEntry e;
    e.id = id;
    e.previous_ids = builtin_skill_aliases(root, id);
    std::tie(e.allowed_tools_declared, e.allowed_tools) = read_allowed_tools(text);
    std::optional<ChatSkillCapabilityMetadata> metadata = read_capability_metadata(text);
    // Text, folder path and tags are joined with blanks, so no keyword can arise across a seam. A
    // folder named "my-deck" is thus enough to make its skill a deck.
    std::string haystack = lowercase_unicode(text);
    haystack += ' ';
    haystack += lowercase_unicode(path_display(folder));
    haystack += ' ';
    for (std::size_t i = 0; i < fm.tags.size(); ++i) {
      if (i > 0) haystack += ' ';
      haystack += lowercase_unicode(fm.tags[i]);
    }
    // Must come before the tags are built, so that inferred values become tags too and count in
    // the score.
    infer_capability_metadata(metadata, haystack);
    e.tags = fm.tags;
    if (metadata) {
      if (metadata->mode) e.tags.push_back(*metadata->mode);
      if (metadata->surface) e.tags.push_back(*metadata->surface);
      if (metadata->preview && metadata->preview->type) e.tags.push_back(*metadata->preview->type);
      e.tags.insert(e.tags.end(), metadata->outputs.begin(), metadata->outputs.end());
      e.tags.insert(e.tags.end(), metadata->capabilities.begin(), metadata->capabilities.end());
    }
    e.tags = dedupe_values(e.tags);
    if (header.name && !is_blank(*header.name)) {
      e.name = *header.name;
    } else if (!is_blank(fm.name)) {
      e.name = fm.name;
    } else {
      e.name = read_skill_name(folder, folder_name);
    }
    // A lone ">" or "|" is the YAML mark for a block of text on the following lines, so the other
    // parser's description is used instead. If neither has one, it stays empty.
    if (header.description && !is_blank(*header.description) && trim(*header.description) != ">" &&
        trim(*header.description) != "|") {
      e.description = *header.description;
    } else if (!is_blank(fm.description)) {
      e.description = fm.description;
    }
    e.path = path_display(folder);
    e.source = std::string(kSkillsRootLabel);
    e.requires_python = requires_python;
    e.source_priority = kSkillsRootPriority;
    // Built from the final name and description, hence after both choices above.
    e.starter_prompt = skill_starter_prompt(e.name, e.description);
    // The move empties the local value, so it must follow the tag lines that read it.
    e.capability_metadata = std::move(metadata);
    // Curated ids are not known here; the build sets the final score.
    e.chat_score = chat_skill_score(e, false);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// The kept entry holds its id and its place in the list. A later one of higher priority replaces
// where the skill comes from and its tools, while name, description and prompt are filled in just
// where blank.
void merge_entry(ChatSkillCatalogEntry& kept, ChatSkillCatalogEntry&& later) {
  // Worked out first, because the block below overwrites the priority that the tools rule still
  // depends on.
  const bool higher = later.source_priority > kept.source_priority;
  if (higher) {
    kept.previous_ids = later.previous_ids;
    kept.path = later.path;
    kept.source = later.source;
    kept.source_priority = later.source_priority;
  }
  if (is_blank(kept.name) && !is_blank(later.name)) kept.name = later.name;
  if (is_blank(kept.description) && !is_blank(later.description)) {
    kept.description = later.description;
  }
  if (is_blank(kept.starter_prompt) && !is_blank(later.starter_prompt)) {
    kept.starter_prompt = later.starter_prompt;
  }
  kept.tags.insert(kept.tags.end(), later.tags.begin(), later.tags.end());
  // std::unique drops equal neighbours, so the tags are sorted first: "b", "a" and "b" become "a",
  // "b". Their declared order is lost.
  std::sort(kept.tags.begin(), kept.tags.end());
  kept.tags.erase(std::unique(kept.tags.begin(), kept.tags.end()), kept.tags.end());
  kept.requires_python = kept.requires_python || later.requires_python;
  // List and flag move together, so an empty list keeps its meaning. At equal or lower priority, a
  // declared list replaces an undeclared one.
  if (higher || (later.allowed_tools_declared && !kept.allowed_tools_declared)) {
    kept.allowed_tools = later.allowed_tools;
    kept.allowed_tools_declared = later.allowed_tools_declared;
  }
  if (!later.capability_metadata) return;
  if (!kept.capability_metadata) {
    kept.capability_metadata = std::move(later.capability_metadata);
    return;
  }
  ChatSkillCapabilityMetadata& k = *kept.capability_metadata;
  ChatSkillCapabilityMetadata& l = *later.capability_metadata;
  // Single values fill gaps, and the lists below take in the later entry's values.
  if (!k.mode) k.mode = l.mode;
  if (!k.surface) k.surface = l.surface;
  if (!k.preview) k.preview = l.preview;
  for (const std::string& v : l.inputs) push_unique_value(k.inputs, v);
  for (const std::string& v : l.outputs) push_unique_value(k.outputs, v);
  for (const std::string& v : l.capabilities) push_unique_value(k.capabilities, v);
  for (const std::string& v : l.craft_refs) push_unique_value(k.craft_refs, v);
}

}  // namespace

Result<std::vector<ChatSkillCatalogEntry>> build_chat_skill_catalog(
    const SkillVisibilityScope& scope, const std::string* registry_text) {
  // Loaded before the scan, so a failure ends the build before any skill folder is read.
  NUVRA_TRY_LET(SurfaceSkillGovernance governance,
                load_surface_skill_governance("chat", scope, registry_text));
  const std::vector<std::string> curated_ids = curated_template_ids();
  const std::set<std::string, std::less<>> curated(curated_ids.begin(), curated_ids.end());

  std::vector<ChatSkillCatalogEntry> merged;
  std::map<std::string, std::size_t, std::less<>> by_key;
  for (ChatSkillCatalogEntry& e : scan_chat_skill_dir(skills_component_dir())) {
    std::string key = skill_slug(is_blank(e.id) ? e.name : e.id);
    if (key.empty()) continue;
    // Holds an index and not a pointer, since `merged` may move its entries as it grows. Folders
    // "My Skill" and "my-skill" share the key "my-skill" and become one entry.
    auto [it, inserted] = by_key.emplace(std::move(key), merged.size());
    if (inserted) {
      merged.push_back(std::move(e));
    } else {
      merge_entry(merged[it->second], std::move(e));
    }
  }
  for (ChatSkillCatalogEntry& e : merged) {
    if (is_blank(e.starter_prompt)) e.starter_prompt = skill_starter_prompt(e.name, e.description);
    // Scored again because a merge can change priority, tags and the Python need, and because the
    // curated bonus is known here.
    e.chat_score = chat_skill_score(e, curated.contains(skill_slug(e.id)));
  }
  std::vector<std::pair<std::string, ChatSkillCatalogEntry>> keyed;
  keyed.reserve(merged.size());
  // Lowercases each name once instead of at every comparison. std::move is just a cast, so the
  // name is still intact when it is read in the same call.
  for (ChatSkillCatalogEntry& e : merged)
    keyed.emplace_back(lowercase_unicode(e.name), std::move(e));
  // Higher score, priority and source text come first, then name and id in ascending order. With
  // equal scores and origin, "alpha" precedes "Beta", since the lowercased names are compared.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const ChatSkillCatalogEntry& x = a.second;
    const ChatSkillCatalogEntry& y = b.second;
    if (x.chat_score != y.chat_score) return x.chat_score > y.chat_score;
    if (x.source_priority != y.source_priority) return x.source_priority > y.source_priority;
    if (x.source != y.source) return x.source > y.source;
    if (a.first != b.first) return a.first < b.first;
    return x.id < y.id;
  });
  // The views point into `governance`, which stays alive and unchanged to the end of the function.
  const std::set<std::string_view> visible(governance.selected_skill_ids.begin(),
                                           governance.selected_skill_ids.end());
  std::vector<ChatSkillCatalogEntry> out;
  for (auto& [name, e] : keyed) {
    const std::string slug = skill_slug(e.id);
    // Filtering keeps the order just made. A skill that governance did not select is left out,
    // however high its score.
    if (!visible.contains(slug)) continue;
    if (auto ref = governance.revision_ref_by_skill.find(slug);
        ref != governance.revision_ref_by_skill.end()) {
      e.governance_revision_ref = ref->second;
    }
    if (auto caps = governance.required_capability_refs_by_skill.find(slug);
        caps != governance.required_capability_refs_by_skill.end()) {
      e.required_capability_refs = caps->second;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace nuvra::commands::skills::chat_catalog
