// The live artifact commands: exact texts in testdata/live_artifacts.cases; the flows that
// carry an artifact id from one answer into the next call are written out here.
#include "commands/live_artifacts/live_artifact_commands.h"

#include <gtest/gtest.h>

#include "domain/chat_office/office_packages.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::live_artifacts {
namespace {

// Gives the tests the command harness with the app's migrations registered, so that each call goes
// through the command layer by name and JSON text, as the page sends it.
class LiveArtifactCommandsTest : public testing::CommandTest {
 protected:
  // The base set-up runs first, then the migrations. A failed assertion here is fatal, and the
  // test framework then skips the test body instead of running it half prepared.
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
  }
  // Text that does not parse is recorded as a failure together with the text itself, and null is
  // returned. A following at() on that null throws, so the test stops there.
  boost::json::value parsed(const testing::CommandOutcome& o) {
    auto v = json::parse(o.json);
    EXPECT_TRUE(v.has_value()) << o.json;
    return v.value_or(nullptr);
  }
};

TEST_F(LiveArtifactCommandsTest, Cases) { run_cases(NUVRA_LIVE_ARTIFACT_CASES); }

// One artifact through its life as the page drives it: create, find by title, refresh under
// the lock, a version and its restore, a share package, archive.
TEST_F(LiveArtifactCommandsTest, AnArtifactThroughItsLife) {
  // Neighbouring raw literals join into one JSON text, split only for line length.
  auto created =
      call("live_artifact_create", R"({"input":{"kind":"live_table","title":"Quarterly Sales",)"
                                   R"("dataJson":{"rows":[1,2]}}})");
  ASSERT_TRUE(created.ok) << created.json;
  // The id is copied into a string of its own because the parsed value is a temporary, and a
  // reference into it would dangle after this statement.
  std::string id(parsed(created).at("artifactId").as_string());
  EXPECT_TRUE(id.starts_with("live-")) << id;
  // The id is sent with a space on each side, so this passes only if the lookup trims it.
  EXPECT_EQ(
      parsed(call("live_artifact_get", fmt::format(R"({{"artifactId":" {} "}})", id))).at("title"),
      "Quarterly Sales");
  // A lower-case part of the title has to match "Quarterly Sales". The empty answer for "weekly"
  // shows that the query really filters.
  auto found = parsed(call("live_artifact_list", R"({"query":{"titleQuery":"quarterly"}})"));
  ASSERT_EQ(found.as_array().size(), 1u);
  EXPECT_EQ(parsed(call("live_artifact_list", R"({"query":{"titleQuery":"weekly"}})")),
            boost::json::array());

  // The first begin takes the refresh lock and hands out the refreshId that the commit has to
  // present. Until then a second begin for the same artifact is refused.
  auto begun = call("live_artifact_begin_refresh", fmt::format(R"({{"artifactId":"{}"}})", id));
  ASSERT_TRUE(begun.ok) << begun.json;
  std::string refresh(parsed(begun).at("refreshId").as_string());
  auto second = call("live_artifact_begin_refresh", fmt::format(R"({{"artifactId":"{}"}})", id));
  EXPECT_FALSE(second.ok);
  // A refusal is itself a JSON string, so the quotes belong to the expected text.
  EXPECT_EQ(second.json, R"("live artifact refresh is already locked")");
  // In the format text a doubled brace stands for one: the six closing braces at the end become
  // three, closing dataJson, input and the request.
  auto committed = call("live_artifact_commit_refresh",
                        fmt::format(R"({{"input":{{"artifactId":"{}","refreshId":"{}",)"
                                    R"("dataJson":{{"rows":[3]}}}}}})",
                                    id, refresh));
  ASSERT_TRUE(committed.ok) << committed.json;
  EXPECT_EQ(parsed(committed).at("artifact").at("refreshStatus"), "succeeded");

  // The version is taken after the commit and before the rename, so it keeps the title "Quarterly
  // Sales" that the restore must bring back.
  auto version = call("live_artifact_create_version",
                      fmt::format(R"({{"input":{{"artifactId":"{}","label":"v1"}}}})", id));
  ASSERT_TRUE(version.ok) << version.json;
  std::string version_id(parsed(version).at("versionId").as_string());
  ASSERT_TRUE(call("live_artifact_update",
                   fmt::format(R"({{"input":{{"artifactId":"{}","title":"Renamed"}}}})", id))
                  .ok);
  // saveCurrentBeforeRestore asks for the renamed state to be kept as a version before it is
  // overwritten.
  auto restored = call("live_artifact_restore_version",
                       fmt::format(R"({{"input":{{"artifactId":"{}","versionId":"{}",)"
                                   R"("saveCurrentBeforeRestore":true}}}})",
                                   id, version_id));
  ASSERT_TRUE(restored.ok) << restored.json;
  EXPECT_EQ(parsed(restored).at("artifact").at("title"), "Quarterly Sales");
  // Two versions are expected: "v1" and the state saved just before the restore.
  EXPECT_EQ(parsed(call("live_artifact_list_versions", fmt::format(R"({{"artifactId":"{}"}})", id)))
                .as_array()
                .size(),
            2u);

  // generic_string writes the path with forward slashes. Backslashes pasted into the JSON text
  // would be read as escapes.
  auto shared = call("live_artifact_export_share",
                     fmt::format(R"({{"input":{{"artifactId":"{}","outputPath":"{}"}}}})", id,
                                 (data_dir() / "share.zip").generic_string()));
  ASSERT_TRUE(shared.ok) << shared.json;
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() / "share.zip"));

  auto archived = call("live_artifact_archive", fmt::format(R"({{"artifactId":"{}"}})", id));
  ASSERT_TRUE(archived.ok) << archived.json;
  EXPECT_EQ(parsed(archived).at("status"), "archived");
  // A plain list leaves archived artifacts out. The same artifact comes back once includeArchived
  // is set, so archiving hides it and does not delete it.
  EXPECT_EQ(parsed(call("live_artifact_list")), boost::json::array());
  EXPECT_EQ(
      parsed(call("live_artifact_list", R"({"query":{"includeArchived":true}})")).as_array().size(),
      1u);
}

}  // namespace
}  // namespace nuvra::commands::live_artifacts

namespace nuvra::commands::live_artifacts {
namespace {

// A connection source reaches the connection commands' route entry: with no grant for its
// capability it is blocked by the resolver's own refusal, not by a missing service.
TEST_F(LiveArtifactCommandsTest, ConnectionSourcesMeetTheRealRouteEntry) {
  auto resolved = call("live_artifact_resolve_sources",
                       R"({"input":{"sourcesJson":[{"type":"connection_route",)"
                       R"("capabilityId":"drive.read","refreshPermission":"read_auto"}]}})");
  // The command succeeds even though its one source is blocked: the refusal is reported in that
  // source's entry, not as an error of the call.
  ASSERT_TRUE(resolved.ok) << resolved.json;
  // Held by value, since the parsed document it is taken from is gone at the end of the statement.
  const boost::json::value source = parsed(resolved).at("resolvedSources").at(0);
  EXPECT_EQ(source.at("status"), "blocked");
  EXPECT_EQ(source.at("errorCode"), "permission_denied");
  const std::string message(source.at("errorMessage").as_string());
  // Only the opening and the capability are matched, which leaves the wording between them free to
  // change.
  EXPECT_TRUE(message.starts_with("connection route could not be resolved: ")) << message;
  EXPECT_TRUE(message.contains("capability=drive.read")) << message;
}

}  // namespace
}  // namespace nuvra::commands::live_artifacts

namespace nuvra::commands::live_artifacts {
namespace {

namespace fs = std::filesystem;

// A workbook's preview through the command: the package replaces the artifact's folder, its
// sheets are drawn and named in data and manifest, the index finds it, and a checked file
// whose digest no longer matches is reported, never accepted.
TEST_F(LiveArtifactCommandsTest, WorkbookPreviewDrawsSheetsAndRecordsTheDelivery) {
  auto created =
      call("live_artifact_create", R"({"input":{"kind":"live_document","title":"Budget"}})");
  ASSERT_TRUE(created.ok) << created.json;
  const boost::json::value record = parsed(created);
  const std::string id(record.at("artifactId").as_string());
  // The folder comes from the record's manifest path, so the preview is built where the created
  // artifact already lives.
  const fs::path folder =
      fs::path(std::string(record.at("manifestPath").as_string())).parent_path();
  auto xlsx = domain::chat_office::write_xlsx_package("Budget", {{"Costs", {"Rent 1200"}}});
  ASSERT_TRUE(xlsx) << xlsx.error().text();
  const fs::path source = data_dir() / "Budget.xlsx";
  nuvra::testing::write_file(source, *xlsx);
  // The digest is taken over the same bytes that were written to disk, which makes it the matching
  // one for the first render.
  const std::string digest = sha256_hex_of_bytes(*xlsx);

  // Only the digest varies between calls. The checked file is named by the source path, while the
  // answer refers to the copy inside the package.
  const auto render = [&](const std::string& sha) {
    return call(
        "render_office_live_artifact_preview",
        fmt::format(R"({{"input":{{"artifactId":"{}","sourcePath":"{}","packageDir":"{}",)"
                    R"("workspaceId":"local","deliveryChecks":{{"formulas":"passed"}},)"
                    R"("deliveryCheckedFiles":[{{"path":"{}","sha256":"{}","role":"main"}}]}}}})",
                    id, source.generic_string(), folder.generic_string(), source.generic_string(),
                    sha));
  };
  auto rendered = render(digest);
  ASSERT_TRUE(rendered.ok) << rendered.json;
  // The raw text is compared because field order matters here, and looking fields up in the parsed
  // object would not show it.
  EXPECT_TRUE(rendered.json.starts_with(R"({"artifactId":")")) << rendered.json;
  const boost::json::value answer = parsed(rendered);
  EXPECT_EQ(answer.at("documentFormat"), "office_workbook_v1");
  // The digest matches, so the check adds no warning.
  EXPECT_EQ(answer.at("warnings"), boost::json::array()) << rendered.json;
  EXPECT_EQ(answer.at("liveArtifact").at("artifactId"), boost::json::value(id));
  // Without a pdfPath in the request the key is absent from the answer, not null.
  EXPECT_FALSE(answer.as_object().contains("pdfPath"));
  // This reference stays valid because it points into answer, which lives to the end of the test.
  const boost::json::value& checked = answer.at("deliveryCheckedFiles").at(0);
  EXPECT_EQ(checked.at("path"), answer.at("originalPath"));  // checked against the kept copy
  // The request gave no byte count, and unlike pdfPath the field is still written, as null.
  EXPECT_EQ(checked.at("bytes"), nullptr);

  // Read back from disk, to show that the preview state and the delivery checks reached the
  // package and not just the answer.
  const boost::json::value manifest =
      json::parse(nuvra::testing::read_file(folder / "manifest.json")).value();
  EXPECT_EQ(manifest.at("quality").at("previewState"), "visual_ready");
  EXPECT_EQ(manifest.at("deliveryChecks").at("formulas"), "passed");
  const boost::json::value& image = manifest.at("preview").at("visualPreview").at("sheets").at(0);
  // Image paths in the manifest are relative to the package folder.
  EXPECT_TRUE(fs::is_regular_file(folder / std::string(image.at("imagePath").as_string())));

  // The text has the 64 characters of a SHA-256 digest in hex but does not match the workbook. The
  // mismatch gives a warning and the call still succeeds. This second render also replaces the
  // package left by the first, and the kept copy has the same path as before.
  auto stale = render(std::string(64, '0'));
  ASSERT_TRUE(stale.ok) << stale.json;
  EXPECT_EQ(parsed(stale).at("warnings"),
            boost::json::array({std::string(answer.at("originalPath").as_string()) +
                                " differs from the checked file; it will not be accepted for "
                                "delivery."}));
}

// A package folder that is not a package is never set aside: the call is refused first.
TEST_F(LiveArtifactCommandsTest, PreviewRefusesToReplaceAForeignFolder) {
  auto docx = domain::chat_office::write_docx_package("Plan", {{"Goals", {"Ship"}}});
  ASSERT_TRUE(docx) << docx.error().text();
  const fs::path source = data_dir() / "Plan.docx";
  nuvra::testing::write_file(source, *docx);
  // A folder with a file in it and no manifest.json is neither empty nor recognised as a package,
  // so it must be refused.
  const fs::path foreign = data_dir() / "Documents";
  nuvra::testing::write_file(foreign / "thesis.txt", "years of work");
  auto refused = call("render_office_live_artifact_preview",
                      fmt::format(R"({{"input":{{"artifactId":"plan","sourcePath":"{}",)"
                                  R"("packageDir":"{}","workspaceId":"local"}}}})",
                                  source.generic_string(), foreign.generic_string()));
  ASSERT_FALSE(refused.ok);
  // The expected message goes through the JSON writer, so that any escaping of the path matches
  // the answer.
  EXPECT_EQ(refused.json,
            json::write(boost::json::value(
                "packageDir holds something other than an Office live artifact package: " +
                foreign.string())));
  // The refusal has to come before anything is moved or deleted, so the file must still hold its
  // text.
  EXPECT_EQ(nuvra::testing::read_file(foreign / "thesis.txt"), "years of work");

  // An empty or absent folder takes the package.
  fs::create_directories(data_dir() / "fresh");
  // This is the same request with an existing, empty folder. No artifact "plan" was created
  // beforehand, so the render does not depend on an earlier record.
  auto fresh = call("render_office_live_artifact_preview",
                    fmt::format(R"({{"input":{{"artifactId":"plan","sourcePath":"{}",)"
                                R"("packageDir":"{}","workspaceId":"local"}}}})",
                                source.generic_string(), (data_dir() / "fresh").generic_string()));
  ASSERT_TRUE(fresh.ok) << fresh.json;
  EXPECT_EQ(parsed(fresh).at("documentFormat"), "office_document_v1");
  EXPECT_TRUE(fs::exists(data_dir() / "fresh" / "manifest.json"));
}

// A presentation through the command: its deck package takes the artifact's folder, the index
// finds it, and a source that is missing is named in the refusal.
TEST_F(LiveArtifactCommandsTest, DeckPreviewDrawsTheSlidesIntoTheArtifactsFolder) {
  auto created =
      call("live_artifact_create", R"({"input":{"kind":"live_document","title":"Plan"}})");
  ASSERT_TRUE(created.ok) << created.json;
  const boost::json::value record = parsed(created);
  const std::string id(record.at("artifactId").as_string());
  const fs::path folder =
      fs::path(std::string(record.at("manifestPath").as_string())).parent_path();
  // One slide, titled "Plan" with a single line, which is where the slideCount of 1 below comes
  // from.
  auto pptx = domain::chat_office::build_ooxml_package_parts({{"Plan", {"Ship it"}}});
  ASSERT_TRUE(pptx) << pptx.error().text();
  const fs::path source = data_dir() / "Plan.pptx";
  nuvra::testing::write_file(source, *pptx);
  // The source path is padded with spaces, so the file is found only if the command trims the path
  // before reading.
  const auto render = [&](const fs::path& from) {
    return call("render_office_deck_preview",
                fmt::format(R"({{"input":{{"artifactId":"{}","sourcePath":" {} ","packageDir":"{}",)"
                            R"("workspaceId":"local"}}}})",
                            id, from.generic_string(), folder.generic_string()));
  };
  auto rendered = render(source);
  ASSERT_TRUE(rendered.ok) << rendered.json;
  EXPECT_TRUE(rendered.json.starts_with(R"({"artifactId":")")) << rendered.json;
  const boost::json::value answer = parsed(rendered);
  EXPECT_EQ(answer.at("documentFormat"), "office_deck_v1");
  EXPECT_EQ(answer.at("renderStatus"), "ready") << rendered.json;
  EXPECT_EQ(answer.at("slideCount"), 1);
  EXPECT_EQ(answer.at("liveArtifact").at("artifactId"), boost::json::value(id));
  // Slide images are numbered from 1 and padded to three digits.
  EXPECT_TRUE(fs::is_regular_file(folder / "slides" / "slide-001.png"));

  // The folder now holds the package from the first render, so it passes the folder check and the
  // call gets as far as reading the source. Only the start of the message is compared, as the rest
  // holds the path and the system's error text.
  auto missing = render(data_dir() / "gone.pptx");
  ASSERT_FALSE(missing.ok);
  EXPECT_TRUE(missing.error().starts_with("Failed to read Office deck source ")) << missing.json;
}

}  // namespace
}  // namespace nuvra::commands::live_artifacts
