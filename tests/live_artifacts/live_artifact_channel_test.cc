// Live artifacts in head-less nuvra_desktop through its outside test channel, as the page
// drives them: every format created, found by title, refreshed, versioned, revised under its
// guard, restored, used as an interactive page, checked, shared and reconciled; then the
// program is killed and everything reads back. A second process holding an artifact's
// mutation lock makes each change of that artifact fail at once and leaves the others alone.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_packages.h"
#include "domain/live_artifacts/live_artifact_test_fixture.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/file_lock.h"
#include "storage/sqlite.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/json_keys.h"
#include "utils/hash.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Each test runs against a real desktop process: start_desktop opens the asked number of
// connections and must come before the first command. The inherited calls send a command and check
// its outcome, ok expecting an answer and refused an error text, and a leading number picks the
// connection. The helpers here only shape requests and find an artifact's files, so a test can
// compare what the program answers with what it left on disk and in the database.
class LiveArtifactChannelTest : public testing::DesktopChannelTest {
 protected:
  LiveArtifactChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}

  // Builds the create request and hands back the record the program answers. The kind follows the
  // format: "markdown" makes a live_document, and every other format, interactive pages included,
  // a live_dashboard.
  bj::value create(std::string id, std::string format, std::string title, bj::object extra = {}) {
    bj::object in{{"artifactId", id},
                  {"kind", format == "markdown" ? "live_document" : "live_dashboard"},
                  {"title", title},
                  {"documentFormat", format}};
    // The extras are written last, so an extra with the name of a default field replaces it.
    for (auto& kv : extra) in[kv.key()] = kv.value();
    return ok("live_artifact_create", bj::object{{"input", in}});
  }
  // The folder is taken from the record's manifestPath instead of being rebuilt from the id, so
  // the tests do not depend on where artifacts are stored. A null record or one without the path
  // throws and fails the test.
  static fs::path folder_of(const bj::value& record) {
    return fs::path(std::string(record.at("manifestPath").as_string())).parent_path();
  }
  // For the commands that take artifactId at the top level; those that wrap their fields go
  // through input() below.
  static bj::value id_arg(std::string_view id) { return bj::object{{"artifactId", id}}; }
  static bj::value input(bj::object in) { return bj::object{{"input", std::move(in)}}; }
  static bj::value read_json(const fs::path& path) { return bj::parse(testing::read_file(path)); }
  // Counts newline characters, so a history entry counts only once its closing newline is written.
  std::size_t history_lines(const fs::path& folder) {
    const std::string text = testing::read_file(folder / "refreshes.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
};

// The steps build on each other: the headline moves from Q1 to Q2 to Q3 and back to Q2, and the
// later counts of versions, history lines and artifacts depend on each earlier step having run
// once.
TEST_F(LiveArtifactChannelTest, AnArtifactsWholeLifeAcrossAKill) {
  // Two connections, so that what one changes can be read or contested through the other.
  start_desktop(2);
  // The template shows data.headline, so the h1 in preview.html tells which data the artifact
  // currently holds.
  const bj::value board = create("board", "html_template_v1", "Sales Board",
                                 {{"templateHtml", "<h1>{{data.headline}}</h1>"},
                                  {"dataJson", bj::object{{"headline", "Q1"}}}});
  const bj::value tool = create(
      "tool", "interactive_html_v1", "Pricing Tool",
      {{"templateHtml", "<div id=\"app\">{{data.n}}</div>"}, {"dataJson", bj::object{{"n", 1}}}});
  // A markdown artifact carries its text in dataJson.markdown and needs no template.
  const bj::value notes =
      create("notes", "markdown", "Meeting Notes",
             {{"dataJson", bj::object{{"markdown", "# Notes\n\n[site](https://example.com)"}}}});
  const fs::path folder = folder_of(board);
  EXPECT_NE(testing::read_file(folder / "preview.html").find("<h1>Q1</h1>"), std::string::npos);
  EXPECT_NE(testing::read_file(folder_of(tool) / "preview.html").find("Content-Security-Policy"),
            std::string::npos);
  // The link's target has to survive the rendering from markdown to HTML.
  EXPECT_NE(testing::read_file(folder_of(notes) / "preview.html").find("https://example.com"),
            std::string::npos);
  // Kind and title both differ from the first board, so the id alone decides that this is a
  // duplicate.
  EXPECT_EQ(refused("live_artifact_create",
                    input({{"artifactId", "board"}, {"kind", "live_table"}, {"title", "again"}})),
            "live artifact already exists");

  // The lower-case "sales" has to find "Sales Board": the title search ignores case and matches a
  // part of the title.
  const bj::value found =
      ok(1, "live_artifact_list", bj::object{{"query", bj::object{{"titleQuery", "sales"}}}});
  // An assertion that stops the test, because the next line reads element 0.
  ASSERT_EQ(found.as_array().size(), 1u);
  EXPECT_EQ(found.as_array()[0].at("artifactId"), "board");

  // Refresh: begin, a second begin refused, commit with its trail, history line and row.
  const bj::value lock = ok("live_artifact_begin_refresh", id_arg("board"));
  // The id answered by begin is needed twice: the commit must name it, and the refresh's trail
  // folder carries it as its name.
  const std::string refresh(lock.at("refreshId").as_string());
  EXPECT_TRUE(refresh.starts_with("refresh-"));
  // The first begin is still open, so a second one is refused at once instead of waiting for it.
  EXPECT_EQ(refused("live_artifact_begin_refresh", id_arg("board"), 1),
            "live artifact refresh is already locked");
  const bj::value committed =
      ok("live_artifact_commit_refresh", input({{"artifactId", "board"},
                                                {"refreshId", refresh},
                                                {"dataJson", bj::object{{"headline", "Q2"}}}}));
  // The commit answers the record nested under "artifact", unlike create, which answers the record
  // itself.
  EXPECT_EQ(committed.at("artifact").at("refreshStatus"), "succeeded");
  // The sets are compared whole, so a file added to the trail fails here just as a missing one
  // does.
  EXPECT_EQ(testing::names_in(folder / "refresh-trail" / refresh),
            (std::set<std::string>{"data.json", "manifest.json", "preview.html", "provenance.json",
                                   "refresh.json", "template.html"}));
  // Begin, the refused begin and the commit together leave a single line: history grows when a
  // refresh ends, not when it starts.
  EXPECT_EQ(history_lines(folder), 1u);
  EXPECT_NE(testing::read_file(folder / "preview.html").find("<h1>Q2</h1>"), std::string::npos);
  // Read straight from the table, so the indexed row is checked apart from the answer the command
  // gave.
  EXPECT_EQ(storage::first_column_text(
                "SELECT refresh_status FROM live_artifacts WHERE artifact_id = 'board'"),
            "succeeded");
  // The commit has already ended the refresh, so there is no staging to remove. The cancel still
  // succeeds, sets the status to cancelled and adds its own history line, which makes two.
  const bj::value cancelled = ok("live_artifact_cancel_refresh", input({{"artifactId", "board"}}));
  EXPECT_EQ(cancelled.at("stagingRemoved"), false);
  EXPECT_EQ(cancelled.at("artifact").at("refreshStatus"), "cancelled");
  EXPECT_EQ(history_lines(folder), 2u);

  // A version, a guarded revision, a restore that first keeps what it replaces.
  const bj::value version =
      ok("live_artifact_create_version", input({{"artifactId", "board"}, {"label", "Q2"}}));
  const std::string template_text = testing::read_file(folder / "template.html");
  // An expected hash without preserveBeforeRevisionRunId is refused for the missing field. The
  // same wrong hash gets another error below, so this check comes before the hashes are compared.
  EXPECT_EQ(refused("live_artifact_update",
                    input({{"artifactId", "board"}, {"expectedTemplateSha256", "00"}})),
            "artifact_revision_precondition_required");
  // With the run id present the hash is compared, and "00" does not match the current template.
  EXPECT_EQ(refused("live_artifact_update", input({{"artifactId", "board"},
                                                   {"expectedTemplateSha256", "00"},
                                                   {"preserveBeforeRevisionRunId", "run-1"}})),
            "artifact_revision_source_changed");
  // An update with neither guard field goes straight through. It changes both title and data, so
  // the restore has two things to undo.
  const bj::value revised =
      ok("live_artifact_update", input({{"artifactId", "board"},
                                        {"title", "Sales Board Q3"},
                                        {"dataJson", bj::object{{"headline", "Q3"}}}}));
  EXPECT_EQ(revised.at("title"), "Sales Board Q3");
  const bj::value restored =
      ok("live_artifact_restore_version", input({{"artifactId", "board"},
                                                 {"versionId", version.at("versionId")},
                                                 {"saveCurrentBeforeRestore", true}}));
  // The Q3 state was kept as a version of its own before being replaced, because the restore asked
  // for it.
  EXPECT_FALSE(restored.at("savedCurrentVersion").is_null());
  EXPECT_NE(testing::read_file(folder / "preview.html").find("<h1>Q2</h1>"), std::string::npos);
  // The labelled Q2 version and the Q3 state saved by the restore.
  EXPECT_EQ(ok("live_artifact_list_versions", id_arg("board")).as_array().size(), 2u);
  (void)template_text;

  // The interactive page's state: 101 interactions keep the newest 100.
  for (int i = 0; i < 101; ++i) {
    // The interactions alternate between connections 0 and 1, so both have to add to one shared
    // history. n runs from 0 to 100.
    ok(i % 2, "live_artifact_update_workspace_state",
       input({{"artifactId", "tool"}, {"interactionJson", bj::object{{"n", i}}}}));
  }
  const bj::value state = ok("live_artifact_get_workspace_state", id_arg("tool"));
  ASSERT_EQ(state.at("interactionHistoryJson").as_array().size(), 100u);
  // The history is ordered oldest first. With 101 entries and room for 100, the entry n = 0 falls
  // out and n = 1 becomes the front.
  EXPECT_EQ(state.at("interactionHistoryJson").as_array().front().at("n"), 1);

  // Reports.
  EXPECT_EQ(ok("live_artifact_doctor", bj::object{}).at("scannedArtifacts"), 3);
  // The three artifacts are board, tool and notes; the refused second "board" must not have added
  // a fourth.
  EXPECT_EQ(ok("live_artifact_quality_report", bj::object{}).at("scannedArtifacts"), 3);
  EXPECT_EQ(ok("live_artifact_workspace_index", bj::object{}).at("total"), 3);

  // The share package, read back.
  const bj::value shared = ok("live_artifact_export_share", input({{"artifactId", "board"}}));
  const auto entries =
      domain::live_artifacts::read_zip_entries(std::string(shared.at("exportPath").as_string()));
  // An exact count: a file added to or dropped from the share package has to be reflected here.
  EXPECT_EQ(entries.size(), 8u);
  EXPECT_TRUE(entries.contains("share-manifest.json"));
  EXPECT_TRUE(entries.contains("preview.html"));
  // Searching backwards from position 0 can match only at the start, so this checks the README's
  // opening and leaves the rest of its text open.
  EXPECT_EQ(entries.at("README.md").rfind("# Sales Board", 0), 0u) << entries.at("README.md");

  // Reconcile: a deleted manifest is marked, an unindexed folder is indexed again.
  fs::remove(folder_of(notes) / "manifest.json");
  {
    // A connection of the test's own to the same database, opened while the desktop is running.
    // The inner block closes it before reconcile is asked for.
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    // Only the row goes; the tool's folder and manifest stay, which is what reconcile needs to
    // index it again. The notes are the opposite case: their row stays while the manifest is gone.
    ASSERT_TRUE(c->exec("DELETE FROM live_artifacts WHERE artifact_id = 'tool'"));
  }
  const bj::value reconciled = ok("live_artifact_reconcile", bj::object{});
  // One artifact on each side. The board has both its row and its manifest, so it must be counted
  // in neither.
  EXPECT_EQ(reconciled.at("markedMissingFiles"), 1);
  EXPECT_EQ(reconciled.at("indexedFromFiles"), 1);
  // An artifact whose manifest is gone keeps its record and is marked as failed, not dropped.
  EXPECT_EQ(ok("live_artifact_get", id_arg("notes")).at("status"), "failed");

  // Killed and started again: everything reads back.
  ::kill(pid_, SIGKILL);
  (void)testing::wait_exit_code(pid_);
  // The process has been waited for, so the system may give its number to another one. The old pid
  // must not stay here to be signalled later.
  pid_ = -1;
  start_desktop();
  // SIGKILL leaves the program no chance to save anything on the way out, so whatever reads back
  // was already stored. The title is the restored one, not "Sales Board Q3".
  EXPECT_EQ(ok("live_artifact_get", id_arg("board")).at("title"), "Sales Board");
  EXPECT_EQ(ok("live_artifact_get", id_arg("tool")).at("title"), "Pricing Tool");
  EXPECT_EQ(ok("live_artifact_list_versions", id_arg("board")).as_array().size(), 2u);
  // The tool's interactions outlived both the deleted row, which reconcile had to rebuild, and the
  // kill.
  EXPECT_EQ(ok("live_artifact_get_workspace_state", id_arg("tool"))
                .at("interactionHistoryJson")
                .as_array()
                .size(),
            100u);
  // The notes are still listed although their manifest is gone.
  EXPECT_EQ(ok("live_artifact_list", bj::object{}).as_array().size(), 3u);
}

// Resolving sources answers the resolution and each source's report in their records' key
// order; the resolved data, a free value, is sorted.
TEST_F(LiveArtifactChannelTest, ResolvedSourcesAnswerInTheirRecordsKeyOrder) {
  start_desktop();
  // The data is given as z before a, so an answer that merely kept the input order would fail the
  // sorting check below.
  const bj::value resolved = ok(
      "live_artifact_resolve_sources",
      input(
          {{"sourcesJson", bj::array{bj::object{{"type", "manual_input"},
                                                {"sourceId", "typed"},
                                                {"dataJson", bj::object{{"z", 1}, {"a", 2}}}}}}}));
  ASSERT_TRUE(resolved.is_object()) << bj::serialize(resolved);
  // The keys are compared as a list, not as a set, so their order is part of what is checked.
  EXPECT_EQ(testing::keys_of(resolved),
            (std::vector<std::string>{"dataJson", "provenanceJson", "sourcesJson",
                                      "resolvedSources", "errors"}));
  ASSERT_EQ(resolved.at("resolvedSources").as_array().size(), 1u) << bj::serialize(resolved);
  EXPECT_EQ(
      testing::keys_of(resolved.at("resolvedSources").at(0)),
      (std::vector<std::string>{"sourceType", "sourceId", "label", "status", "dataJson",
                                "provenanceJson", "outputMapping", "errorCode", "errorMessage"}));
  // Here {"z": 1, "a": 2} has to come back with a first.
  EXPECT_TRUE(testing::sorted_at_every_level(resolved.at("dataJson"))) << bj::serialize(resolved);
  // A descriptor naming a key twice does not read; a doubled key of its free data keeps the
  // last value, as any free value does.
  const std::string typed = bj::serialize(
      input({{"sourcesJson", bj::array{bj::object{{"type", "manual_input"},
                                                  {"sourceId", "typed"},
                                                  {"dataJson", bj::object{{"a", 2}}}}}}}));
  // A doubled key has to be made in the request's text, since a JSON object in memory holds each
  // key once. The searched piece must match the serialized form exactly, without spaces.
  const auto doubling = [&](const std::string& from, const std::string& to) {
    std::string text = typed;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << text;
    // Replacing at npos would throw; the expectation above has already recorded the failure, so
    // the text is returned unchanged.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string refusal =
      refused_text("live_artifact_resolve_sources",
                   doubling(R"("sourceId":"typed")", R"("sourceId":"other","sourceId":"typed")"));
  // Only the start of the message is compared, so anything that follows the field's name is left
  // open.
  EXPECT_EQ(
      refusal.rfind("parse live artifact source descriptor failed: duplicate field `sourceId`", 0),
      0u)
      << refusal;
  const bj::value free_data =
      ok_text("live_artifact_resolve_sources", doubling(R"("a":2)", R"("a":1,"a":2)"));
  // Of "a":1 and "a":2 the later one wins, so the source's data is {"a": 2}.
  EXPECT_EQ(free_data.at("resolvedSources").at(0).at("dataJson"), (bj::object{{"a", 2}}))
      << bj::serialize(free_data);

  // A folder's data is free and sorted, but each entry of its lists keeps its own order.
  const fs::path folder = temp_path() / "folder-source";
  // One ordinary file and one under node_modules: the scan has to list the first under files and
  // report the second tree under skipped.
  testing::write_file(folder / "notes.md", "# notes");
  testing::write_file(folder / "node_modules" / "dep.js", "1");
  const bj::value scanned =
      ok("live_artifact_resolve_sources",
         input({{"sourcesJson",
                 bj::array{bj::object{{"type", "project_state"}, {"path", folder.string()}}}}}));
  ASSERT_EQ(scanned.at("resolvedSources").as_array().size(), 1u) << bj::serialize(scanned);
  const bj::value& data = scanned.at("resolvedSources").at(0).at("dataJson");
  // The data's own keys are in alphabetical order, as free data is.
  EXPECT_EQ(testing::keys_of(data),
            (std::vector<std::string>{"files", "projectId", "rootPath", "scan", "skipped"}))
      << bj::serialize(data);
  // Sorting is checked on the scan part alone, because the entries of files and skipped keep an
  // order that is not alphabetical, such as id, path, relativePath, kind.
  EXPECT_TRUE(testing::sorted_at_every_level(data.at("scan")));
  ASSERT_EQ(data.at("files").as_array().size(), 1u) << bj::serialize(data);
  EXPECT_EQ(testing::keys_of(data.at("files").at(0)),
            (std::vector<std::string>{"id", "path", "relativePath", "kind", "mimeType", "bytes",
                                      "modifiedAt"}));
  ASSERT_EQ(data.at("skipped").as_array().size(), 1u) << bj::serialize(data);
  EXPECT_EQ(testing::keys_of(data.at("skipped").at(0)),
            (std::vector<std::string>{"path", "relativePath", "kind", "status", "reason"}));
}

// The test process itself plays the other process: it takes the lock file directly, while the
// desktop runs as a separate program.
TEST_F(LiveArtifactChannelTest, AnotherProcessHoldingTheLockRefusesChangesAtOnce) {
  start_desktop(2);
  create("held", "html_template_v1", "Held");
  create("free", "html_template_v1", "Free");
  // The lock file is named after the artifact's id. This path has to agree with the one the
  // desktop uses, otherwise the test would hold a lock that nobody checks.
  const fs::path lock_file = data_dir() / "state" / "artifact-mutations" / "held.lock";
  auto held = storage::try_lock_file(lock_file);
  // Two questions in one: whether the attempt itself worked, and whether it obtained the lock.
  ASSERT_TRUE(held && *held);

  // Each entry is a command that would change the held artifact. The create is among them because
  // its id already exists: it must answer busy, not that the artifact exists, so the lock is tried
  // before the id is looked up.
  const std::vector<std::pair<std::string, bj::value>> changes = {
      {"live_artifact_update", input({{"artifactId", "held"}, {"title", "x"}})},
      {"live_artifact_begin_refresh", id_arg("held")},
      {"live_artifact_cancel_refresh", input({{"artifactId", "held"}})},
      {"live_artifact_create_version", input({{"artifactId", "held"}})},
      {"live_artifact_archive", id_arg("held")},
      {"live_artifact_pin_project", input({{"artifactId", "held"}, {"projectId", nullptr}})},
      {"live_artifact_create",
       input({{"artifactId", "held"}, {"kind", "live_table"}, {"title", "x"}})},
  };
  for (const auto& [command, args] : changes) {
    EXPECT_EQ(refused(command, args), "artifact_mutation_busy") << command;
  }
  // Another artifact changes as usual, on either connection, while the lock is held.
  EXPECT_EQ(ok(1, "live_artifact_update", input({{"artifactId", "free"}, {"title", "Moved"}}))
                .at("title"),
            "Moved");
  // Reading does not need the lock, and the title shows that the refused updates left nothing
  // behind.
  EXPECT_EQ(ok("live_artifact_get", id_arg("held")).at("title"), "Held");
  // Gives the lock back; the update right after it has to succeed without a restart or a retry.
  held->reset();
  EXPECT_EQ(
      ok("live_artifact_update", input({{"artifactId", "held"}, {"title", "Now"}})).at("title"),
      "Now");
}

// The standalone copy inlines the libraries a page names: an unknown version gets the current
// file, and a name in capitals is no library's name, so it stays as written.
TEST_F(LiveArtifactChannelTest, TheStandaloneCopyInlinesLibrariesByExactName) {
  start_desktop(1);
  // The first tag names a known library with version 9.9.9, the second names "GSAP" in capitals;
  // together they cover both rules.
  const bj::value page =
      create("libs", "interactive_html_v1", "Library Page",
             {{"templateHtml",
               "<div id=\"app\"></div><script data-nuvra-lib=\"nuvra-mechanisms@9.9.9\"></script>"
               "<script data-nuvra-lib=\"GSAP\"></script>"},
              {"dataJson", bj::object{}}});
  const std::string standalone = testing::read_file(folder_of(page) / "standalone.html");
  // The template does not name three itself, yet the standalone copy has to hold it inlined.
  EXPECT_NE(standalone.find("<script data-nuvra-lib-inlined=\"three\">"), std::string::npos);
  // The version in this text belongs to the library file in use, so it changes together with that
  // file.
  EXPECT_NE(standalone.find("/* NuvraMechanisms: Nuvra mechanisms 1.2.0 */"), std::string::npos);
  // The tag that asked for 9.9.9 must be replaced, not left beside the inlined text.
  EXPECT_EQ(standalone.find("nuvra-mechanisms@9.9.9"), std::string::npos);
  EXPECT_NE(standalone.find("<script data-nuvra-lib=\"GSAP\"></script>"), std::string::npos);
  EXPECT_EQ(standalone.find("data-nuvra-lib-inlined=\"gsap\""), std::string::npos);
}

// Updates to one artifact arrive at the same moment over separate connections. Each adds to the
// stored history, so one that overwrote another's result would lose an entry.
TEST_F(LiveArtifactChannelTest, ConcurrentStateUpdatesFromFourConnectionsKeepEveryInteraction) {
  start_desktop(4);
  create("page", "interactive_html_v1", "Page");
  std::vector<std::thread> threads;
  // Shared by the four threads, hence atomic; it is compared only after they have all been joined.
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([this, c, &failures] {
      for (int i = 0; i < 4; ++i) {
        // Request ids are 1000 + c * 10 + i, so connection 0 uses 1000 to 1003 and connection 3
        // uses 1030 to 1033, with no overlap. The values c * 4 + i cover 0 to 15 once each.
        auto answer = channel(c).call(
            1000 + c * 10 + i, "main", "live_artifact_update_workspace_state",
            input({{"artifactId", "page"}, {"interactionJson", bj::object{{"n", c * 4 + i}}}}));
        // A call that got no answer counts as a failure too; the answer is read only when there is
        // one.
        if (!answer || !answer->at("ok").as_bool()) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const bj::value state = ok("live_artifact_get_workspace_state", id_arg("page"));
  // The connections may interleave in any order, so only the distinct values are compared. Sixteen
  // is well under the history's limit of 100, so a missing value would mean a lost update.
  std::set<std::int64_t> seen;
  for (const auto& entry : state.at("interactionHistoryJson").as_array()) {
    seen.insert(entry.at("n").to_number<std::int64_t>());
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace nuvra

namespace nuvra {
namespace {

// The documents of a project artifact show up beside the project's files and follow its title;
// a declared static site comes with its pages and archive; the capability bridge answers null
// for an artifact that does not exist and refuses an archived one.
TEST_F(LiveArtifactChannelTest, VisibleCopiesStaticSitesAndTheCapabilityBridge) {
  start_desktop(1);
  // Two parts make this a static site: the pages listed in dataJson and the delivery contract in
  // the metadata naming static_site as the primary preview.
  const bj::value site =
      create("site", "html_template_v1", "Launch Site",
             {{"templateHtml", "<h1>{{data.headline}}</h1>"},
              {"dataJson",
               bj::object{{"headline", "Hi"},
                          {"pages", bj::array{bj::object{{"path", "home.html"},
                                                         {"html", "<h1>{{data.headline}}</h1>"}},
                                              bj::object{{"path", "about.html"},
                                                         {"html", "<p>About</p>"},
                                                         {"markdown", "# About"}}}}}},
              {"metadataJson",
               bj::object{{"deliveryContract", bj::object{{"primaryPreview", "static_site"}}}}}});
  const fs::path folder = folder_of(site);
  // The artifact's folder lies three levels below the project's folder, where the visible copies
  // are put.
  const fs::path project = folder.parent_path().parent_path().parent_path();
  // The copy is named after the title and holds the same bytes as the preview.
  EXPECT_EQ(testing::read_file(project / "Launch Site.html"),
            testing::read_file(folder / "preview.html"));
  // The copy behind a path inside the artifact, with either page name and either separator.
  std::string back_slashed = (folder / "standalone.html").string();
  std::replace(back_slashed.begin(), back_slashed.end(), '/', '\\');
  // The first spelling has blanks around the path, the second names standalone.html with
  // backslashes. Both have to lead to the same visible copy.
  for (const std::string& asked : {"  " + (folder / "preview.html").string() + " ", back_slashed}) {
    EXPECT_EQ(ok("live_artifact_visible_path", bj::object{{"path", asked}}),
              bj::value((project / "Launch Site.html").string().c_str()))
        << asked;
  }
  // The folder itself is not one of its pages, so the answer is null and not an error.
  EXPECT_EQ(ok("live_artifact_visible_path", bj::object{{"path", folder.string()}}),
            bj::value(nullptr));
  const auto entries = domain::live_artifacts::read_zip_entries(folder / "site.zip");
  // The four are index.html, home.html, about.html and about.md: two pages, a second copy of the
  // first, and the markdown of the second.
  EXPECT_EQ(entries.size(), 4u);
  // The first page listed also serves as index.html, so the site opens on it.
  EXPECT_EQ(entries.at("index.html"), entries.at("home.html"));
  EXPECT_EQ(entries.at("about.md"), "# About");

  // A new title moves the unchanged copy to the new name.
  ok("live_artifact_update", input({{"artifactId", "site"}, {"title", "Launch Site v2"}}));
  // The old name must be gone; otherwise each change of title would leave another copy beside the
  // project's files.
  EXPECT_FALSE(fs::exists(project / "Launch Site.html"));
  EXPECT_TRUE(fs::exists(project / "Launch Site v2.html"));
  // A copy the user edited stays theirs.
  testing::write_file(project / "Launch Site v2.html", "my notes");
  // The title is the same as before, yet the update still writes a visible copy. It finds the
  // edited file under that name and has to move on to " (2)".
  ok("live_artifact_update", input({{"artifactId", "site"}, {"title", "Launch Site v2"}}));
  EXPECT_EQ(testing::read_file(project / "Launch Site v2.html"), "my notes");
  EXPECT_TRUE(fs::exists(project / "Launch Site v2 (2).html"));

  // An unknown id answers null, while the archived artifact below is refused with an error.
  EXPECT_EQ(ok("live_artifact_invoke_capability",
               input({{"artifactId", "nothing-here"}, {"capabilityId", "web.read"}})),
            bj::value(nullptr));
  ok("live_artifact_archive", id_arg("site"));
  // Archiving takes away the artifact's own copy, by now the " (2)" file, and leaves the one the
  // user edited.
  EXPECT_FALSE(fs::exists(project / "Launch Site v2 (2).html"));
  EXPECT_EQ(testing::read_file(project / "Launch Site v2.html"), "my notes");
  EXPECT_EQ(refused("live_artifact_invoke_capability",
                    input({{"artifactId", "site"}, {"capabilityId", "web.read"}})),
            "Archived Live Artifact cannot invoke capabilities");
}

// Each page of a declared static site names a safe ".html" path and carries its HTML; the first
// page that does not ends the creation with its text and no artifact is stored.
TEST_F(LiveArtifactChannelTest, StaticSitePagesAreCheckedInOrder) {
  start_desktop();
  // The good first page of every case; it also provides the path that the second "home.html"
  // collides with.
  const bj::object home{{"path", "home.html"}, {"html", "<h1>{{data.headline}}</h1>"}};
  struct Case {
    bj::value second;   // the page after a good first page
    std::string error;  // empty: the site is made
  };
  // The ending is compared with its case, so "about.HTML" fails it. A bare ".html" has the ending
  // but no name, and "About.html" is refused for its capital although no other page has that path.
  // HTML must be a string, but an empty one is accepted, as the last case shows.
  const std::vector<Case> cases = {
      {bj::object{{"path", nullptr}, {"html", "x"}}, "static site page path is missing"},
      {bj::object{{"html", "x"}}, "static site page path is missing"},
      {bj::object{{"path", "about.HTML"}, {"html", "x"}},
       "static site page path must end in .html"},
      {bj::object{{"path", ".html"}, {"html", "x"}},
       "static site page path is unsafe or duplicated"},
      {bj::object{{"path", "About.html"}, {"html", "x"}},
       "static site page path is unsafe or duplicated"},
      {bj::object{{"path", "home.html"}, {"html", "x"}},
       "static site page path is unsafe or duplicated"},
      {bj::object{{"path", "about.html"}, {"html", 3}}, "static site page HTML is missing"},
      {bj::object{{"path", "about.html"}, {"html", ""}}, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Every case gets its own id, pages-1 to pages-8, so an artifact left over from one could not
    // hide the result of another.
    const std::string id = "pages-" + std::to_string(++n);
    // Written out instead of going through create(), because that helper expects success and most
    // of these requests must be refused.
    bj::object in{
        {"artifactId", id},
        {"kind", "live_dashboard"},
        {"title", "Site " + id},
        {"documentFormat", "html_template_v1"},
        {"templateHtml", "<h1>{{data.headline}}</h1>"},
        {"dataJson", bj::object{{"headline", "Hi"}, {"pages", bj::array{home, c.second}}}},
        {"metadataJson",
         bj::object{{"deliveryContract", bj::object{{"primaryPreview", "static_site"}}}}}};
    if (c.error.empty()) {
      const bj::value made = ok("live_artifact_create", input(std::move(in)));
      const auto entries = domain::live_artifacts::read_zip_entries(folder_of(made) / "site.zip");
      EXPECT_TRUE(entries.contains("about.html")) << id;
      continue;
    }
    EXPECT_EQ(refused("live_artifact_create", input(std::move(in))), c.error) << id;
    // The refusal must leave nothing stored: asking for the id answers null.
    EXPECT_EQ(ok("live_artifact_get", id_arg(id)), bj::value(nullptr)) << id;
  }
}

// The chat's Office preview of a workbook through the desktop: the package takes the
// artifact's folder with a picture of each sheet, and the index answers with the artifact.
TEST_F(LiveArtifactChannelTest, WorkbookPreviewWithSheetPictures) {
  start_desktop();
  // The artifact starts as an ordinary HTML template; the preview below turns its folder into an
  // Office package and its format into office_workbook_v1.
  const fs::path folder = folder_of(create("book", "html_template_v1", "Budget"));
  auto xlsx = domain::chat_office::write_xlsx_package(
      "Budget", {{"Costs", {"Rent 1200", "Power 95"}}, {"Income", {"Sales 4000"}}});
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  const fs::path source = temp_path() / "Budget.xlsx";
  testing::write_file(source, *xlsx);

  const bj::value answer =
      ok("render_office_live_artifact_preview", input({{"artifactId", "book"},
                                                       {"sourcePath", source.string()},
                                                       {"packageDir", folder.string()},
                                                       {"workspaceId", "local"}}));
  EXPECT_EQ(answer.at("documentFormat"), "office_workbook_v1");
  EXPECT_EQ(answer.at("warnings"), bj::array());
  EXPECT_EQ(answer.at("liveArtifact").at("artifactId"), "book");
  const bj::value manifest = read_json(folder / "manifest.json");
  EXPECT_EQ(manifest.at("quality").at("previewState"), "visual_ready");
  // A reference into the parsed manifest, so manifest has to live as long as sheets is used.
  const bj::array& sheets = manifest.at("preview").at("visualPreview").at("sheets").as_array();
  // With no sheets the loop below would check nothing and still pass.
  ASSERT_FALSE(sheets.empty());
  for (const bj::value& sheet : sheets) {
    // The image paths are relative to the package folder.
    const std::string png =
        testing::read_file(folder / std::string(sheet.at("imagePath").as_string()));
    // Only the opening bytes of the PNG signature are compared, which tells that a picture was
    // written without fixing what it shows.
    EXPECT_TRUE(png.starts_with("\x89PNG")) << sheet;
  }
  // The sheet pictures are described in two files, and the two descriptions must stay identical.
  EXPECT_EQ(read_json(folder / "data.json").at("workbook").at("visualPreview"),
            manifest.at("preview").at("visualPreview"));

  // The delivery's file entries are checked again against the kept copy: the source named by
  // another spelling is the same file; an unrelated file is passed through unread.
  const std::string digest = sha256_hex_of_bytes(*xlsx);
  // The "." step makes the text differ from the source path while naming the same file, so
  // comparing paths as plain strings would miss it.
  const std::string other_spelling = (temp_path() / "." / "Budget.xlsx").string();
  struct Case {
    std::string sha256;
    bool differs;
  };
  // First the workbook's real digest, then one of the right length that does not match it.
  for (const Case& c : {Case{digest, false}, Case{std::string(64, '0'), true}}) {
    // The second entry names a file that does not exist, with "x" for its digest. It must come
    // back with its path unchanged and add no warning.
    const bj::value delivered =
        ok("render_office_live_artifact_preview",
           input({{"artifactId", "book"},
                  {"sourcePath", source.string()},
                  {"packageDir", folder.string()},
                  {"workspaceId", "local"},
                  {"deliveryCheckedFiles",
                   bj::array{
                       bj::object{{"path", other_spelling}, {"sha256", c.sha256}, {"role", "main"}},
                       bj::object{{"path", (temp_path() / "gone.txt").string()},
                                  {"sha256", "x"},
                                  {"role", "attachment"}}}}}));
    const bj::array& files = delivered.at("deliveryCheckedFiles").as_array();
    ASSERT_EQ(files.size(), 2u) << bj::serialize(delivered);
    EXPECT_EQ(files[1].at("path"), bj::value((temp_path() / "gone.txt").string()));
    // A mismatch is a warning in a successful answer, not a refusal. Its text names the copy kept
    // in the package, not the path the caller gave.
    const bj::array expected =
        c.differs ? bj::array{bj::value(std::string(delivered.at("originalPath").as_string()) +
                                        " differs from the checked file; it will not be "
                                        "accepted for delivery.")}
                  : bj::array{};
    EXPECT_EQ(delivered.at("warnings"), expected) << bj::serialize(delivered);
  }

  // A folder with someone's own file in it: the command has to refuse it before writing or
  // removing anything there.
  testing::write_file(temp_path() / "mine" / "notes.txt", "keep");
  EXPECT_EQ(refused("render_office_live_artifact_preview",
                    input({{"artifactId", "book"},
                           {"sourcePath", source.string()},
                           {"packageDir", (temp_path() / "mine").string()},
                           {"workspaceId", "local"}})),
            "packageDir holds something other than an Office live artifact package: " +
                (temp_path() / "mine").string());
  EXPECT_EQ(testing::read_file(temp_path() / "mine" / "notes.txt"), "keep");
}

// A deck preview drawn by this machine's LibreOffice and Poppler, and the sources it cannot draw,
// each still a whole package with its warning.
TEST_F(LiveArtifactChannelTest, DeckPreviewsOfEachKindOfSource) {
  start_desktop();
  const fs::path folder = folder_of(create("deck", "html_template_v1", "Plan"));
  // The second slide has a title and no lines, and still counts, so the deck has two slides.
  auto pptx =
      domain::chat_office::build_ooxml_package_parts({{"Plan", {"Ship it"}}, {"Costs", {}}});
  ASSERT_TRUE(pptx) << pptx.error().text();
  struct Case {
    std::string name, bytes, status, warning;  // an empty warning: none
    std::uint64_t slides;
  };
  // The first three cases share the same good bytes, so the file name alone decides between them.
  // The last has the right name and bytes that are no archive. Only the first has slides to show.
  const Case cases[] = {
      {"Plan.pptx", *pptx, "ready", "", 2},
      {"Plan.key", *pptx, "unsupported_format",
       "Office format `Plan.key` is not supported by the visual renderer; deck remains text-only.",
       0},
      {"Plan.pptx.txt", *pptx, "unsupported_format",
       "Source file `Plan.pptx.txt` did not match any known Office extension; treating it as "
       "unsupported.",
       0},
      {"Broken.pptx", "PK but no archive", "failed",
       "Source file is named `.pptx` but is not a valid OpenXML / zip package.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = temp_path() / "decks" / c.name;
    testing::write_file(source, c.bytes);
    // Every case writes into the same package folder, so each round also checks that the package
    // before it is properly replaced.
    const bj::value answer =
        ok("render_office_deck_preview", input({{"artifactId", "deck"},
                                                {"sourcePath", source.string()},
                                                {"packageDir", folder.string()},
                                                {"workspaceId", "local"}}));
    EXPECT_EQ(answer.at("renderStatus"), c.status.c_str()) << bj::serialize(answer);
    EXPECT_EQ(answer.at("slideCount"), c.slides);
    EXPECT_EQ(answer.at("warnings"),
              c.warning.empty() ? bj::array() : bj::array{bj::value(c.warning.c_str())});
    EXPECT_EQ(answer.at("liveArtifact").at("artifactId"), "deck");
    // The copy of the source is named after the title, always as a .pptx.
    const fs::path copy(std::string(answer.at("originalPath").as_string()));
    EXPECT_EQ(copy.parent_path(), folder / "original");
    // Even Plan.key and Plan.pptx.txt are kept under a .pptx name.
    EXPECT_EQ(copy.extension(), ".pptx");
    // The copy holds the source's bytes unchanged, also when they could not be read as a deck.
    EXPECT_EQ(testing::read_file(copy), c.bytes);
    const bj::value manifest = read_json(folder / "manifest.json");
    // An unsupported format still gives a ready package; only the broken file marks the manifest
    // as failed.
    EXPECT_EQ(manifest.at("status"), c.status == "failed" ? "failed" : "ready");
    // The first case writes outline.md for its two slides. The later ones have none, so the file
    // left from that round must have been removed.
    EXPECT_EQ(fs::exists(folder / "outline.md"), c.slides > 0);
    EXPECT_EQ(answer.at("outlinePath").is_null(), c.slides == 0);
  }
  // Checked after the last round, the broken file, so even a failed deck leaves a complete HTML
  // page to show.
  EXPECT_TRUE(testing::read_file(folder / "preview.html").starts_with("<!doctype html>\n<html>"));
}

}  // namespace
}  // namespace nuvra
