// `nuvra live-artifacts` as a process over artifacts the desktop's store created: reads, the
// gates, refresh and deletion, and a deletion racing refreshes made by this process.
#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "child_process.h"
#include "domain/chat_office/office_packages.h"
#include "domain/live_artifacts/refresh.h"
#include "domain/live_artifacts/store.h"
#include "testing/commands/command_harness.h"
#include "testing/fake_oauth_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "wiring/app_migrations.h"

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace la = nuvra::domain::live_artifacts;
using nuvra_cli_test::error_code;
using nuvra_cli_test::json_of;
using nuvra_cli_test::run_nuvra;

// Artifacts are created through the store inside this process, while run_nuvra reads and changes
// them from a child process. A test therefore checks that what one process wrote is what the other
// one sees, which holds only while both work on the same store.
class LiveArtifactsProcessTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    // The base set-up goes first because this override replaces it, and the migrations are to be
    // registered inside the environment it prepares.
    TestEnvironment::SetUp();
    ASSERT_TRUE(nuvra::wiring::register_all_app_migrations());
  }
  // A failed create marks the test as failed but cannot stop it, since a function that returns a
  // value cannot use ASSERT. The caller then gets a default record. The error text is evaluated
  // only on failure, so reading created.error() does no harm when the create succeeded.
  la::LiveArtifactRecord create(const std::string& id) {
    la::LiveArtifactCreateInput input;
    input.artifact_id = id;
    input.kind = "live_document";
    input.title = "Report";
    input.document_format = "html_template_v1";
    auto created = la::create_live_artifact(input);
    EXPECT_TRUE(created.has_value()) << created.error().text();
    return created ? *created : la::LiveArtifactRecord{};
  }
};

// The steps build on one another: the reads and the refresh need live-abc in place, and the gated
// calls must leave it there, because the confirmed deletion further down expects to remove it
// itself.
TEST_F(LiveArtifactsProcessTest, ReadsRefreshAndDeletionWithTheirGates) {
  // The record is kept for its manifest path, which leads to the artifact's folder once the
  // deletion has to be checked on disk.
  const auto record = create("live-abc");
  // A second artifact gives --limit 1 something to cut, and later shows that deleting one artifact
  // leaves its neighbour alone.
  create("live-def");
  auto list = run_nuvra({"live-artifacts", "list", "--limit", "1", "--json"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(json_of(list.out).as_array().size(), 1u);

  // The singular command word is used here on purpose: it has to work like the plural one in the
  // other calls.
  auto inspect = run_nuvra({"live-artifact", "inspect", "live-abc", "--json"});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.err;
  // The suggested command already carries --confirm, so a caller can run it as printed and pass
  // the gate tested below.
  EXPECT_EQ(json_of(inspect.out).at("commands").at("delete"),
            bj::value("nuvra live-artifacts delete live-abc --confirm --json"));
  // With --json a failure is a JSON object too, but it is written to stderr, so the checks on
  // refusals parse err and not out.
  auto missing = run_nuvra({"live-artifacts", "inspect", "nope", "--json"});
  EXPECT_EQ(json_of(missing.err).at("error").at("message"),
            bj::value("Live Artifact not found: nope"));
  // The artifact exists and only the version does not, so the message has to name the version id
  // instead of reporting the artifact as missing.
  auto version =
      run_nuvra({"live-artifacts", "versions", "live-abc", "--version-id", "v9", "--json"});
  EXPECT_EQ(json_of(version.err).at("error").at("message"),
            bj::value("Live Artifact version not found: v9"));
  auto versions = run_nuvra({"live-artifacts", "versions", "live-abc", "--json"});
  ASSERT_EQ(versions.exit_code, 0) << versions.err;
  EXPECT_EQ(json_of(versions.out).at("write"), json_of(R"({"delete":false,"restore":false})"));

  auto dry = run_nuvra({"live-artifacts", "refresh", "live-abc", "--dry-run", "--json"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(json_of(dry.out).at("preservesStoredContent"), bj::value(true));
  auto refreshed = run_nuvra({"live-artifacts", "refresh", "live-abc", "--no-input", "--json"});
  ASSERT_EQ(refreshed.exit_code, 0) << refreshed.err;
  EXPECT_EQ(json_of(refreshed.out).at("ok"), bj::value(true));

  // Each of these calls lacks --confirm and must stop at the gate. args[1] is the subcommand,
  // which tells the rows apart in a failure.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"live-artifacts", "delete", "live-abc", "--json"},
           {"live-artifacts", "gc-refresh-trail", "--json"},
           {"live-artifacts", "cancel-refresh", "live-abc", "--json"}}) {
    EXPECT_EQ(error_code(run_nuvra(args)), "confirm_required") << args[1];
  }
  // A dry run passes the same gate without --confirm, and the answer says that it was one.
  auto gc = run_nuvra({"live-artifacts", "gc-refresh-trail", "--dry-run", "--json"});
  ASSERT_EQ(gc.exit_code, 0) << gc.err;
  EXPECT_EQ(json_of(gc.out).at("dryRun"), bj::value(true));

  auto deleted = run_nuvra({"live-artifacts", "delete", "live-abc", "--confirm", "--json"});
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(json_of(deleted.out).at("deleted"), bj::value(true));
  // The manifest sits directly in the artifact's folder, so its parent being gone shows that the
  // whole folder was removed and not just the manifest.
  EXPECT_FALSE(fs::exists(fs::path(*record.manifest_path).parent_path()));
  // Deleting an absent artifact is answered on stdout as alreadyAbsent, not as an error, so a
  // repeated deletion can be told from the first one.
  auto again = run_nuvra({"live-artifacts", "delete", "live-abc", "--confirm", "--json"});
  EXPECT_EQ(json_of(again.out).at("alreadyAbsent"), bj::value(true));
  // The load returns a result that holds an optional: the arrow goes through the result, and
  // has_value asks whether a row was found.
  EXPECT_FALSE(la::load_live_artifact_record("live-abc")->has_value());
  EXPECT_TRUE(la::load_live_artifact_record("live-def")->has_value());
  // Even with --confirm, an id with path characters is refused for its form. It is not reported as
  // alreadyAbsent, as a well-formed unknown id would be.
  auto bad = run_nuvra({"live-artifacts", "delete", "../x", "--confirm", "--json"});
  EXPECT_EQ(json_of(bad.err).at("error").at("message"),
            bj::value("artifactId contains unsupported path characters"));
}

// Three kinds of target are tried in turn: the default package in the artifact's folder, an output
// path that is already taken, and a new one. The default package is then used again to see what a
// failed export does to it.
TEST_F(LiveArtifactsProcessTest, PreviewExportIsWholeOrAbsentAndNeverOverAGivenFile) {
  const auto record = create("live-exp");
  const fs::path folder = fs::path(*record.manifest_path).parent_path();
  auto exported = run_nuvra({"live-artifacts", "export", "live-exp", "--json"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const bj::value result = json_of(exported.out);
  const fs::path package(std::string(result.at("exportPath").as_string()));
  // Without --output the package goes into the artifact's own exports folder and takes its name
  // from the artifact id.
  EXPECT_EQ(package, folder / "exports" / "live-exp-preview.zip");
  // Positions 0 and 4 are both checked, so the order of the listing counts here as well as its
  // content.
  EXPECT_EQ(result.at("files").at(0), "manifest.json");
  EXPECT_EQ(result.at("files").at(4), "preview.html");
  ASSERT_TRUE(fs::exists(package));
  // The size is remembered so that the failed export below can be shown to have left this package
  // alone.
  const auto size = fs::file_size(package);

  // A given output is a new file only.
  const fs::path taken = temp_path() / "taken.zip";
  // "keep me" is 7 bytes, the size expected after the refusal. The temporary stream closes at the
  // end of the statement, so the bytes are on disk before the child starts.
  std::ofstream(taken) << "keep me";
  auto refused = run_nuvra(
      {"live-artifacts", "export-preview", "live-exp", "--output", taken.string(), "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(fs::file_size(taken), 7u);
  // The folder "out" does not exist yet, so the export has to create it for the package.
  const fs::path fresh = temp_path() / "out" / "fresh.zip";
  auto written = run_nuvra(
      {"live-artifacts", "export-preview", "live-exp", "--output", fresh.string(), "--json"});
  ASSERT_EQ(written.exit_code, 0) << written.err;
  EXPECT_TRUE(fs::exists(fresh));

  // A missing preview fails the export and leaves the earlier package as it was.
  fs::remove(folder / "preview.html");
  auto failed = run_nuvra({"live-artifacts", "export", "live-exp", "--json"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(json_of(failed.err).at("error").at("message"),
            bj::value("live artifact preview package is missing required file: " +
                      (folder / "preview.html").string()));
  EXPECT_EQ(fs::file_size(package), size);
  // A failed export must not leave a half-made package behind; a leftover under another extension
  // would show up here.
  for (const auto& entry : fs::directory_iterator(folder / "exports")) {
    EXPECT_EQ(entry.path().extension(), ".zip") << entry.path();
  }
  // For an unknown id the export has its own wording, different from the one inspect gives.
  auto absent = run_nuvra({"live-artifacts", "export", "live-none", "--json"});
  EXPECT_EQ(json_of(absent.err).at("error").at("message"),
            bj::value("Live Artifact not found for preview export"));
}

// The artifact starts as an html template and is rebuilt from a document. Files that the repair
// does not own are planted beforehand, so that their survival can be checked afterwards.
TEST_F(LiveArtifactsProcessTest, OfficeRepairRebuildsThePreviewAndKeepsTheHistory) {
  const auto record = create("live-doc");
  const fs::path folder = fs::path(*record.manifest_path).parent_path();
  auto docx = nuvra::domain::chat_office::write_docx_package("Plan", {{"Goals", {"Ship"}}});
  ASSERT_TRUE(docx) << docx.error().text();
  const fs::path source = temp_path() / "Plan v2.docx";
  std::ofstream(source, std::ios::binary) << *docx;
  // The line has 18 characters and a newline, which gives the 19 bytes compared after the repair.
  std::ofstream(folder / "refreshes.jsonl") << "{\"refreshId\":\"r1\"}\n";
  fs::create_directories(folder / "exports");
  std::ofstream(folder / "exports" / "keep.zip") << "zip";

  // The first attempt has no --confirm and must be refused, although its source is one the second
  // attempt accepts.
  EXPECT_EQ(error_code(run_nuvra(
                {"live-artifacts", "repair-office", "live-doc", source.string(), "--json"})),
            "confirm_required");
  auto repaired = run_nuvra(
      {"live-artifacts", "repair-office", "live-doc", source.string(), "--confirm", "--json"});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  const bj::value result = json_of(repaired.out);
  EXPECT_EQ(result.at("documentFormat"), "office_document_v1");
  EXPECT_EQ(result.at("renderStatus"), "ready");
  // The stored original is named after the artifact's title, "Report", with the source's
  // extension. The source's own name, "Plan v2.docx", is not kept.
  EXPECT_EQ(result.at("originalPath"), bj::value((folder / "original" / "Report.docx").string()));
  EXPECT_TRUE(fs::exists(folder / "original" / "Report.docx"));
  EXPECT_TRUE(fs::exists(folder / "outline.md"));
  std::ifstream preview(folder / "preview.html");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string card((std::istreambuf_iterator<char>(preview)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(card.find("Office Document"), std::string::npos);
  // The artifact's own history and exports are untouched, and no build folder is left.
  EXPECT_EQ(fs::file_size(folder / "refreshes.jsonl"), 19u);
  EXPECT_TRUE(fs::exists(folder / "exports" / "keep.zip"));
  // The parent folder is scanned, one level above the artifact, because a build folder with a
  // leading dot would stand beside the artifact and not inside it.
  for (const auto& e : fs::directory_iterator(folder.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  const fs::path text = temp_path() / "notes.txt";
  // This call does carry --confirm, so what is refused is the kind of source and not the missing
  // confirmation.
  std::ofstream(text) << "plain";
  auto refused = run_nuvra(
      {"live-artifacts", "repair-office", "live-doc", text.string(), "--confirm", "--json"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Only .docx and .xlsx sources are supported"), std::string::npos);
}

// A connection-route source resolves through the connection road in this process too: without
// a grant it is blocked at its route, with one its read runs against the connection's service.
TEST_F(LiveArtifactsProcessTest, ConnectionRouteSourcesResolveThroughTheConnectionRoad) {
  // The server plays the connected service: its origin becomes the connection's base URL below, so
  // it can count the reads that reach it and look at their headers.
  nuvra::testing::FakeOAuthServer service;
  service.route("/designs", {200, "application/json", R"([{"name":"Banner","type":"static"}])"});
  const fs::path sources = temp_path() / "sources.json";
  // The same sources file serves both rows. Only the connection and its grant change between them,
  // so a different outcome comes from those alone.
  std::ofstream(sources) << R"([{"type":"connection_route","capabilityId":"design.list",)"
                            R"("refreshPermission":"read_auto","sourceId":"designs"}])";
  // Each call starts a new process, so a grant made in between has to be found in the stored
  // state. The exit code is 0 for a blocked source too, because being blocked is the status of one
  // source and not a failure of the command.
  const auto resolve = [&] {
    auto ran = run_nuvra({"live-artifacts", "resolve-sources", sources.string(), "--json"});
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return json_of(ran.out).at("resolvedSources").at(0);
  };
  nuvra::testing::CommandHarness connections;
  // The harness runs the connection commands in this process, with their arguments wrapped under
  // "input". The ASSERT leaves only the lambda, so a failed command is recorded while the test
  // itself goes on.
  const auto call = [&](std::string command, bj::object input) {
    auto done = connections.call(command, bj::serialize(bj::object{{"input", std::move(input)}}));
    ASSERT_TRUE(done.ok) << command << ": " << done.error();
  };
  struct Row {
    std::function<void()> before;
    std::string status;
    std::string error_start;  // empty: resolved
  };
  // The order of the rows matters: the second one adds a connection and a grant that stay in
  // place, so the blocked row has to run before it.
  const Row rows[] = {
      {[] {}, "blocked", "connection route could not be resolved: 未找到 capability=design.list"},
      {[&] {
         call(
             "connection_connect_api_key",
             {{"instanceId", "app:abyssale"}, {"apiKey", "key-a1"}, {"baseUrl", service.origin()}});
         call("connection_upsert_grant", {{"instanceId", "app:abyssale"},
                                          {"capabilityId", "design.list"},
                                          {"scopeKind", "capability"},
                                          {"scopeId", "design.list"}});
       },
       "resolved", ""},
  };
  for (const Row& row : rows) {
    row.before();
    const bj::value source = resolve();
    EXPECT_EQ(source.at("status"), bj::value(row.status)) << bj::serialize(source);
    if (row.error_start.empty()) {
      EXPECT_EQ(source.at("provenanceJson").at("connectionInstanceId"), "app:abyssale");
      EXPECT_NE(bj::serialize(source.at("dataJson")).find("Banner"), std::string::npos)
          << bj::serialize(source);
    } else {
      const std::string message(source.at("errorMessage").as_string());
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with the expected text.
      EXPECT_EQ(message.rfind(row.error_start, 0), 0u) << message;
    }
  }
  const auto reads = service.requests_to("/designs");
  // One read for two resolutions means that the blocked row never reached the service.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].header("x-api-key"), "key-a1");
}

// A source descriptor that names a key twice does not read, from a sources file as from an
// artifact's manifest; the refresh gives its lock back, so the next one meets the same refusal.
TEST_F(LiveArtifactsProcessTest, ADescriptorNamingAKeyTwiceDoesNotRead) {
  // The two sourceId values differ, "a" and "b", so accepting the descriptor would mean silently
  // choosing one of them.
  const std::string doubled = R"([{"type":"connection_route","capabilityId":"design.list",)"
                              R"("refreshPermission":"read_auto","sourceId":"a","sourceId":"b"}])";
  const std::string refusal =
      "parse live artifact source descriptor failed: duplicate field `sourceId`";
  // The exit code is checked here as well, so a run that succeeds by mistake is reported together
  // with its output.
  const auto message = [](const nuvra_cli_test::Outcome& ran) {
    EXPECT_NE(ran.exit_code, 0) << ran.out;
    return std::string(json_of(ran.err).at("error").at("message").as_string());
  };
  const fs::path sources = temp_path() / "sources.json";
  std::ofstream(sources) << doubled;
  const auto resolved =
      message(run_nuvra({"live-artifacts", "resolve-sources", sources.string(), "--json"}));
  EXPECT_EQ(resolved.rfind(refusal, 0), 0u) << resolved;

  const auto record = create("live-abc");
  ASSERT_TRUE(record.manifest_path);
  bj::value manifest = json_of(nuvra::testing::read_file(*record.manifest_path));
  // A JSON object in memory cannot hold the same key twice, so the doubled descriptor has to be
  // spliced in as text. An empty array is set first to give the replacement a known place:
  // "sources":[] with its quotes is 12 characters, the length replaced below.
  manifest.as_object()["sources"] = bj::array();
  std::string text = bj::serialize(manifest);
  text.replace(text.find(R"("sources":[])"), 12, R"("sources":)" + doubled);
  std::ofstream(*record.manifest_path, std::ios::trunc) << text;
  // The second attempt is the real check: had the first one kept the refresh lock, this one would
  // fail with another message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto refreshed =
        message(run_nuvra({"live-artifacts", "refresh", "live-abc", "--no-input", "--json"}));
    EXPECT_EQ(refreshed.rfind(refusal, 0), 0u) << refreshed;
  }
}

// A workbook's sheets come back as pictures the package names; the preview package carries
// them, and a repair from a document drops them again.
TEST_F(LiveArtifactsProcessTest, OfficeRepairOfAWorkbookDrawsItsSheets) {
  const auto record = create("live-book");
  const fs::path folder = fs::path(*record.manifest_path).parent_path();
  // Two sheets are written, and each picture listed for the workbook is opened below.
  auto xlsx = nuvra::domain::chat_office::write_xlsx_package(
      "Budget", {{"Costs", {"Rent 1200", "Power 95"}}, {"Income", {"Sales 4000"}}});
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  const fs::path source = temp_path() / "Budget.xlsx";
  std::ofstream(source, std::ios::binary) << *xlsx;

  auto repaired = run_nuvra(
      {"live-artifacts", "repair-office", "live-book", source.string(), "--confirm", "--json"});
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  const bj::value result = json_of(repaired.out);
  EXPECT_EQ(result.at("documentFormat"), "office_workbook_v1");
  EXPECT_EQ(result.at("warnings"), bj::array()) << repaired.out;

  // The empty braces make a default stream iterator, which stands for the end of the file.
  const auto read_json = [](const fs::path& path) {
    std::ifstream in(path);
    return json_of(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  const bj::value data = read_json(folder / "data.json");
  // visual and sheets refer into data and sheets is used until the export below, so data has to
  // stay alive and unchanged.
  const bj::value& visual = data.at("workbook").at("visualPreview");
  const bj::array& sheets = visual.at("sheets").as_array();
  // Without this check an empty list would skip the loop below, and front() further down needs at
  // least one sheet.
  ASSERT_FALSE(sheets.empty());
  EXPECT_EQ(visual.at("sheetCount"), sheets.size());
  for (const bj::value& sheet : sheets) {
    const fs::path image = folder / std::string(sheet.at("imagePath").as_string());
    std::ifstream in(image, std::ios::binary);
    // The buffer starts as 8 zero bytes, so a file that is too short cannot match the 8-byte
    // signature that opens a PNG file.
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << image;
  }
  const bj::value manifest = read_json(folder / "manifest.json");
  EXPECT_EQ(manifest.at("quality").at("previewState"), "visual_ready");
  // The manifest has to repeat the same description of the pictures that data.json holds; a repair
  // that updates only one of them fails here.
  EXPECT_EQ(manifest.at("preview").at("visualPreview"), visual);
  // The scan is recursive here, so leftovers inside the artifact's own folders are found as well
  // as those beside it.
  for (const auto& e : fs::recursive_directory_iterator(folder.parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }

  auto exported = run_nuvra({"live-artifacts", "export", "live-book", "--json"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const bj::value listing = json_of(exported.out);
  const bj::array& files = listing.at("files").as_array();
  // The package lists a picture under the same relative path that the sheet names, so the
  // reference still fits inside the package.
  EXPECT_NE(std::find(files.begin(), files.end(), sheets.front().at("imagePath")), files.end())
      << exported.out;

  auto docx = nuvra::domain::chat_office::write_docx_package("Plan", {{"Goals", {"Ship"}}});
  ASSERT_TRUE(docx) << docx.error().text();
  const fs::path document = temp_path() / "Plan.docx";
  std::ofstream(document, std::ios::binary) << *docx;
  auto again = run_nuvra(
      {"live-artifacts", "repair-office", "live-book", document.string(), "--confirm", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The document has no sheets to draw, so the old pictures go and the state falls back from
  // visual_ready to structured_ready.
  EXPECT_FALSE(fs::exists(folder / "renders" / "sheets"));
  EXPECT_EQ(read_json(folder / "manifest.json").at("quality").at("previewState"),
            "structured_ready");
}

// The desktop refreshes an artifact over and over while `nuvra` deletes it: whichever wins,
// the artifact is either whole (row and manifest) or wholly gone, never half of each.
TEST_F(LiveArtifactsProcessTest, DeleteRacingRefreshesLeavesOneWholeState) {
  // Each round has its own id, so nothing is left over from the one before. The pause grows from 0
  // to 25 ms in steps of 5, which makes the deletion meet the refresh loop at different points.
  for (int round = 0; round < 6; ++round) {
    const std::string id = "race-" + std::to_string(round);
    const auto record = create(id);
    std::atomic<bool> stop{false};
    std::thread desktop([&] {
      while (!stop) {
        auto lock = la::prepare_live_artifact_refresh_dirs(id);
        // Either the prepare failed or it gave no lock, as can happen once the deletion has won.
        // The thread simply tries again until it is told to stop.
        if (!lock || !*lock) continue;
        la::LiveArtifactCommitRefreshInput commit;
        commit.artifact_id = id;
        commit.refresh_id = (*lock)->refresh_id;
        // A commit can fail when the deletion comes in between. The refresh is then cancelled
        // under its own id, so that its lock does not stand in the way of later calls.
        if (!la::commit_live_artifact_refresh(commit)) {
          (void)la::cancel_live_artifact_refresh({id, (*lock)->refresh_id});
        }
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    auto r = run_nuvra({"live-artifacts", "delete", id, "--confirm", "--json"});
    stop = true;
    // The join comes before the state is read, so no refresh is still halfway through when the row
    // and the manifest are compared.
    desktop.join();
    const bool row = la::load_live_artifact_record(id)->has_value();
    const bool manifest = fs::exists(*record.manifest_path);
    EXPECT_EQ(row, manifest) << "round " << round << ": " << r.out << r.err;
    // The deletion may lose to a running refresh and fail, which is allowed as long as row and
    // manifest agree. Only a reported success obliges the row to be gone.
    if (r.exit_code == 0) {
      EXPECT_FALSE(row) << r.out;
    }
    // Once the refreshes stop, the delete goes through.
    auto last = run_nuvra({"live-artifacts", "delete", id, "--confirm", "--json"});
    // This holds for both outcomes of the race: the artifact is either deleted now or already
    // absent, and both must exit with 0.
    EXPECT_EQ(last.exit_code, 0) << last.err;
    EXPECT_FALSE(la::load_live_artifact_record(id)->has_value());
    EXPECT_FALSE(fs::exists(fs::path(*record.manifest_path).parent_path()));
  }
}

}  // namespace
