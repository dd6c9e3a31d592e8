// The native PPTX export against stand-in bridge scripts run by the installed Node.
#include "domain/chat_office/native_pptx_export.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/chat_office/office_inspection.h"
#include "domain/chat_office/office_runners.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/time.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::chat_office {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Records its arguments beside the deck, writes the .pptx it is asked for, prints `report`.
constexpr std::string_view kBridge = R"(
import fs from "node:fs";
const arg = (k) => process.argv[process.argv.indexOf(k) + 1];
fs.writeFileSync(arg("--project-dir") + "/args.json", JSON.stringify(process.argv.slice(2)));
fs.writeFileSync(arg("--out"), "PK-native");
console.log(process.env.BRIDGE_REPORT ?? "{}");
)";

// Runs the real export with a small script in place of the drawing one. The environment chooses
// the script and the report it prints, so a test controls the answer without touching the
// exporter.
class NativePptxExportTest : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    // This folder is never created, so the search cannot fall back on the shipped script when the
    // override fails.
    set_shipped_runner_folder_for_testing(temp_path() / "no-scripts");
    bridge_ = temp_path() / "bridge.mjs";
    // The .mjs extension makes Node load the script as an ES module, which its import line needs.
    testing::write_file(bridge_, kBridge);
    env_.set("NUVRA_PRESENTATION_NATIVE_PPTX_BRIDGE", bridge_.string());
  }
  void TearDown() override {
    // Undoes the folder set above, so that it does not carry over into later tests of the same
    // process.
    set_shipped_runner_folder_for_testing(std::nullopt);
    TestEnvironment::TearDown();
  }
  // The uneven spaces in the title and the slash and space in the artifact id are deliberate: they
  // show the whitespace collapsing and the slug. No title is set on the request itself, so the
  // deck's title names the file.
  CreateNativePresentationPptxExportInput request() {
    CreateNativePresentationPptxExportInput in;
    in.artifact_id = "deck/Q3 plan";
    in.policy_id = "policy-1";
    in.deck_source = bj::object{{"title", "  Quarterly   plan "}, {"slides", bj::array{1, 2}}};
    return in;
  }
  // Tests may overwrite the file at this path; the environment variable goes on pointing to it.
  fs::path bridge_;
};

TEST_F(NativePptxExportTest, TheBridgeDrawsTheDeckAndItsReportFillsTheAnswer) {
  // The Node process inherits this variable and prints it as its report. Editability and source
  // runner are left out so that the defaults show in the answer.
  env_.set("BRIDGE_REPORT", R"({"slideCount":2,"pptxIntake":{"status":"inspected","layoutCount":3}})");
  auto in = request();
  in.template_ref = (temp_path() / "missing.potx").string();  // not there: left off the line
  auto out = export_native_presentation_pptx(in);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  const fs::path output(out->output_path);
  EXPECT_EQ(out->file_name, "Quarterly plan.pptx");
  EXPECT_EQ(testing::read_file(output), "PK-native");
  // "PK-native" is 9 bytes long; the size comes from the file, as the report gives none.
  EXPECT_EQ(out->bytes, 9u);
  EXPECT_EQ(out->slide_count, 2u);
  EXPECT_EQ(out->editability, "native_shapes");
  EXPECT_EQ(out->source_runner, "nuvra-native-svg-drawingml");
  EXPECT_EQ(out->template_status, "inspected");
  EXPECT_EQ(out->evidence_refs,
            std::vector<std::string>{"#private:presentation-native-export:deck-Q3-plan"});
  EXPECT_EQ(out->redaction_report, default_native_redaction_report());
  const fs::path work = output.parent_path() / "native-pptx";
  // Both sides are compared as JSON values, since the source is written in an indented form.
  EXPECT_EQ(nuvra::json::parse(testing::read_file(work / "native-deck-source.json")).value(),
            in.deck_source);
  // The script records its arguments without the Node and script paths. Comparing the whole list
  // also shows that no "--template" was passed for the missing file.
  const bj::value args = nuvra::json::parse(testing::read_file(work / "args.json")).value();
  EXPECT_EQ(args, (bj::array{"--input", (work / "native-deck-source.json").string(), "--out",
                             output.string(), "--project-dir", work.string(), "--report-out",
                             (work / "native_export_report.json").string(), "--svg-dir",
                             (work / "svg_output").string()}));
}

// Two exports of one session in one second share the output folder, each with its own file
// and work folder; the first one's source and report stay as they were.
TEST_F(NativePptxExportTest, TwoExportsInOneSecondKeepApart) {
  // A clock that stands still puts both exports in the same second, and so in the same folder.
  ManualClock clock(parse_rfc3339("2026-02-03T09:05:07Z").value());
  ScopedClockForTesting at(clock);
  env_.set("BRIDGE_REPORT", R"({"slideCount":1})");
  auto first_in = request();
  auto second_in = request();
  // Same title but other slides: the names collide, while an overwritten source of the first
  // export would be noticed below.
  second_in.deck_source = bj::object{{"title", "  Quarterly   plan "}, {"slides", bj::array{3}}};
  auto first = export_native_presentation_pptx(first_in);
  auto second = export_native_presentation_pptx(second_in);
  // When the first export succeeded, the message is the second one's error, so no error is read
  // from a successful result.
  ASSERT_TRUE(first && second) << (first ? second.error().text() : first.error().text());
  const fs::path folder = fs::path(first->output_path).parent_path();
  EXPECT_EQ(folder.filename(), "20260203-090507");
  EXPECT_EQ(fs::path(second->output_path).parent_path(), folder);
  EXPECT_EQ(first->file_name, "Quarterly plan.pptx");
  EXPECT_EQ(second->file_name, "Quarterly plan-2.pptx");
  EXPECT_EQ(fs::path(first->report_path).parent_path(), folder / "native-pptx");
  EXPECT_EQ(fs::path(second->report_path).parent_path(), folder / "native-pptx-2");
  EXPECT_EQ(
      nuvra::json::parse(testing::read_file(folder / "native-pptx" / "native-deck-source.json"))
          .value(),
      first_in.deck_source);
  EXPECT_EQ(testing::read_file(first->output_path), "PK-native");
}

TEST_F(NativePptxExportTest, RequestsAndTemplatesAreCheckedFirst) {
  // Each file fails or passes for one reason: Brand.POTX has a good extension in upper case,
  // Brand.ppt exists with a wrong one, and folder.pptx has a right one but is a directory.
  testing::write_file(temp_path() / "Brand.POTX", "PK");
  testing::write_file(temp_path() / "Brand.ppt", "x");
  fs::create_directories(temp_path() / "folder.pptx");
  struct Case {
    std::string policy, artifact;
    std::optional<std::string> template_ref;
    bool require;
    const char* error;  // null: exported
  };
  // The rows follow the order of the checks. The first is blank in both ids and must name
  // policyId; the last passes each check made before the run and fails only on the layout count in
  // the report.
  const Case cases[] = {
      {" ", " ", std::nullopt, false, "presentation.native_pptx.export requires policyId."},
      {"p", "", std::nullopt, false, "presentation.native_pptx.export requires artifactId."},
      {"p", "a", " ", true, "presentation.template.fill requires templateRef."},
      {"p", "a", (temp_path() / "folder.pptx").string(), true,
       "Presentation template is unavailable or is not a file."},
      {"p", "a", (temp_path() / "Brand.ppt").string(), true,
       "Presentation template must be a PPTX or POTX file."},
      {"p", "a", (temp_path() / "Brand.POTX").string(), true,
       "Presentation template inspection did not produce usable layouts."},
  };
  // Only the last row gets as far as the script, so this report with 0 layouts matters to that row
  // alone.
  env_.set("BRIDGE_REPORT", R"({"pptxIntake":{"status":"inspected","layoutCount":0}})");
  for (const Case& c : cases) {
    auto in = request();
    in.policy_id = c.policy;
    in.artifact_id = c.artifact;
    in.template_ref = c.template_ref;
    in.require_template = c.require;
    auto out = export_native_presentation_pptx(in);
    ASSERT_FALSE(out.has_value()) << c.error;
    EXPECT_EQ(out.error().text(), c.error);
  }
  // The same template now passes, with 2 layouts reported, and the editability from the report
  // replaces the default.
  env_.set("BRIDGE_REPORT", R"({"pptxIntake":{"status":"inspected","layoutCount":2},"editability":"mixed"})");
  auto in = request();
  in.template_ref = (temp_path() / "Brand.POTX").string();
  in.require_template = true;
  // Cut to 80 characters, the ellipsis included: 79 letters and "…" before the extension.
  in.title = std::string(100, 't');
  auto out = export_native_presentation_pptx(in);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->editability, "mixed");
  EXPECT_EQ(out->template_layout_count, 2u);
  // Its own work folder: an export before it in the same second took "native-pptx".
  const fs::path work = fs::path(out->report_path).parent_path();
  EXPECT_EQ(work.parent_path(), fs::path(out->output_path).parent_path());
  const bj::value args = nuvra::json::parse(testing::read_file(work / "args.json")).value();
  // The template path is the last argument because its pair is added after the fixed ones. It
  // keeps its upper-case extension; only the check lowers it.
  EXPECT_EQ(args.as_array().back(), bj::value((temp_path() / "Brand.POTX").string()));
  EXPECT_EQ(out->file_name, std::string(79, 't') + "….pptx");
}

TEST_F(NativePptxExportTest, BridgeFailuresAreReported) {
  struct Case {
    std::string script;
    std::string error;
  };
  // The rows go through the ways a run can fail: text on standard error, text longer than 800
  // characters, a silent exit, output that is not JSON, and a clean exit without a deck. In the
  // last one the reserved file is still empty, and that is what gives it away.
  const Case cases[] = {
      {"process.stderr.write('boom\\n  twice'); process.exit(1);",
       "Native presentation PPTX bridge failed: boom twice"},
      {"process.stderr.write('x'.repeat(1000)); process.exit(2);",
       "Native presentation PPTX bridge failed: " + std::string(799, 'x') + "…"},
      {"process.exit(3);", "Native presentation PPTX bridge failed: exit status: 3"},
      {"console.log('not json');", "Native presentation PPTX bridge returned invalid JSON: "},
      {"console.log('{}');", "Failed to inspect native presentation PPTX "},
  };
  for (const Case& c : cases) {
    // Each script replaces the one before it at the same path, so the variable set in SetUp needs
    // no change.
    testing::write_file(bridge_, c.script);
    auto out = export_native_presentation_pptx(request());
    ASSERT_FALSE(out.has_value()) << c.script;
    // Only the beginning is compared, since some of these messages end in a parser's text or a
    // temporary path.
    EXPECT_TRUE(out.error().text().starts_with(c.error)) << out.error().text();
  }
  // The override names a file that does not exist and SetUp has hidden the shipped folder, so the
  // search finds nothing. Its error reaches the caller without a prefix.
  env_.set("NUVRA_PRESENTATION_NATIVE_PPTX_BRIDGE", (temp_path() / "none.mjs").string());
  EXPECT_EQ(export_native_presentation_pptx(request()).error().text(),
            "nuvra-presentation-native-pptx-bridge.mjs was not found");
}

TEST_F(NativePptxExportTest, TheShippedBridgeDrawsEditableSlidesAndReadsATemplate) {
  // Both settings from SetUp have to go: the folder is given back its default, and the override is
  // removed so that it no longer selects the small script.
  set_shipped_runner_folder_for_testing(std::nullopt);
  env_.unset("NUVRA_PRESENTATION_NATIVE_PPTX_BRIDGE");
  auto in = request();
  in.deck_source = bj::object{{"title", "Plan"},
                              {"slides", bj::array{bj::object{{"title", "Plan"}, {"bullets", bj::array{"Ship it", "Measure"}}},
                                                   bj::object{{"title", "Q3 numbers"}}}}};
  auto first = export_native_presentation_pptx(in);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->slide_count, 2u);
  EXPECT_EQ(first->editability, "native_shapes");
  EXPECT_EQ(first->template_status, "not_requested");
  // The drawings are numbered from 001, so this is the second and last slide.
  EXPECT_TRUE(fs::exists(fs::path(first->svg_dir) / "slide-002.svg"));
  const std::string bytes = testing::read_file(first->output_path);
  // The deck is read back through the package inspection. Finding the bullet as text shows that it
  // was stored as text and not only as a picture.
  auto inspected = inspect_office_package("deck.pptx", std::nullopt, bytes);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().text();
  EXPECT_NE(inspected->text.find("- Ship it"), std::string::npos) << inspected->text;
  EXPECT_NE(inspected->text.find("## Slide 2\n- Q3 numbers"), std::string::npos);

  // The first export serves as the required template of the second.
  in.template_ref = first->output_path;
  // With the template required, the export checks its file and extension before the run and its
  // reported layouts after it; a deck made by the exporter has to pass both.
  in.require_template = true;
  auto second = export_native_presentation_pptx(in);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  EXPECT_EQ(second->template_status, "inspected");
  // Only a count above zero is asked for, which is what the export itself demands, so the test
  // does not depend on how many layouts the script writes.
  EXPECT_GT(second->template_layout_count.value_or(0), 0u);
}

}  // namespace
}  // namespace nuvra::domain::chat_office
