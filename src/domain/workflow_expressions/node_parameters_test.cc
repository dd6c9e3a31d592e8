// Parameter readers of capability nodes, the SQL rule, sections and the shared records.
#include "domain/workflow_expressions/node_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "domain/workflow_expressions/test_json.h"
#include "utils/json_writer.h"
#include "utils/time.h"

namespace nuvra::domain::workflow_expressions {
namespace {

namespace bj = boost::json;

using testing::test_json;

// EXPECT is used because ASSERT needs a function returning void. On a parse failure the test is
// marked failed and goes on with a default node, so the optional is never read while empty.
workflow::WorkflowNode param_node(std::string_view text) {
  auto node = from_json_text<workflow::WorkflowNode>(text);
  EXPECT_TRUE(node) << text;
  return node ? *node : workflow::WorkflowNode{};
}

TEST(NodeParametersTest, IntegersAndBooleansKeyByKey) {
  auto node = param_node(R"({"id":"n","type":"capability","name":"N",)"
                         R"("metadata":{"limit":5,"size":7,"flag":true,"on":"yes"}})");
  // The input holds "limit" (too large), so its metadata value is not looked at.
  EXPECT_EQ(node_input_u32(node, test_json(R"({"limit":4294967296})"), {"limit", "size"}), 7u);
  EXPECT_EQ(node_input_u32(node, test_json("{}"), {"limit"}), 5u);
  // The input holds both keys with unusable values, so the metadata's 5 and 7 stay hidden and
  // nothing is returned.
  EXPECT_FALSE(node_input_u32(node, test_json(R"({"limit":-1,"size":1.5})"), {"limit", "size"}));
  // The input's 1 hides the metadata's "yes" and is itself no boolean, so the answer comes from
  // the next key, found in the metadata.
  EXPECT_EQ(node_input_bool(node, test_json(R"({"on":1})"), {"on", "flag"}), true);
  // A stored false has to come back as false, not as an empty optional, and it has to win over the
  // metadata's true.
  EXPECT_EQ(node_input_bool(node, test_json(R"({"flag":false})"), {"flag"}), false);
}

TEST(NodeParametersTest, ResourceRefsAndPluginTarget) {
  auto node = param_node(R"({"id":"n","type":"capability","name":"N",)"
                         R"("resourceRefs":[" a ","a",""," b"]})");
  // The text under "resourceRefs" is no array, yet its presence keeps "resource_refs" from being
  // read, so "d" does not appear.
  EXPECT_EQ(collect_resource_refs(node, test_json(R"({"resourceRefs":"c","resource_refs":["d"]})")),
            (std::vector<std::string>{"a", "b"}));
  // "b" is already there from the node, " d " is trimmed and the number is skipped, which leaves
  // one new entry.
  EXPECT_EQ(collect_resource_refs(node, test_json(R"({"resource_refs":["b"," d ",3]})")),
            (std::vector<std::string>{"a", "b", "d"}));
  // The blank target must not stop the search, and the binding comes back trimmed.
  EXPECT_EQ(node_plugin_id(param_node(R"({"id":"n","type":"capability","name":"N",)"
                                      R"("targetId":" ","bindingId":" bind "})")),
            "bind");
  EXPECT_EQ(node_plugin_id(param_node(R"({"id":"n","type":"capability","name":"N",)"
                                      R"("metadata":{"connector_id":"c1"}})")),
            "c1");
  // This node has only the references a and b, and neither passes the local echo predicate.
  EXPECT_FALSE(node_plugin_id(node).has_value());
}

TEST(NodeParametersTest, ProjectionMatchesOnlyTheSameRecord) {
  auto node = param_node(
      R"({"id":"n","type":"capability","name":"N","capabilityId":"echo.run","targetId":"t",)"
      R"("metadata":{"pluginWorkflowProjection":{"projectionId":"p","pluginId":"pl",)"
      R"("pluginVersion":"1","manifestDigest":"d","sourceCapabilityId":"s",)"
      R"("mappedCapabilityId":"echo.run","targetId":"t"}}})");
  // The digest is padded on purpose: the record's side is trimmed before it meets the projection's
  // "d". The absent route matches because the projection and the node have none either.
  PluginCapabilityProjection record{"p", "pl", "1", " d ", "s", "echo.run", "t", std::nullopt};
  EXPECT_TRUE(projection_matches_node(node, "echo.run", record));
  // Metadata and record still agree here; only the invoked id differs from the mapped one.
  EXPECT_FALSE(projection_matches_node(node, "other.run", record));
  record.workflow_route = "route";
  EXPECT_FALSE(projection_matches_node(node, "echo.run", record));
  // The route is cleared again so that the blank digest is the only reason for the last refusal.
  record.workflow_route.reset();
  record.manifest_digest = " ";
  EXPECT_FALSE(projection_matches_node(node, "echo.run", record));
}

TEST(NodeParametersTest, DatabaseSqlMustBeWrittenInTheStep) {
  // Each input_map is JSON whose "sql" value is itself an expression, so literal SQL needs a
  // second, escaped pair of quotes. Without them, as in select 1, the step is refused as not being
  // text.
  struct Case {
    const char* input_map;
    const char* answer;
  } cases[] = {
      {R"({})", "A database query step needs its SQL written in the step."},
      {R"({"sql":" $.nodes.a.output"})",
       "The SQL of a database query step must be written in the step, not taken from an earlier "
       "step. Pass earlier values as parameters instead."},
      {R"({"sql":"\"select {{ $.x }}\""})",
       "The SQL of a database query step cannot contain {{ }} placeholders. Use parameters ($1, ? "
       "or @P1) and pass the values in params."},
      {R"({"sql":"\"   \""})", "The SQL of a database query step should be text."},
      {R"({"sql":"42"})", "The SQL of a database query step should be text."},
      {R"({"sql":"select 1"})", "The SQL of a database query step should be text."},
      {R"({"sql":"\"select 1\""})", "ok"},
  };
  for (const auto& c : cases) {
    auto node = param_node(std::string(R"({"id":"n","type":"capability","name":"N",)") +
                           R"("capabilityId":"database.query","inputMap":)" + c.input_map + "}");
    // "ok" stands for the empty optional, so accepted and refused steps share one table.
    EXPECT_EQ(check_database_query_sql(node).value_or("ok"), c.answer) << c.input_map;
  }
  // A node of another capability has no SQL at all and still gets no complaint, since the rule
  // does not apply to it.
  EXPECT_FALSE(check_database_query_sql(
      param_node(R"({"id":"n","type":"capability","name":"N","capabilityId":"web.read"})")));
  // This node has no capability id, so the padded source id in its connection projection alone
  // brings in the rule. It has no SQL either, hence a refusal.
  EXPECT_TRUE(check_database_query_sql(param_node(
      R"({"id":"n","type":"capability","name":"N",)"
      R"("metadata":{"connectionWorkflowProjection":{"sourceCapabilityId":" database.query "}}})")));
}

TEST(NodeParametersTest, VisionOcrInputInBothForms) {
  auto structured = parse_vision_ocr_input(test_json(
      R"({"sources":[{"kind":"file","ref":"/a.png","pageIndex":2}],"languages":["en"],
          "maxRegions":4})"));
  // These have to be ASSERT, as the lines below read the result and its first source.
  ASSERT_TRUE(structured) << structured.error().text();
  ASSERT_EQ(structured->sources.size(), 1u);
  EXPECT_EQ(structured->sources[0].page_index, 2u);
  // One value below the range, one just past the 32-bit maximum and one fraction: the structured
  // form reports each of them as an error.
  for (const char* page : {"-1", "4294967296", "1.5"}) {
    auto refused = parse_vision_ocr_input(test_json(
        std::string(R"({"sources":[{"kind":"file","ref":"/a.png","pageIndex":)") + page + "}]}"));
    ASSERT_FALSE(refused) << page;
    EXPECT_NE(refused.error().text().find("expected u32"), std::string::npos)
        << refused.error().text();
  }
  EXPECT_EQ(structured->max_regions, 4u);
  // The source lacks its "ref", which the record requires, so the reader's own message follows the
  // fixed prefix.
  auto broken = parse_vision_ocr_input(test_json(R"({"sources":[{"kind":"file"}]})"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("vision.ocr.extract input is invalid: "))
      << broken.error().text();

  struct Case {
    const char* input;
    VisionOcrExtractInput want;
  };
  // The path-key form is forgiving: "imagePath" comes before "artifactPath", the 3 among the
  // languages is dropped, and -1 leaves the limit unset. 4294967295 is the largest limit kept, one
  // more is ignored, and a non-object input gives an empty record.
  const Case cases[] = {
      {R"({"imagePath":" /b.png ","artifactPath":"/c.png","mimeType":"image/png",
           "languages":["zh",3],"maxRegions":-1,"purpose":" scan "})",
       {{{"file", "/b.png", std::nullopt, "image/png"}},
        std::vector<std::string>{"zh"},
        std::nullopt,
        "scan"}},
      {R"({"sourcePath":"  ","sourceRef":"ref-1","languages":"en","maxRegions":4294967295})",
       {{{"file", "ref-1", std::nullopt, std::nullopt}}, std::nullopt, 4294967295u, std::nullopt}},
      {R"({"maxRegions":4294967296})", {}},
      {"[1]", {}},
  };
  for (const auto& c : cases) {
    auto read = parse_vision_ocr_input(test_json(c.input));
    ASSERT_TRUE(read) << c.input;
    EXPECT_EQ(*read, c.want) << c.input;
  }
}

TEST(NodeParametersTest, DocumentSections) {
  // The empty list counts as no sections, so the body is split into lines: the blank one is
  // dropped and the last is trimmed.
  auto sections = document_sections_from_input(
      test_json(R"({"sections":[],"body":"first line\n\n  second  "})"));
  ASSERT_EQ(sections.size(), 1u);
  EXPECT_EQ(sections[0].title, "Document");
  EXPECT_EQ(sections[0].paragraphs, (std::vector<std::string>{"first line", "second"}));
  // The second element has text where a list is expected. It still yields a section, with its
  // place as the title and no paragraphs.
  sections = document_sections_from_input(
      test_json(R"({"sections":[{"heading":"H","bullets":[1," ",{"a":1}]},{"paragraphs":"x"}]})"));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].title, "H");
  EXPECT_EQ(sections[0].paragraphs, (std::vector<std::string>{"1", "{\"a\":1}"}));
  EXPECT_EQ(sections[1].title, "Section 2");
  EXPECT_TRUE(sections[1].paragraphs.empty());
}

TEST(NodeParametersTest, DocumentSectionTitleAndItems) {
  using Texts = std::vector<std::string>;
  struct Case {
    std::string_view section;
    std::size_t position;
    std::string title;
    Texts items;
  };
  // Worth noting in the table: items keep their own spacing (" p "), a null item vanishes as
  // blank, and "bullets" hides "paragraphs" even when empty or no list.
  const Case cases[] = {
      {R"({"bullets":["a"]})", 3, "Section 3", {"a"}},
      {R"({"title":"  ","heading":" H ","paragraphs":[" p ",""]})", 1, "H", {" p "}},
      {R"({"title":" T ","heading":"H","bullets":[],"paragraphs":["p"]})", 2, "T", {}},
      {R"({"bullets":"x","paragraphs":["p"]})", 4, "Section 4", {}},
      {R"({"paragraphs":[null,2.5,true,"q"]})", 5, "Section 5", {"2.5", "true", "q"}},
      {R"("not a section")", 6, "Section 6", {}},
  };
  for (const Case& c : cases) {
    const DocumentSection built = build_document_section(test_json(c.section), c.position);
    EXPECT_EQ(built.title, c.title) << c.section;
    EXPECT_EQ(built.paragraphs, c.items) << c.section;
  }
  bj::array bullets;
  for (int i = 1; i <= 70; ++i) bullets.emplace_back(std::to_string(i));
  // A blank goes in front of the 70 texts. Were it counted towards the cap, the last kept
  // paragraph would be "63" and not "64".
  bullets.insert(bullets.begin(), bj::value(" "));
  const DocumentSection many = build_document_section(bj::object{{"bullets", bullets}}, 1);
  ASSERT_EQ(many.paragraphs.size(), 64u);
  EXPECT_EQ(many.paragraphs.front(), "1");
  EXPECT_EQ(many.paragraphs.back(), "64");
}

TEST(NodeParametersTest, SharedTextsAndRecords) {
  EXPECT_EQ(parse_personal_brief_locale(std::nullopt), PersonalBriefLocale::kZhCn);
  EXPECT_EQ(parse_personal_brief_locale("en"), PersonalBriefLocale::kEn);
  // Locale names are matched with case, so "EN" is refused and not taken for "en".
  EXPECT_FALSE(parse_personal_brief_locale("EN").has_value());
  EXPECT_EQ(command_policy_denied_error("blocked"),
            "Nuvra command policy denied execution: blocked.");
  EXPECT_EQ(command_policy_denied_error(std::nullopt),
            "nuvra_command_run only accepts computer.command.run.");
  EXPECT_EQ(json::write(failure_stage_context("connection.route")),
            R"({"failureStage":"connection.route"})");
  EvidenceRef refs[] = {{"e1", "file", "local"}};
  EXPECT_EQ(json::write(evidence_ref_objects(refs)),
            R"([{"evidenceId":"e1","kind":"file","storage":"local"}])");
  // A fixed time keeps the two date checks below from depending on the day the test runs. The
  // dates lie years away from it, so the time zone of the machine does not matter either.
  ManualClock clock(*parse_rfc3339("2026-06-15T12:00:00Z"));
  ScopedClockForTesting scoped(clock);
  EXPECT_TRUE(date_is_before_today("2019-05-01"));
  EXPECT_FALSE(date_is_before_today("2030-01-01"));
  // Text that is no date and a missing date both answer false, so neither counts as past.
  EXPECT_FALSE(date_is_before_today("soon"));
  EXPECT_FALSE(date_is_before_today(std::nullopt));
}

}  // namespace
}  // namespace nuvra::domain::workflow_expressions
