// The chat skill catalog: front-matter readers and inference, entries and scores, the merge by
// slug, the order, the governance filter; the refresh with its sync-once flag, the fingerprint
// that spares the reconcile, read-only mode and the slow-refresh line; the command.
#include "commands/skills/chat_catalog/chat_catalog.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/skills/chat_catalog/catalog_refresh.h"
#include "commands/skills/reconciliation.h"
#include "commands/skills/skill_test_fixture.h"
#include "utils/json_reader.h"
#include "utils/logging.h"

namespace nuvra::commands::skills::chat_catalog {
namespace {

namespace fs = std::filesystem;
using skills::testing::write_text;

// The reader matches exact key spellings, collapses repeated ids and keeps the order of first
// appearance. A declaration without tools stays distinct from no declaration: the first returns
// true with an empty list, the second false.
TEST(ChatCatalogReadersTest, AllowedToolsOnlyUnderTheirKeys) {
  // The second Read is dropped as a duplicate, and the blank line does not end the list, so Write
  // is still picked up.
  auto [declared, tools] =
      read_allowed_tools("---\nname: x\nallowedTools:\n  - Read\n  - Read\n\n  - Write\n---\n");
  EXPECT_TRUE(declared);
  EXPECT_EQ(tools, (std::vector<std::string>{"Read", "Write"}));
  // A value on the key's own line completes the list, so the Grep item below it is not added.
  auto inline_list = read_allowed_tools("---\nallowed_tools: [Bash, Read]\n  - Grep\n---\n");
  EXPECT_TRUE(inline_list.first);
  EXPECT_EQ(inline_list.second, (std::vector<std::string>{"Bash", "Read"}));
  // The hyphenated spelling is not one of the accepted keys and leaves the skill undeclared.
  auto dashed = read_allowed_tools("---\nallowed-tools: [Read]\n---\n");
  EXPECT_FALSE(dashed.first);
  EXPECT_TRUE(dashed.second.empty());
  // The next key closes the open list. Read therefore belongs to "other", while the bare key still
  // counts as a declaration.
  auto closed = read_allowed_tools("---\nallowedToolIds:\nother: 1\n  - Read\n---\n");
  EXPECT_TRUE(closed.first);
  EXPECT_TRUE(closed.second.empty());
  // Without the opening --- line there is no front matter, so a well-formed key in plain text
  // declares nothing.
  EXPECT_FALSE(read_allowed_tools("no front matter\nallowedTools: [Read]").first);
}

// Values are read only inside a known section, here metadata, nuvra and od. The preview may be a
// single value with sibling keys or a nested block, and both forms fill the same descriptor.
TEST(ChatCatalogReadersTest, CapabilityMetadataSectionsAndPreviewBlock) {
  auto m = read_capability_metadata(
      "---\nname: x\nmetadata:\n  preview: html\n  renderer: iframe\n  outputs: [a, b]\n"
      "    - c\n  craft: [k]\n---\n");
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->preview);
  EXPECT_EQ(m->preview->type, "html");
  EXPECT_EQ(m->preview->renderer, "iframe");
  // Unlike the allowed tools, an inline list here stays open for the indented items below it: [a,
  // b] followed by "- c" gives three outputs.
  EXPECT_EQ(m->outputs, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(m->craft_refs, std::vector<std::string>{"k"});
  // A renderer line without a preview line before it is ignored.
  EXPECT_FALSE(read_capability_metadata("---\nmetadata:\n  renderer: iframe\n---\n"));
  // Keys outside the sections, and an empty mode, leave nothing.
  EXPECT_FALSE(read_capability_metadata("---\nmode: deck\nother:\n  mode: deck\n---\n"));
  // A quoted empty string counts as absent, so surface stays unset while the mode alone is enough
  // to produce metadata.
  auto mode = read_capability_metadata("---\nnuvra:\n  mode: deck\n  surface: ''\n---\n");
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->mode, "deck");
  EXPECT_FALSE(mode->surface);
  // A nested preview block: its fields only while it is open.
  auto nested = read_capability_metadata(
      "---\nod:\n  preview:\n    type: html_deck\n    entry: index.html\n  inputs: [brief]\n"
      "  type: other\n---\n");
  // The inputs key ends the preview block, so the later "type: other" at section level must not
  // replace html_deck.
  ASSERT_TRUE(nested && nested->preview);
  EXPECT_EQ(nested->preview->type, "html_deck");
  EXPECT_EQ(nested->preview->entry, "index.html");
  EXPECT_EQ(nested->inputs, std::vector<std::string>{"brief"});
}

// Absent fields are left out of the JSON instead of being written as null, and reading the text
// back must give an equal descriptor. The cases cover no field, one, two and all three.
TEST(ChatCatalogReadersTest, PreviewDescriptorLeavesOutAbsentValues) {
  const struct {
    SkillPreviewDescriptor preview;
    std::string text;
  } cases[] = {
      {{}, "{}"},
      {{"html", std::nullopt, std::nullopt}, R"({"type":"html"})"},
      {{std::nullopt, "index.html", "iframe"}, R"({"entry":"index.html","renderer":"iframe"})"},
      {{"html_deck", "index.html", "iframe"},
       R"({"type":"html_deck","entry":"index.html","renderer":"iframe"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_json_text(c.preview), c.text);
    auto read = from_json_text<SkillPreviewDescriptor>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().text();
    EXPECT_EQ(*read, c.preview) << c.text;
  }
}

// Deck words are tried before design words, and "html" in the text decides between a browser deck
// and an office deck. With no match the metadata stays unset, so an ordinary skill gets no empty
// block.
TEST(ChatCatalogReadersTest, InferenceFillsOnlyWhatIsAbsent) {
  struct Case {
    std::string haystack;
    std::optional<std::string> mode;
    std::optional<std::string> preview;
    std::vector<std::string> outputs;
  };
  // The second text matches both kinds and still comes out as a deck. Without "html" in it, the
  // preview is office_deck and the only output is pptx.
  const std::vector<Case> cases = {
      {"builds a powerpoint with html", "deck", "html_deck", {"pptx", "html_deck"}},
      {"幻灯片 and design", "deck", "office_deck", {"pptx"}},
      {"a 原型 tool", "prototype", "html", {"html"}},
      {"plain notes", std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::optional<ChatSkillCapabilityMetadata> m;
    infer_capability_metadata(m, c.haystack);
    EXPECT_EQ(m.has_value(), c.mode.has_value()) << c.haystack;
    // The plain case leaves the optional empty, and dereferencing it below would be undefined
    // behaviour.
    if (!m) continue;
    EXPECT_EQ(m->mode, c.mode);
    EXPECT_EQ(m->surface, "chat");
    EXPECT_EQ(m->preview->type, c.preview);
    EXPECT_EQ(m->outputs, c.outputs);
  }
  // Filling works field by field: the declared mode and outputs survive, while the missing preview
  // is still taken from the word "deck" and gets the office renderer.
  std::optional<ChatSkillCapabilityMetadata> declared = ChatSkillCapabilityMetadata{};
  declared->mode = "custom";
  declared->outputs = {"pptx"};
  infer_capability_metadata(declared, "deck");
  EXPECT_EQ(declared->mode, "custom");
  EXPECT_EQ(declared->outputs, std::vector<std::string>{"pptx"});
  EXPECT_EQ(declared->preview->renderer, "office");
}

TEST(ChatCatalogReadersTest, ScoreFromItsParts) {
  ChatSkillCatalogEntry e;
  e.source_priority = 1;
  e.description = "Does it";
  e.tags = {"a", "b", "c", "d", "e"};
  // 100 for priority 1, 10 for the description, 15 for five tags, 8 without Python and 40 for
  // curated make 173.
  EXPECT_EQ(chat_skill_score(e, true), 173u);
  e.tags.assign(12, "t");
  e.requires_python = true;
  e.description = "  ";
  // Twelve tags count as eight, giving 24. The blank description earns nothing and needing Python
  // forfeits the 8, so 100 + 24 = 124.
  EXPECT_EQ(chat_skill_score(e, false), 124u);
}

class ChatCatalogTest : public skills::testing::SkillStoreTest {
 protected:
  // EXPECT is used because ASSERT cannot return from a function with a value. On failure the
  // caller gets an empty list, which a size check in the test then catches.
  std::vector<ChatSkillCatalogEntry> build(SkillVisibilityScope scope = {}) {
    auto catalog = build_chat_skill_catalog(scope);
    EXPECT_TRUE(catalog) << catalog.error().text();
    return catalog ? *catalog : std::vector<ChatSkillCatalogEntry>{};
  }
  // Keeps the catalog's order, so a comparison with a literal list also checks the ranking.
  static std::vector<std::string> ids(const std::vector<ChatSkillCatalogEntry>& catalog) {
    std::vector<std::string> out;
    for (const auto& e : catalog) out.push_back(e.id);
    return out;
  }
};

// Follows one skill from its SKILL.md to a finished entry. The description is in mixed case, so
// "PowerPoint" and "HTML" are recognised only because the text is lower-cased before inference.
TEST_F(ChatCatalogTest, DeckBuilderInferredFromItsText) {
  install_published({{"deck-builder", "Deck Builder", "Makes PowerPoint decks as HTML"}});
  // The folder now has a space and capitals, yet the id must still be the slug under which the
  // skill was published, or governance would not find it.
  fs::rename(skills_dir() / "deck-builder", skills_dir() / "Deck Builder");
  const std::vector<ChatSkillCatalogEntry> catalog = build();
  ASSERT_EQ(catalog.size(), 1u);
  const ChatSkillCatalogEntry& e = catalog[0];
  EXPECT_EQ(e.id, "deck-builder");
  EXPECT_EQ(e.name, "Deck Builder");
  EXPECT_EQ(e.path, (skills_dir() / "Deck Builder").string());
  EXPECT_EQ(e.source, "nuvra");
  EXPECT_EQ(e.source_priority, 1);
  ASSERT_TRUE(e.capability_metadata);
  EXPECT_EQ(e.capability_metadata->mode, "deck");
  EXPECT_EQ(e.capability_metadata->preview->type, "html_deck");
  EXPECT_EQ(e.capability_metadata->preview->renderer, "browser");
  EXPECT_EQ(e.capability_metadata->outputs, (std::vector<std::string>{"pptx", "html_deck"}));
  // The inferred mode, surface, preview type, outputs and capabilities also become tags. These six
  // are the tags counted in the score below: 100 + 10 + 18 + 8 = 136.
  for (const char* tag : {"deck", "chat", "html_deck", "pptx", "presentation.html_deck.workflow",
                          "presentation.workflow.run"}) {
    EXPECT_NE(std::find(e.tags.begin(), e.tags.end(), tag), e.tags.end()) << tag;
  }
  ASSERT_TRUE(e.governance_revision_ref);
  EXPECT_TRUE(e.governance_revision_ref->ends_with(":published"));
  EXPECT_EQ(e.starter_prompt, "请使用「Deck Builder」技能帮我处理：Makes PowerPoint decks as HTML");
  EXPECT_EQ(e.chat_score, 100u + 10u + 3u * 6u + 8u);
}

// Covers the ranking and the filter together: "hidden" is installed without being published and
// must not appear in the result.
TEST_F(ChatCatalogTest, OnlyWhatGovernanceAdmitsInScoreOrder) {
  install_published({{"zeta", "zeta", "Z"},
                     {"alpha", "Alpha", ""},
                     {"beta", "beta", ""},
                     {"hidden", "Hidden", "Not published", true, false}});
  // Two tags more than the others; names decide between equal scores.
  write_text(skills_dir() / "zeta" / "SKILL.md",
             "---\nname: zeta\ndescription: Z\ntags: [a, b]\n---\n");
  // "nuvra-deck-design" is curated: 40 more than any other.
  install_published({{"nuvra-deck-design", "Deck Design", "Designs"}});
  EXPECT_EQ(ids(build()), (std::vector<std::string>{"nuvra-deck-design", "zeta", "alpha", "beta"}));
  // A description, five tags (deck, chat, office_deck, pptx, presentation.workflow.run), no
  // Python, curated.
  EXPECT_EQ(build()[0].chat_score, 100u + 10u + 3u * 5u + 8u + 40u);
  // A folder added by hand is a skill on disk but not one governance lets the chat see.
  skills::testing::write_skill(skills_dir() / "by-hand", "By Hand");
  // Reconciling makes the registry aware of the new folder but does not publish it, so the catalog
  // keeps its four entries.
  ASSERT_TRUE(reconcile_skills_registry());
  EXPECT_EQ(build().size(), 4u);
}

// A directory named SKILL.md exists but has no text to read. The entry is kept with the folder
// name as its name, whereas a folder without SKILL.md is skipped.
TEST_F(ChatCatalogTest, AFolderCountsWhenItsSkillMdIsThereEvenUnreadable) {
  const fs::path root = temp_path() / "scan";
  write_text(root / "plain" / "SKILL.md", "---\nname: Plain\n---\npip install x\n");
  fs::create_directories(root / "dirmd" / "SKILL.md");
  fs::create_directories(root / "empty");
  std::vector<ChatSkillCatalogEntry> scanned = scan_chat_skill_dir(root);
  // The scan returns entries in no fixed order, so they are sorted before being checked by index.
  std::ranges::sort(scanned, {}, &ChatSkillCatalogEntry::id);
  ASSERT_EQ(scanned.size(), 2u);
  EXPECT_EQ(scanned[0].id, "dirmd");
  EXPECT_EQ(scanned[0].name, "dirmd");
  EXPECT_FALSE(scanned[0].requires_python);
  EXPECT_EQ(scanned[1].id, "plain");
  EXPECT_EQ(scanned[1].name, "Plain");
  // The requirement is detected from the "pip install" line in the body, as the front matter says
  // nothing about Python.
  EXPECT_TRUE(scanned[1].requires_python);
}

// "My Skill" and "my_skill" both reduce to the slug my-skill. Only the second folder declares
// tools, and its declaration must survive the merge.
TEST_F(ChatCatalogTest, FoldersOfOneSlugMergeIntoOneEntry) {
  install_published({{"my-skill", "My Skill", "From one"}});
  fs::rename(skills_dir() / "my-skill", skills_dir() / "My Skill");
  write_text(skills_dir() / "my_skill" / "SKILL.md",
             "---\nname: my_skill\ndescription: From two\ntags: [x]\nallowedTools:\n  - Read\n"
             "---\n");
  const std::vector<ChatSkillCatalogEntry> catalog = build();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].id, "my-skill");
  EXPECT_TRUE(catalog[0].allowed_tools_declared);
  EXPECT_EQ(catalog[0].allowed_tools, std::vector<std::string>{"Read"});
}

// The sync has to come before the reconcile, which registers the copied folder; the renamed skill
// then carries its former id, docx, into the entry and its JSON.
TEST_F(ChatCatalogTest, PreviousIdsOfTheProgramsOwnCopy) {
  const fs::path builtin = temp_path() / "builtin";
  skills::testing::write_skill(builtin / "nuvra-word", "Word");
  ASSERT_TRUE(sync_builtin_skills(builtin));
  ASSERT_TRUE(reconcile_skills_registry());
  const std::vector<ChatSkillCatalogEntry> catalog = build();
  ASSERT_EQ(catalog.size(), 1u);
  EXPECT_EQ(catalog[0].previous_ids, std::vector<std::string>{"docx"});
  EXPECT_NE(to_json_text(catalog[0]).find("\"previousIds\":[\"docx\"]"), std::string::npos);
}

// An invalid scope error reaches the caller unchanged, while a store without skills is a success
// with an empty catalog.
TEST_F(ChatCatalogTest, GovernanceFailuresAreTheCatalogs) {
  EXPECT_EQ(build_chat_skill_catalog({std::string("no such"), {}, {}}).error().text(),
            "skill_scope_invalid");
  EXPECT_TRUE(build().empty());
}

// Counts what a refresh starts; the real reconcile runs underneath.
struct CountingSteps {
  // Atomic because the concurrent test calls the steps from eight threads.
  std::atomic<int> syncs{0};
  std::atomic<int> reconciles{0};
  Status sync_answer = ok();
  std::chrono::milliseconds sync_pause{0};
  // The returned steps hold a pointer to this object, so it must outlive every refresh that uses
  // them.
  CatalogRefreshSteps steps() {
    return CatalogRefreshSteps{[this]() -> Result<std::size_t> {
                                 ++syncs;
                                 std::this_thread::sleep_for(sync_pause);
                                 if (!sync_answer) return fail(sync_answer.error());
                                 return std::size_t{0};
                               },
                               [this]() -> Status {
                                 ++reconciles;
                                 NUVRA_TRY(reconcile_skills_registry());
                                 return ok();
                               }};
  }
};

// One state serves all refreshes of a test, which is how the sync-once flag and the last
// fingerprint carry over from call to call.
class CatalogRefreshTest : public ChatCatalogTest {
 protected:
  Result<std::vector<ChatSkillCatalogEntry>> refresh() {
    return refresh_chat_skill_catalog({}, state_, counting_.steps());
  }
  // Moves the time forward from the file's own stamp, so the change shows even on file systems
  // with coarse timestamps and without sleeping.
  void touch_later(const fs::path& path) {
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
  }
  CatalogRefreshState state_;
  CountingSteps counting_;
};

// The fingerprint covers SKILL.md times, skills in nested folders and the registry file. Each
// change below must cause exactly one further reconcile, and none may repeat the sync.
TEST_F(CatalogRefreshTest, AnUnchangedFolderIsNotReconciledAgain) {
  install_published({{"deck", "Deck"}});
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(refresh());
  EXPECT_EQ(counting_.syncs, 1);
  EXPECT_EQ(counting_.reconciles, 1);
  touch_later(skills_dir() / "deck" / "SKILL.md");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(counting_.reconciles, 2);
  skills::testing::write_skill(skills_dir() / "pack" / "inner", "Inner");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(counting_.reconciles, 3);
  // The extra space leaves the JSON valid but changes the file, which is enough to trigger a
  // reconcile.
  write_text(registry_path(), skills::testing::read_text(registry_path()) + " ");
  ASSERT_TRUE(refresh());
  EXPECT_EQ(counting_.reconciles, 4);
  // Whatever the previous reconcile did to the registry must not count as a new change, or each
  // refresh would trigger the next.
  ASSERT_TRUE(refresh());
  EXPECT_EQ(counting_.reconciles, 4);
  EXPECT_EQ(counting_.syncs, 1);
}

// The build takes the registry the refresh saw last: a reconcile that rewrote it, whether it
// then succeeded or failed, is what the catalog shows.
TEST_F(CatalogRefreshTest, TheCatalogShowsTheRegistryAReconcileLeftBehind) {
  install_published({{"deck", "Deck"}, {"memo", "Memo"}, {"notes", "Notes"}});
  ASSERT_EQ(refresh()->size(), 3u);
  struct Case {
    const char* unpublished;
    bool reconcile_fails;
    std::vector<std::string> shown;
  };
  // The cases build on each other because the registry is kept between them: the first leaves deck
  // and memo, the second removes memo as well.
  const Case cases[] = {{"notes", false, {"deck", "memo"}}, {"memo", true, {"deck"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unpublished);
    // Without a changed fingerprint the refresh would skip the reconcile and the replaced step
    // would not run.
    touch_later(skills_dir() / "deck" / "SKILL.md");
    CatalogRefreshSteps steps = counting_.steps();
    steps.reconcile_registry = [&]() -> Status {
      NUVRA_TRY_LET(SkillsRegistry registry, load_skills_registry());
      std::erase_if(registry.governance_revisions,
                    [&](const SkillGovernanceRevision& r) { return r.skill_id == c.unpublished; });
      NUVRA_TRY(save_skills_registry(registry));
      // The registry is already saved at this point, so the failure must neither fail the refresh
      // nor bring back the older content.
      if (c.reconcile_fails) return fail("half way");
      return ok();
    };
    auto catalog = refresh_chat_skill_catalog({}, state_, steps);
    ASSERT_TRUE(catalog) << catalog.error().text();
    std::vector<std::string> shown = ids(*catalog);
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.shown);
  }
}

// With no registry there is no fingerprint to compare, so nothing can spare the reconcile. Both
// steps fail here, yet each refresh still answers with a catalog.
TEST_F(CatalogRefreshTest, WithoutARegistryFileEveryRefreshReconciles) {
  EXPECT_FALSE(skills_fingerprint());
  counting_.sync_answer = fail("broken resources");
  log::CaptureSink sink("warn");
  CatalogRefreshSteps no_registry = counting_.steps();
  // Replaces the real reconcile, which could create the registry file and end the condition under
  // test.
  no_registry.reconcile_registry = [this]() -> Status {
    ++counting_.reconciles;
    return fail("nope");
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(refresh_chat_skill_catalog({}, state_, no_registry));
  EXPECT_EQ(counting_.reconciles, 3);
  EXPECT_EQ(counting_.syncs, 1);
  int sync_failures = 0;
  int reconcile_failures = 0;
  for (const std::string& line : sink.lines()) {
    sync_failures +=
        line.find("[Skills] 同步 Nuvra 内置 skills 失败: broken resources") != std::string::npos;
    reconcile_failures +=
        line.find("[Skills] 刷新聊天技能目录前更新注册表失败: nope") != std::string::npos;
  }
  // A failed sync still uses up the once-only flag, so it is logged once in three refreshes, while
  // the reconcile is retried and logged each time.
  EXPECT_EQ(sync_failures, 1);
  EXPECT_EQ(reconcile_failures, 3);
}

// A read-only refresh must also leave the sync-once flag unset, so that the first refresh after
// the mode ends still performs the sync.
TEST_F(CatalogRefreshTest, ReadOnlyModeSyncsAndReconcilesNothing) {
  install_published({{"deck", "Deck"}});
  set_read_only(true);
  auto catalog = refresh();
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->size(), 1u);
  EXPECT_EQ(counting_.syncs, 0);
  EXPECT_EQ(counting_.reconciles, 0);
  set_read_only(false);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(counting_.syncs, 1);
}

TEST_F(CatalogRefreshTest, EightFirstRefreshesAtOnceSyncOnce) {
  install_published({{"deck", "Deck"}});
  // Keeps the first sync running long enough for the other threads to arrive during it, when a
  // flag checked without coordination would let several through.
  counting_.sync_pause = std::chrono::milliseconds(200);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (refresh()) ++answered;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(counting_.syncs, 1);
}

TEST_F(CatalogRefreshTest, SlowRefreshesAreLogged) {
  install_published({{"deck", "Deck"}});
  // The pause makes the first refresh slow enough to be logged. The second skips the sync, and the
  // pause with it, so just one line is expected.
  counting_.sync_pause = std::chrono::milliseconds(520);
  log::CaptureSink sink("info");
  ASSERT_TRUE(refresh());
  ASSERT_TRUE(refresh());
  std::vector<std::string> slow;
  for (const std::string& line : sink.lines()) {
    if (line.find("[SkillsPerf] chat catalog refresh=") != std::string::npos) slow.push_back(line);
  }
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_NE(slow[0].find("ms total="), std::string::npos);
}

// The scope may be left out. An unknown project fails with the governance error, whereas a scope
// of the wrong type is rejected while the arguments are decoded.
TEST_F(ChatCatalogTest, TheCommandTakesAnOptionalScope) {
  install_published({{"deck", "Deck"}});
  auto answer = call("get_chat_skills_catalog", "{}");
  ASSERT_TRUE(answer.ok) << answer.json;
  auto list = json::parse(answer.json);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->as_array().size(), 1u);
  EXPECT_EQ(list->at(0).at("id"), "deck");
  auto scoped = call("get_chat_skills_catalog", R"({"scope":{"projectId":"missing"}})");
  EXPECT_FALSE(scoped.ok);
  EXPECT_EQ(scoped.error(), "skill_scope_unavailable");
  auto bad = call("get_chat_skills_catalog", R"({"scope":"x"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error().starts_with("invalid args `scope` for command `get_chat_skills_catalog`"))
      << bad.error();
}

}  // namespace
}  // namespace nuvra::commands::skills::chat_catalog
