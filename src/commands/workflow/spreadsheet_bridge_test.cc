// The spreadsheet bridge and the workbook operations: the operation table, the request a chat
// caller builds, evidence and read-back faults on a fake engine, validation issues, and a charted
// workbook created and read back through the real engine.
#include "commands/workflow/spreadsheet_bridge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/workflow/spreadsheet_workbooks.h"
#include "domain/domain_pack_executors/spreadsheet_ooxml/workbook_test_support.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "wiring/app_migrations.h"

namespace nuvra::commands::workflow {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wfe = domain::workflow_expressions;

// Dereferences the parse result unchecked, so pass only text that is valid JSON.
bj::value parsed_json(std::string_view text) { return *nuvra::json::parse(text); }

// Stands in for the engine: it keeps the last request it was given and returns a preset answer, so
// a test can check what the bridge builds without touching a workbook.
class RecordingExecutor final : public wfe::DomainPackExecutor {
 public:
  wfe::DomainPackDescriptor descriptor() const override { return {}; }
  wfe::DomainPackResult execute(wfe::DomainPackRequest request) const override {
    seen = request;
    return answer;
  }
  // Mutable because execute() is const. It stays empty until the first call, so tests dereference
  // it only after one has reached the engine.
  mutable std::optional<wfe::DomainPackRequest> seen;
  wfe::DomainPackResult answer;
};

// The call id is padded on purpose, to show that it is carried through untrimmed. Session, run,
// turn, project and role start unset, and each test fills in the ones it needs.
SpreadsheetDomainPackExecuteInput call(std::string tool, bj::value params) {
  SpreadsheetDomainPackExecuteInput in;
  in.tool_id = std::move(tool);
  in.tool_call_id = " call-1 ";
  in.input = std::move(params);
  return in;
}

// Checks the id table first, then the request seen by the fake engine, and last the two ways a
// call ends in an error.
TEST(SpreadsheetBridge, OperationTableAndRequest) {
  // The three refused ids cover an operation the executor has but the table lacks, a difference in
  // case, and a leading space; none of them is normalised.
  struct Case {
    std::string id;
    std::string operation;  // empty: refused
  } cases[] = {{"spreadsheet.inspect", "inspect"},
               {"spreadsheet.sheet.summary", "inspect"},
               {"spreadsheet.create", "create"},
               {"spreadsheet.edit", "edit"},
               {"spreadsheet.chart.add", "chart_add"},
               {"spreadsheet.export", "export"},
               {"spreadsheet.validate", ""},
               {"Spreadsheet.create", ""},
               {" spreadsheet.create", ""}};
  for (const Case& c : cases) {
    auto got = spreadsheet_operation_of(c.id);
    if (c.operation.empty()) {
      EXPECT_EQ(got.error().text(), "spreadsheet_runtime_operation_not_supported: " + c.id +
                                        " is not a bridge-backed Spreadsheet operation.");
    } else {
      EXPECT_EQ(*got, c.operation) << c.id;
    }
  }

  RecordingExecutor engine;
  // The least evidence that an inspect id accepts: one sheet and a workbook object, which may be
  // empty.
  engine.answer.output = parsed_json(R"({"sheetCount":1,"workbook":{}})");
  // The caller's "operation" of "x" has to be replaced by "inspect", which is asserted on the
  // recorded request below.
  auto in = call("spreadsheet.sheet.summary", parsed_json(R"({"operation":"x","a":1})"));
  in.session_id = "  s-9 ";
  in.turn_id = " t-2 ";
  // Session and turn ids are trimmed, but the project id is expected to arrive with its spaces.
  in.project_id = " p ";
  auto done = spreadsheet_domain_pack_execute(in, engine);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(engine.seen->invocation_ref, "chat-tool: call-1 ");
  EXPECT_EQ(engine.seen->caller_ref, "chat:s-9");
  EXPECT_EQ(engine.seen->run_ref, "t-2");
  EXPECT_EQ(engine.seen->project_id, " p ");
  EXPECT_EQ(engine.seen->parameters.at("operation"), "inspect");
  // Comparing the whole text fixes the member names and their order as well as the values. There
  // is no "persistedArtifactReadback", because an inspection names no files.
  EXPECT_EQ(to_json_text(*done),
            R"({"status":"completed","summary":"Spreadsheet sheet summary completed.",)"
            R"("output":{"sheetCount":1,"workbook":{}},"artifacts":[],)"
            R"("evidenceRefs":["spreadsheet: call-1 "],"errorCode":null})");

  // With a blank session and neither run nor turn, both fallbacks show: the caller becomes
  // "chat:chat" and the run reference is the untrimmed call id.
  in.session_id = " ";
  in.turn_id.reset();
  (void)spreadsheet_domain_pack_execute(in, engine);
  EXPECT_EQ(engine.seen->caller_ref, "chat:chat");
  EXPECT_EQ(engine.seen->run_ref, " call-1 ");

  // The engine's answer would still pass here, so the refusal can come only from the check on the
  // input.
  for (const char* bad : {"[1]", "\"text\"", "null"}) {
    EXPECT_EQ(spreadsheet_domain_pack_execute(call("spreadsheet.inspect", parsed_json(bad)), engine)
                  .error()
                  .text(),
              "spreadsheet_runtime_input_invalid: Spreadsheet input must be an object.");
  }
  // The answer keeps its valid output from above, which shows that an error wins over any evidence
  // present and is joined as "code: message".
  engine.answer.error = {"boom", "it broke"};
  EXPECT_EQ(spreadsheet_domain_pack_execute(in, engine).error().text(), "boom: it broke");
}

// Feeds results straight to spreadsheet_output_readback, so each fault is set up with real files
// and no engine run.
TEST(SpreadsheetBridge, EvidenceAndReadBackFaults) {
  testing::TempDir dir;
  // Writes the file and returns its path, so the files come into being while the case table below
  // is being built.
  auto file = [&](const std::string& name, std::string_view bytes) {
    testing::write_file(dir.path() / name, bytes);
    return (dir.path() / name).string();
  };
  // A directory whose name ends in .csv exists on disk but is no file, so it must be dropped as
  // evidence and not reach the parser.
  fs::create_directories(dir.path() / "folder.csv");
  auto artifact = [](const std::string& path) {
    return bj::object{{"id", "a"}, {"path", path}, {"kind", "k"}, {"primaryPreview", "p"}};
  };
  const std::string missing =
      "spreadsheet_runtime_output_missing: Spreadsheet execution did not "
      "produce required evidence.";
  const std::string prefix = "spreadsheet_persisted_readback_failed: ";
  // An empty file, a directory and a blank id are dropped before read-back and so give the
  // missing-evidence text. The .CSV pair shows the case-sensitive extension: "a,b" fails as JSON,
  // while {"a":1} passes under the same extension. A csv holding a lone newline still counts as
  // having a row, and an unclosed quote is a parse failure.
  struct Case {
    std::string tool;
    bj::value output;
    std::vector<bj::value> artifacts;
    std::string error;  // empty: passes
  } cases[] = {
      {"spreadsheet.inspect", parsed_json(R"({"sheetCount":0,"workbook":{}})"), {}, missing},
      {"spreadsheet.inspect", parsed_json(R"({"sheetCount":1,"workbook":null})"), {}, missing},
      {"spreadsheet.export", bj::object(), {artifact(file("empty.csv", ""))}, missing},
      {"spreadsheet.export",
       bj::object(),
       {artifact((dir.path() / "folder.csv").string())},
       missing},
      {"spreadsheet.export",
       bj::object(),
       {bj::object{
           {"id", " "}, {"path", file("x.json", "{}")}, {"kind", "k"}, {"primaryPreview", "p"}}},
       missing},
      {"spreadsheet.export",
       bj::object(),
       {artifact(file("up.CSV", "a,b\n"))},
       prefix + "Saved JSON is invalid."},
      {"spreadsheet.export", bj::object(), {artifact(file("ok.CSV", "{\"a\":1}"))}, ""},
      {"spreadsheet.export", bj::object(), {artifact(file("rows.csv", "\n"))}, ""},
      {"spreadsheet.export",
       bj::object(),
       {artifact(file("bad.xlsx", "not a zip"))},
       prefix + "Saved export could not be parsed."},
      {"spreadsheet.export",
       bj::object(),
       {artifact(file("quote.csv", "\"open\n"))},
       prefix + "Saved export could not be parsed."},
  };
  for (const Case& c : cases) {
    wfe::DomainPackResult r;
    r.output = c.output;
    r.artifacts = c.artifacts;
    auto got = spreadsheet_output_readback("t", c.tool, r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // None of the passing cases is an xlsx, so the chart count is null rather than 0.
      EXPECT_EQ(nuvra::json::write(got->output.at("persistedArtifactReadback")),
                R"({"packageChartCount":null,"scope":"file_readability","status":"passed"})");
    } else {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(SpreadsheetWorkbooks, ValidationIssues) {
  // Doubled braces are literal ones to fmt; the single pair takes the workbook text, so "{}"
  // becomes {"workbook":{}}.
  auto validate = [](std::string_view workbook) {
    return validate_spreadsheet_workbook(
        parsed_json(fmt::format(R"({{"workbook":{}}})", workbook)));
  };
  // Sheet 1 repeats "Data" once trimmed, while "data" at index 2 differs in case and raises
  // nothing. Sheet 3 has a blank name and rows that are no array, and sheet 4 is a bare number, so
  // each of these two reports both a name issue and a rows issue.
  auto dup = validate(R"({"sheets":[{"name":"Data","rows":[]},{"name":" Data ","rows":[]},)"
                      R"({"name":"data","rows":[]},{"name":" ","rows":"x"},7]})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(nuvra::json::write(dup->at("issues")),
            R"([{"code":"spreadsheet_sheet_name_duplicate","path":"workbook.sheets[1].name"},)"
            R"({"code":"spreadsheet_sheet_name_required","path":"workbook.sheets[3].name"},)"
            R"({"code":"spreadsheet_rows_required","path":"workbook.sheets[3].rows"},)"
            R"({"code":"spreadsheet_sheet_name_required","path":"workbook.sheets[4].name"},)"
            R"({"code":"spreadsheet_rows_required","path":"workbook.sheets[4].rows"}])");
  // The call itself succeeded, as the earlier assertion shows; a failed status is data in the
  // result and not an error.
  EXPECT_EQ(dup->at("status"), "failed");

  // The three entries of "rows" all count, including "x", which is no array. The widest row has 7
  // cells, so the maximum is 7 and not the 3 of the first row.
  auto counts = validate(R"({"sheets":[{"name":"A","rows":[[1,2,3],[1,2,3,4,5,6,7],"x"]}]})");
  EXPECT_EQ(counts->at("rowCount").to_number<int>(), 3);
  EXPECT_EQ(counts->at("maxColumnCount").to_number<int>(), 7);
  EXPECT_EQ(counts->at("valid"), true);

  // Builds n empty sheets named S0, S1 and so on. The names are distinct, so the sheet limit is
  // the only rule that a long list can break.
  auto sheets = [](int n) {
    std::string list;
    for (int i = 0; i < n; ++i)
      list += fmt::format(R"({}{{"name":"S{}","rows":[]}})", i ? "," : "", i);
    return fmt::format(R"({{"sheets":[{}]}})", list);
  };
  // The limit is inclusive: 64 sheets raise nothing, and the 65th adds a single issue on the list
  // as a whole.
  EXPECT_EQ(validate(sheets(64))->at("issues").as_array().size(), 0u);
  EXPECT_EQ(nuvra::json::write(validate(sheets(65))->at("issues")),
            R"([{"code":"spreadsheet_sheet_limit_exceeded","path":"workbook.sheets"}])");
  // An empty list of sheets is reported as an issue, whereas a missing workbook or a missing list,
  // checked next, fails the call.
  auto empty = validate(R"({"sheets":[]})");
  EXPECT_EQ(empty->at("sheetCount").to_number<int>(), 0);
  EXPECT_EQ(empty->at("issues").as_array().size(), 1u);

  EXPECT_EQ(validate_spreadsheet_workbook(parsed_json("{}")).error().text(),
            "spreadsheet.validate requires a workbook object");
  EXPECT_EQ(validate("{}").error().text(), "spreadsheet.validate requires workbook.sheets");
}

// Runs against the real engine with the app's migrations registered. The runner variable points at
// a script this fixture never creates, so these tests cannot lean on one configured on the
// machine.
class SpreadsheetEngine : public testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    env_.set("NUVRA_CHAT_OFFICE_ARTIFACT_RUNNER", (temp_path() / "missing.mjs").string());
  }
};

// One sheet with a header and three data rows feeds three charts of different types. Their anchors
// D2:J12, D14:J24 and L2:R12 do not overlap, and their number is the count expected after
// read-back.
constexpr std::string_view kChartedWorkbook = R"({"sheets":[{"name":"Data",
  "columns":[{"key":"m","label":"Month"},{"key":"v","label":"Value"}],
  "rows":[["Jan",1],["Feb",2],["Mar",3]]}],"charts":[
  {"type":"line","source":{"sheetName":"Data","categoryKey":"m","series":[{"valueKey":"v"}]},
   "target":{"sheetName":"Data","fromCell":"D2","toCell":"J12"}},
  {"type":"bar","source":{"sheetName":"Data","categoryKey":"m","series":[{"valueKey":"v"}]},
   "target":{"sheetName":"Data","fromCell":"D14","toCell":"J24"}},
  {"type":"column","source":{"sheetName":"Data","categoryKey":"m","series":[{"valueKey":"v"}]},
   "target":{"sheetName":"Data","fromCell":"L2","toCell":"R12"}}]})";

// Follows a workbook from creation through inspection, then walks the failure codes of each
// operation.
TEST_F(SpreadsheetEngine, CreateReadsBackThreeCharts) {
  auto in = call("spreadsheet.create",
                 parsed_json(fmt::format(R"({{"workbook":{}}})", kChartedWorkbook)));
  // No executor is passed, so the default argument selects the real one.
  auto done = spreadsheet_domain_pack_execute(in);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->summary, "Spreadsheet workbook created.");
  ASSERT_EQ(done->artifacts.size(), 1u);
  const std::string path(done->artifacts[0].at("path").as_string());
  // The input gives the workbook no name, so the file gets the default one.
  EXPECT_TRUE(path.ends_with("Nuvra workbook.xlsx")) << path;
  EXPECT_EQ(nuvra::json::write(done->output.at("persistedArtifactReadback")),
            R"({"packageChartCount":3,"scope":"file_readability","status":"passed"})");
  EXPECT_EQ(done->output.at("validation").at("valid"), true);

  // Inspecting the saved path as a separate call finds the same three charts. Here the count is a
  // member of the profile itself, not of a read-back record.
  auto inspected = spreadsheet_domain_pack_execute(
      call("spreadsheet.inspect", bj::object{{"sourcePath", path}}));
  ASSERT_TRUE(inspected) << inspected.error().text();
  EXPECT_EQ(inspected->output.at("packageChartCount").to_number<int>(), 3);

  // What validation merely lists as an issue stops a create: the issue list becomes part of the
  // error text, after the create code.
  auto invalid = spreadsheet_domain_pack_execute(
      call("spreadsheet.create", parsed_json(R"({"workbook":{"sheets":[]}})")));
  EXPECT_EQ(invalid.error().text(),
            R"(spreadsheet_workflow_create_failed: spreadsheet workbook validation failed: )"
            R"([{"code":"spreadsheet_sheet_required","path":"workbook.sheets"}])");
  // Checked after one successful and one refused create, so neither may leave an "Artifacts"
  // folder under the work root.
  EXPECT_FALSE(fs::exists(work_root() / "Artifacts"));

  EXPECT_EQ(spreadsheet_domain_pack_execute(call("spreadsheet.edit", bj::object())).error().text(),
            "spreadsheet_edit_source_required: Spreadsheet edit requires sourcePath.");
  // The executor as a workflow node reaches it: the operation trimmed, exact in case.
  const auto execute = [](bj::value parameters) {
    // The capability id is the same for every case and no caller is set, so only the "operation"
    // parameter can account for the different codes below.
    wfe::DomainPackRequest request;
    request.capability_id = "spreadsheet.edit";
    request.invocation_ref = "run-1";
    request.parameters = std::move(parameters);
    return spreadsheet_domain_pack_executor().execute(std::move(request));
  };
  // The inputs are incomplete on purpose, so each fails inside its own branch and the code reveals
  // which branch ran. " edit " reaches the edit driver, "Export" reaches none, and a blank or
  // absent operation reaches create.
  const std::pair<bj::value, std::string> operations[] = {
      {bj::object{{"operation", " edit "}}, "spreadsheet_edit_source_required"},
      {bj::object{{"operation", "Export"}}, "spreadsheet_workflow_operation_not_ready"},
      {bj::object{{"operation", "chart_add"}}, "spreadsheet_edit_source_required"},
      {bj::object{{"operation", "validate"}}, "spreadsheet_workflow_validate_failed"},
      {bj::object{{"operation", "inspect"}}, "spreadsheet_workflow_inspect_failed"},
      {bj::object{{"operation", "  "}}, "spreadsheet_workflow_create_failed"},
      {bj::object{}, "spreadsheet_workflow_create_failed"},
  };
  for (const auto& [parameters, code] : operations) {
    const wfe::DomainPackResult result = execute(parameters);
    ASSERT_TRUE(result.error.has_value()) << parameters;
    EXPECT_EQ(result.error->first, code) << parameters;
  }
  EXPECT_EQ(execute(bj::object{{"operation", "Export"}}).error->second,
            "Spreadsheet operation 'Export' is not ready. Supported operations: create, inspect, "
            "validate, edit, chart_add, export.");

  // Export validates its workbook first, so the message is that of validation while the code is
  // export's own.
  EXPECT_EQ(spreadsheet_domain_pack_execute(call("spreadsheet.export", bj::object())).error().text(),
            "spreadsheet_export_validation_failed: spreadsheet.validate requires a workbook object");
  EXPECT_EQ(
      spreadsheet_domain_pack_execute(call("spreadsheet.chart.add", bj::object())).error().text(),
      "spreadsheet_edit_source_required: Spreadsheet edit requires sourcePath.");
}

TEST_F(SpreadsheetEngine, AChartIsAddedToACopyAndReadBackWithItsChart) {
  const fs::path source = temp_path() / "Q1.xlsx";
  domain::spreadsheet_ooxml::test_support::write_sample_workbook(source);
  // The bytes are kept before the call and compared at the end, so any write to the source
  // workbook fails the test.
  const std::string before = nuvra::testing::read_file(source);
  auto done = spreadsheet_domain_pack_execute(call(
      "spreadsheet.chart.add",
      bj::object{{"sourcePath", source.string()}, {"chartRange", "A1:B3"}, {"chartType", "bar"}}));
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->summary, "Spreadsheet chart added.");
  EXPECT_EQ(done->output.at("operation"), "chart_add");
  EXPECT_EQ(done->output.at("workflowEntry"), "spreadsheet.workflow.run");
  EXPECT_EQ(done->output.at("edit").at("chartType"), "bar");
  // Read from the saved copy on disk, so it confirms that the chart is in the file and not just in
  // the edit report.
  EXPECT_EQ(done->output.at("persistedArtifactReadback").at("packageChartCount"), 1);
  ASSERT_EQ(done->artifacts.size(), 1u);
  EXPECT_EQ(done->artifacts[0].at("kind"), "office_workbook_v1");
  // The copy takes its name from the source: the stem "Q1" plus "-chart".
  EXPECT_TRUE(std::string_view(done->artifacts[0].at("path").as_string()).ends_with("/Q1-chart.xlsx"));
  EXPECT_EQ(nuvra::testing::read_file(source), before);
}

// The chat's session key is what follows "chat:" in the caller, and names the chat's folder;
// any other caller has none and writes to the default folder.
TEST_F(SpreadsheetEngine, TheCallerNamesTheOutputFolder) {
  // The key "Chat #12" becomes "Chat--12", with the space and the # each turned into a dash. An
  // empty key and "%%%" both end in "default", as do callers without the "chat:" prefix, even
  // "chat" and "chatroom:x".
  const std::pair<std::string, std::string> cases[] = {
      {"chat:", "default"},    {"chat:Chat #12", "Chat--12"}, {"chat:chat", "chat"},
      {"chat", "default"},     {"chatroom:x", "default"},     {"node-1", "default"},
      {"chat:%%%", "default"},
  };
  for (const auto& [caller, folder] : cases) {
    wfe::DomainPackRequest request;
    request.capability_id = "spreadsheet.export";
    request.invocation_ref = "run-1";
    request.caller_ref = caller;
    // A single cell is enough, because the executor is called directly and the test looks at the
    // path and not at the content.
    request.parameters = parsed_json(
        R"({"operation":"export","format":"csv","workbook":{"sheets":[{"name":"S","rows":[["x"]]}]}})");
    const wfe::DomainPackResult result =
        spreadsheet_domain_pack_executor().execute(std::move(request));
    ASSERT_FALSE(result.error) << caller << ": " << result.error->second;
    EXPECT_EQ(result.produced_capability_id, "nuvra.workflow.spreadsheet.run");
    const fs::path path(std::string(result.artifacts.at(0).at("path").as_string()));
    // The layout is chat-office, then the chat's folder, then one more folder, then the file. Two
    // steps up from the file give the chat's folder and a third gives "chat-office".
    EXPECT_EQ(path.parent_path().parent_path().filename(), folder) << caller;
    EXPECT_EQ(path.parent_path().parent_path().parent_path().filename(), "chat-office") << caller;
  }
}

}  // namespace
}  // namespace nuvra::commands::workflow
