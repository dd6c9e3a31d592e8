/*
 * Checks the brief runner's artifacts and the shared runner helpers beneath them. The fixture
 * tests build an instance and a run in memory, pass them to build_brief_runner_artifacts, and
 * compare the returned entries with literals and with the text read back from each entry's
 * absolutePath. The plain tests call the payload, intake and completion helpers directly. The two
 * builders at the top use fixed ids, wpi-1 and wfr-1, which the expected references repeat, so
 * changing an id there breaks expectations further down.
 */
#include "commands/opc_templates/brief_runner_artifacts.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::opc_templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace wf = domain::workflow;

// The default empty snapshot holds no "intake", so the run's "task" input is looked at next. With
// both left empty, every text comes from its fallback.
domain::company::WorkPackInstance brief_instance(bj::value snapshot = bj::object{}) {
  domain::company::WorkPackInstance instance;
  instance.id = "wpi-1";
  instance.work_pack_id = std::string(kBriefRunnerWorkPackId);
  instance.project_id = "proj-1";
  instance.runtime_snapshot = std::move(snapshot);
  return instance;
}

// The outputs become nodes n0, n1 and so on in the order given. That order matters to callers,
// because the payload of the last node that has one is used.
wf::WorkflowRunDetail brief_run(std::vector<bj::value> outputs, bj::value input = bj::object{}) {
  wf::WorkflowRunDetail detail;
  detail.run.id = "wfr-1";
  detail.run.input = std::move(input);
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    wf::WorkflowRunNode node;
    node.node_id = "n" + std::to_string(i);
    node.output = std::move(outputs[i]);
    detail.node_runs.push_back(std::move(node));
  }
  return detail;
}

class BriefRunnerArtifactsTest : public testing::TestEnvironment {};

TEST_F(BriefRunnerArtifactsTest, DefaultsFromAnEmptyIntakeAreWrittenIntoTheRunWorkspace) {
  const auto entries = build_brief_runner_artifacts(brief_instance(), brief_run({}));
  ASSERT_EQ(entries.size(), 4u);
  const char* ids[] = {"brief_preview", "brief_source", "source_index", "decision_log"};
  const char* sections[] = {"Brief", "Sources", "Sources", "Decisions"};
  for (std::size_t i = 0; i < 4; ++i) {
    // Entries are matched by position, so this loop also pins their order.
    const bj::object& e = entries[i];
    EXPECT_EQ(e.at("artifactId"), ids[i]);
    EXPECT_EQ(e.at("contractId"), ids[i]);
    EXPECT_EQ(e.at("title"), e.at("fileName"));
    EXPECT_EQ(e.at("deliverySection"), sections[i]);
    EXPECT_EQ(e.at("nodeId"), "native_business_work_pack");
    // The instance builder sets no role, and the entry then holds an explicit null instead of
    // leaving the key out.
    EXPECT_EQ(e.at("roleId"), nullptr);
    EXPECT_EQ(e.at("projectId"), "proj-1");
    EXPECT_EQ(e.at("schemaVersion"), "nuvra.native_business_artifact.v1");
    EXPECT_EQ(e.at("provenance").at("source"), "native_business_work_pack_assembler");
    // The three references are the instance, the run and the intake.
    EXPECT_EQ(e.at("sourceRefs").as_array().size(), 3u);
    // Without a previous brief the key is absent, unlike roleId, which is present and null.
    EXPECT_FALSE(e.contains("previousBriefRef"));
    ASSERT_TRUE(e.at("absolutePath").is_string());
    EXPECT_EQ(e.at("uri"), e.at("absolutePath"));
    const fs::path path(std::string(e.at("absolutePath").as_string()));
    EXPECT_EQ(path.parent_path().filename(), "workspace");
    EXPECT_EQ(path.parent_path().parent_path().filename(), "native_business_work_pack");
  }
  // The comparison is exact down to the closing newline, so a change to a heading or a blank line
  // in the default text fails here.
  EXPECT_EQ(testing::read_file(std::string(entries[0].at("absolutePath").as_string())),
            "# Brief: Untitled brief\n\n## Audience\nBusiness audience\n\n## Decision Goal\n"
            "Decision to make\n\n## Constraints\nNo explicit constraints\n");
  // The empty intake still gets its snapshot block, printed as {}.
  EXPECT_EQ(testing::read_file(std::string(entries[1].at("absolutePath").as_string())),
            "# Brief Source\n\n## Topic\nUntitled brief\n\n## Source Materials\nIntake notes\n\n"
            "## Intake Snapshot\n```json\n{}\n```\n");
  const bj::value& index = entries[2].at("structured");
  EXPECT_EQ(index.at("schemaVersion"), "nuvra.brief_source_index.v1");
  EXPECT_EQ(index.at("sources").at(0).at("id"), "intake");
  EXPECT_EQ(index.at("sources").at(1).at("workflowRunId"), "wfr-1");
  // The file is parsed before comparing, so its indentation and sorted keys don't matter, only
  // that it holds the same document as "structured".
  EXPECT_EQ(bj::parse(testing::read_file(std::string(entries[2].at("absolutePath").as_string()))),
            index);
  const bj::value& log = entries[3].at("structured");
  // The first decision asks the intake's decision goal, here the fallback text.
  EXPECT_EQ(log.at("decisions").at(0).at("question"), "Decision to make");
  EXPECT_EQ(log.at("decisions").at(1).at("id"), "traceability-check");
  // Completion adds the references the default leaves out.
  EXPECT_EQ(log.at("sourceRefs"), runner_source_refs(brief_instance(), brief_run({})));
}

TEST_F(BriefRunnerArtifactsTest, TheLaterPayloadOverridesArtifactByArtifact) {
  const bj::value early = bj::object{{"briefPreviewMd", "early"}};
  // This output carries its answer as fenced JSON inside a "text" member, so the payload must be
  // dug out of the text first. The spaces around the preview are there to show that model text is
  // trimmed.
  const bj::value fenced = bj::object{
      {"text", "```json\n{\"briefPreviewMd\":\"  # Launch brief  \",\"sourceIndex\":{\"schemaVersion\":"
               "\"custom.v2\",\"sources\":[{\"id\":\"a\"},{\"id\":\"b\"}]},\"decisionLog\":"
               "{\"decisions\":[{\"id\":\"mine\"}]}}\n```"}};
  // The camel-case goal is blank and must be passed over for the snake-case one.
  const auto entries = build_brief_runner_artifacts(
      brief_instance(bj::object{{"intake", bj::object{{"decisionGoal", "  "},
                                                      {"decision_goal", " Pick a channel "}}}}),
      brief_run({early, fenced}));
  ASSERT_EQ(entries.size(), 4u);
  // "early" from node n0 is gone: the later node's payload supplies the preview.
  EXPECT_EQ(testing::read_file(std::string(entries[0].at("absolutePath").as_string())),
            "# Launch brief");
  const bj::value& index = entries[2].at("structured");
  // The answer's own schemaVersion survives completion, while the missing instance id is filled
  // in.
  EXPECT_EQ(index.at("schemaVersion"), "custom.v2");
  EXPECT_EQ(index.at("workPackInstanceId"), "wpi-1");
  // The two sources a and b stay in front and "intake" is appended, which makes three. No
  // workflow_run entry is added to them.
  ASSERT_EQ(index.at("sources").as_array().size(), 3u);
  EXPECT_EQ(index.at("sources").at(2).at("id"), "intake");
  const bj::value& log = entries[3].at("structured");
  // One decision of the answer's own is topped up with the traceability check, and the
  // decision-goal default isn't added.
  ASSERT_EQ(log.at("decisions").as_array().size(), 2u);
  EXPECT_EQ(log.at("decisions").at(0).at("id"), "mine");
  EXPECT_EQ(log.at("decisions").at(1).at("id"), "traceability-check");
  // The brief source had no override: the intake default, with the trimmed later goal key.
  EXPECT_NE(testing::read_file(std::string(entries[1].at("absolutePath").as_string()))
                .find("\"decision_goal\": \" Pick a channel \""),
            std::string::npos);
}

TEST_F(BriefRunnerArtifactsTest, AnUnwritableWorkspaceLeavesTheEntriesWithoutPaths) {
  wf::WorkflowRunDetail detail = brief_run({});
  // The parent step in this id keeps the artifacts from being written, which is the failure the
  // test needs. The builder must still return four entries.
  detail.run.id = "../escape";
  const auto entries = build_brief_runner_artifacts(brief_instance(), detail);
  ASSERT_EQ(entries.size(), 4u);
  for (const bj::object& e : entries) {
    EXPECT_EQ(e.at("uri"), nullptr) << e.at("artifactId");
    EXPECT_EQ(e.at("absolutePath"), nullptr) << e.at("artifactId");
    EXPECT_EQ(e.at("title"), e.at("fileName"));
  }
  // The documents are complete even though the write failed, and they carry the run id unchanged.
  EXPECT_EQ(entries[2].at("structured").at("workflowRunId"), "../escape");
  // Nothing may appear at the place the id points to.
  EXPECT_FALSE(fs::exists(temp_path() / "escape"));
}

// The answer's source index and decision log are repaired to hold the entries the brief needs.
TEST_F(BriefRunnerArtifactsTest, AnswerListsAreRepairedToTheNeededEntries) {
  // Each payload is the whole output of a single node. Both lists are checked in every case, so
  // where a payload names only one document, the other must come out as the default. An array in
  // place of a document counts as an empty object, so [1] ends with the same two sources as {}.
  const struct {
    const char* what;
    const char* payload;
    std::vector<std::string> source_ids;
    std::vector<std::string> decision_ids;
  } cases[] = {
      {"no lists", R"({"sourceIndex":{},"decisionLog":{}})",
       {"intake", "workflow_run"}, {"decision-goal", "traceability-check"}},
      {"lists of another kind", R"({"sourceIndex":{"sources":"x"},"decisionLog":{"decisions":7}})",
       {"intake", "workflow_run"}, {"decision-goal", "traceability-check"}},
      {"arrays in place of documents", R"({"source_index":[1],"decision_log":[2]})",
       {"intake", "workflow_run"}, {"decision-goal", "traceability-check"}},
      {"only the run source", R"({"sourceIndex":{"sources":[{"id":"workflow_run"}]}})",
       {"workflow_run", "intake"}, {"decision-goal", "traceability-check"}},
      {"two other sources", R"({"sourceIndex":{"sources":[{"id":"a"},{"id":"b"}]}})",
       {"a", "b", "intake"}, {"decision-goal", "traceability-check"}},
      {"one own decision", R"({"decisionLog":{"decisions":[{"id":"mine"}]}})",
       {"intake", "workflow_run"}, {"mine", "traceability-check"}},
      {"two own decisions", R"({"decisionLog":{"decisions":[{"id":"a"},{"id":"b"}]}})",
       {"intake", "workflow_run"}, {"a", "b"}},
  };
  auto ids = [](const bj::value& list) {
    std::vector<std::string> out;
    for (const bj::value& item : list.as_array()) {
      // An item that is no object shows up as "?", so the failure message prints the whole list
      // instead of the test stopping on an exception.
      out.emplace_back(item.is_object() ? item.at("id").as_string() : "?");
    }
    return out;
  };
  for (const auto& c : cases) {
    const auto entries = build_brief_runner_artifacts(brief_instance(),
                                                      brief_run({bj::parse(c.payload)}));
    ASSERT_EQ(entries.size(), 4u) << c.what;
    const bj::value& index = entries[2].at("structured");
    const bj::value& log = entries[3].at("structured");
    EXPECT_EQ(ids(index.at("sources")), c.source_ids) << c.what;
    EXPECT_EQ(ids(log.at("decisions")), c.decision_ids) << c.what;
    EXPECT_EQ(index.at("workPackInstanceId"), "wpi-1") << c.what;
    EXPECT_EQ(log.at("workflowRunId"), "wfr-1") << c.what;
    // Reading the decision log back shows that the file holds the repaired list, not the answer as
    // it came.
    EXPECT_EQ(bj::parse(testing::read_file(std::string(entries[3].at("absolutePath").as_string()))),
              log)
        << c.what;
  }
}

TEST(RunnerPayloadTest, ObjectsAreFoundInOutputsAndTexts) {
  // A known key is enough to make an output the payload, whatever its value: sourceIndex is an
  // array in the first case and the extra "x" is kept. Texts that hold an array, a number or only
  // blanks give no payload.
  const struct {
    const char* name;
    const char* output;
    const char* payload;  // empty: none
  } cases[] = {
      {"known key", R"({"sourceIndex":[],"x":1})", R"({"sourceIndex":[],"x":1})"},
      {"text member", R"({"text":"{\"a\":1}"})", R"({"a":1})"},
      {"choices", R"({"choices":[{"message":{"content":"say {\"b\":2} ok"}}]})", R"({"b":2})"},
      {"raw known", R"({"raw":{"decisionLog":{}}})", R"({"decisionLog":{}})"},
      {"raw text", R"({"raw":"```\n{\"c\":3}\n```"})", R"({"c":3})"},
      {"capital fence", R"({"text":"```JSON\n{\"d\":4}\n```"})", R"({"d":4})"},
      {"array text", R"({"text":"[1,2]"})", ""},
      {"number text", R"({"text":5})", ""},
      {"blank", R"({"content":"   "})", ""},
  };
  for (const auto& c : cases) {
    auto payload = runner_payload_from_output(bj::parse(c.output));
    // Both sides are serialized, so spacing doesn't matter but key order does. A missing payload
    // becomes an empty text, which no serialized object can equal.
    EXPECT_EQ(payload ? bj::serialize(*payload) : std::string(),
              *c.payload ? bj::serialize(bj::parse(c.payload)) : std::string())
        << c.name;
  }
  // A fence is recognised on a single line too, without a line break after its tag.
  EXPECT_EQ(json_object_in_text("```json {\"e\":5} ```")->at("e"), 5);
  // The only "}" stands before the only "{", so there is no span to parse.
  EXPECT_FALSE(json_object_in_text("} nothing {"));
}

TEST(RunnerIntakeTest, TheSnapshotThenTheRunTask) {
  // Both places hold a topic, and the snapshot's wins.
  EXPECT_EQ(read_runner_intake(brief_instance(bj::object{{"intake", bj::object{{"topic", "A"}}}}),
                               brief_run({}, bj::object{{"task", bj::object{{"topic", "B"}}}})),
            (bj::object{{"topic", "A"}}));
  EXPECT_EQ(read_runner_intake(brief_instance(),
                               brief_run({}, bj::object{{"task", "{\"topic\":\"C\"}"}})),
            (bj::object{{"topic", "C"}}));
  // A task text without JSON gives an empty intake, not an error.
  EXPECT_EQ(read_runner_intake(brief_instance(), brief_run({}, bj::object{{"task", "plain"}})),
            bj::object{});
  // The blank "a" is skipped and " x " is trimmed.
  EXPECT_EQ(intake_text_or_default(bj::object{{"a", " "}, {"b", " x "}}, {"a", "b"}, "d"), "x");
  // The number 1 isn't turned into text, so the fallback is used.
  EXPECT_EQ(intake_text_or_default(bj::object{{"a", 1}}, {"a"}, "d"), "d");
}

TEST(RunnerDocumentTest, MissingKeysAreAddedAndPresentOnesKept) {
  const auto instance = brief_instance();
  const auto detail = brief_run({});
  const bj::array refs = runner_source_refs(instance, detail);
  // The array is replaced by an empty object, so its 1 is lost and exactly the five completion
  // keys remain.
  const bj::object completed = complete_runner_document(
      bj::array{1}, "s.v1", instance, detail, refs, bj::value("brief-9"));
  EXPECT_EQ(completed, (bj::object{{"schemaVersion", "s.v1"},
                                   {"workflowRunId", "wfr-1"},
                                   {"workPackInstanceId", "wpi-1"},
                                   {"sourceRefs", refs},
                                   {"previousBriefRef", "brief-9"}}));
  // Presence alone decides: the 7 stays although a run id is normally text.
  EXPECT_EQ(complete_runner_document(bj::object{{"workflowRunId", 7}}, "s.v1", instance, detail,
                                     refs, std::nullopt)
                .at("workflowRunId"),
            7);
  EXPECT_EQ(refs.at(2).at("sourceId"), "wpi-1:intake");
}

}  // namespace
}  // namespace nuvra::commands::opc_templates
