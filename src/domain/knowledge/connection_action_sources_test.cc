// Sources read through connection actions, against a runner that answers from a script: the
// actions tried per kind and what each is sent, reading text out of documents, search hits and
// message lists, the document built from the first readable answer, and the joined failures.
#include "domain/knowledge/connection_action_sources.h"

#include <map>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "domain/knowledge/knowledge_ingest.h"
#include "domain/knowledge/knowledge_store.h"

namespace nuvra::domain::knowledge {
namespace {

namespace bj = boost::json;

// Answers each action from `outputs` (a missing action fails with "no route for <action>") and
// keeps every call.
class ScriptedRunner : public ::testing::Test {
 protected:
  // The lambda captures `this` and reads `outputs` and `resource_id` when it is called, so a test
  // can fill them in after SetUp has run.
  void SetUp() override {
    install_knowledge_connection_action_runner([this](const KnowledgeConnectionActionCall& call)
                                                   -> Result<KnowledgeConnectionActionOutcome> {
      // Recorded before the lookup, so a call that then fails is kept too; `tried()` and the
      // checks on `calls` count on that.
      calls.push_back(call);
      auto it = outputs.find(call.capability_id);
      if (it == outputs.end()) return fail("no route for {}", call.capability_id);
      return KnowledgeConnectionActionOutcome{.route_id = "route-" + call.capability_id,
                                              .connector_id = "conn",
                                              .instance_id = "inst",
                                              .resource_id = resource_id,
                                              .output_json = it->second,
                                              .detail_json = bj::object{{"d", 1}}};
    });
  }
  // The installed runner points at this fixture object, which gtest destroys after the test, so it
  // has to be removed here. The plain TEST that expects refusals also needs no runner left behind.
  void TearDown() override { install_knowledge_connection_action_runner(nullptr); }

  std::vector<std::string> tried() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.capability_id);
    return out;
  }

  std::map<std::string, bj::value> outputs;
  // Left empty, the document takes the ref that was asked for as its resource id; set to "res-7",
  // it takes that instead.
  std::optional<std::string> resource_id;
  std::vector<KnowledgeConnectionActionCall> calls;
};

TEST_F(ScriptedRunner, SearchHitsBecomeSectionsOfOneDocument) {
  // The first hit gives heading, url and snippet. The second has no title, so its heading is
  // numbered by its place in the list, 2. The third has a title but no text and yields no section.
  outputs["web.search"] = bj::parse(
      R"({"hits":[{"title":"A","url":"u1","snippet":"s1"},{"content":"c2"},{"title":"none"}]})");
  KnowledgeSourceRequest request;
  request.source_query = " release notes ";
  request.role_id = "role";
  request.project_id = "p1";
  request.scope_kind = "project";
  request.scope_id = "p1";
  request.target_instance_id = "inst-9";
  auto doc = read_connection_action_source(request, "web_docs", "docs.example");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->text, "## A\nu1\ns1\n\n## Web result 2\nc2");
  EXPECT_EQ(doc->title, "Web docs: release notes");
  EXPECT_EQ(doc->uri, "u1");
  // This output has no `fileId`, so the id is a hash of action and ref, which stays the same when
  // the same source is read again.
  EXPECT_EQ(doc->id, fmt::format("web_docs-{}", fnv1a64("web.search:docs.example")));
  EXPECT_EQ(doc->connector_id, "conn");
  EXPECT_EQ(doc->resource_id, "docs.example");
  EXPECT_EQ(
      bj::serialize(doc->metadata),
      R"({"capabilityId":"web.search","resourceRef":"docs.example","sourceKind":"web_docs"})");
  // `hitCount` is 3 because it counts the hits in the output, including the one without a section.
  // `textChars` is the length of the joined text: 10 for the first section, 2 for the break
  // between them and 18 for the second make 30.
  EXPECT_EQ(bj::serialize(doc->provenance),
            R"({"capabilityId":"web.search","connectorId":"conn","detail":{"d":1},)"
            R"("instanceId":"inst","modifiedAt":null,"outputShape":{"fields":["hits"],)"
            R"("hitCount":3,"kind":"object","messageCount":null,"textChars":30},)"
            R"("resourceRef":"docs.example","routeId":"route-web.search",)"
            R"("sourceKind":"web_docs","uri":"u1"})");

  // One action only, sent the query unchanged and the request's routing fields.
  ASSERT_EQ(calls.size(), 1u);
  const KnowledgeConnectionActionCall& call = calls[0];
  EXPECT_EQ(call.resource_refs, std::vector<std::string>{"docs.example"});
  EXPECT_EQ(bj::serialize(call.input_json),
            R"({"maxBytes":262144,"query":" release notes ","sourceKind":"web_docs"})");
  EXPECT_EQ(call.role_id, "role");
  EXPECT_EQ(call.project_id, "p1");
  EXPECT_EQ(call.scope_kind, "project");
  EXPECT_EQ(call.scope_id, "p1");
  EXPECT_EQ(call.target_instance_id, "inst-9");
}

TEST_F(ScriptedRunner, AnOutputWithoutReadableTextFailsOverToTheNextAction) {
  // "messages" is present, so "items" is never read.
  outputs["web.search"] = bj::parse(R"({"messages":"x","items":[{"text":"t"}]})");
  // The padded id and content are expected back trimmed. With no query in the request, both the
  // title and the query sent fall back to the ref, "guide".
  outputs["document.read"] = bj::parse(
      R"({"fileId":" f1 ","content":" body ","modifiedTime":"2026-01-02","webViewLink":"https://v"})");
  resource_id = "res-7";
  KnowledgeSourceRequest request;
  // Above the largest size passed on: 10000000 reaches the action as 4194304, whereas a request
  // without a limit sends 262144.
  request.max_source_bytes = 10000000;
  auto doc = read_connection_action_source(request, "web_docs", "guide");
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(tried(), (std::vector<std::string>{"web.search", "document.read"}));
  EXPECT_EQ(doc->id, "f1");
  EXPECT_EQ(doc->title, "guide");
  EXPECT_EQ(doc->text, "body");
  EXPECT_EQ(doc->uri, "https://v");
  EXPECT_EQ(doc->resource_id, "res-7");
  EXPECT_EQ(doc->provenance.at("modifiedAt"), "2026-01-02");
  EXPECT_EQ(bj::serialize(calls[1].input_json),
            R"({"maxBytes":4194304,"query":"guide","sourceKind":"web_docs"})");
}

TEST_F(ScriptedRunner, FailuresOfEveryActionTriedAreJoinedInOrder) {
  struct Case {
    std::string kind;
    std::string error;
  };
  // `my_source` has no action list of its own, so it gets all four actions in the order that
  // ActionsOfEachKind expects for "inline".
  const std::vector<Case> cases = {
      {"channel_history", "message.search failed: no route for message.search"},
      {"my_source",
       "drive.file.read failed: no route for drive.file.read; document.read failed: "
       "document.read returned no readable text for my_source source loc; message.search failed: "
       "no route for message.search; web.search failed: no route for web.search"},
      {"notion",
       "document.read failed: document.read returned no readable text for notion source loc; "
       "knowledge.search failed: no route for knowledge.search"},
  };
  // This action does answer, but a message with only a subject has no text. The joined error
  // therefore mixes two kinds of failure: a call that failed and an output with nothing readable.
  outputs["document.read"] = bj::parse(R"({"messages":[{"subject":"only a subject"}]})");
  for (const Case& c : cases) {
    auto doc = read_connection_action_source({}, c.kind, "loc");
    ASSERT_FALSE(doc) << c.kind;
    EXPECT_EQ(doc.error().text(), c.error) << c.kind;
  }
}

// No fixture here, so no runner is installed. Each action of the kind still appears in the error
// with its own refusal.
TEST(ConnectionActionSources, WithoutARunnerEveryActionIsRefused) {
  auto doc = read_connection_action_source({}, "gmail", "inbox");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().text(),
            "message.search failed: connection actions are not available in this program; "
            "document.read failed: connection actions are not available in this program");
}

TEST(ConnectionActionSources, ReadableTextOfEachOutputShape) {
  struct Case {
    const char* output;
    std::optional<std::string> text;
    std::optional<std::string> url;
    const char* shape;
  };
  // The object cases fix the order of preference. `content` wins over `summary`, and a blank
  // `previewText` is skipped. A hit with only a link gives no text, so `items` is read, yet its
  // link is still the url. A numeric `text` is not text, and an empty `url` gives way to
  // `permalink`. Field names come out sorted, and `textChars` counts characters, not bytes: "##
  // T\né" is 6.
  const std::vector<Case> cases = {
      {R"({"summary":"s","previewText":"  ","content":" c "})", "c", std::nullopt,
       R"({"fields":["content","previewText","summary"],"hitCount":null,"kind":"object","messageCount":null,"textChars":1})"},
      {R"({"results":[{"from":"ann","body":"b1"},{"plainText":"b2"},{"x":1}],"hits":[]})",
       "## ann\nb1\n\n## Message 2\nb2", std::nullopt,
       R"({"fields":["hits","results"],"hitCount":0,"kind":"object","messageCount":3,"textChars":26})"},
      {R"({"hits":[{"link":"l1"}],"items":[{"title":"T","snippet":"é"}]})", "## T\né", "l1",
       R"({"fields":["hits","items"],"hitCount":1,"kind":"object","messageCount":1,"textChars":6})"},
      {R"({"text":7,"permalink":"p","url":""})", std::nullopt, "p",
       R"({"fields":["permalink","text","url"],"hitCount":null,"kind":"object","messageCount":null,"textChars":0})"},
      {R"(["a"])", std::nullopt, std::nullopt, R"({"kind":"array"})"},
      {R"("text")", std::nullopt, std::nullopt, R"({"kind":"string"})"},
      {"null", std::nullopt, std::nullopt, R"({"kind":"null"})"},
      {"1.5", std::nullopt, std::nullopt, R"({"kind":"number"})"},
      {"true", std::nullopt, std::nullopt, R"({"kind":"bool"})"},
  };
  for (const Case& c : cases) {
    const bj::value output = bj::parse(c.output);
    EXPECT_EQ(knowledge_result_text(output), c.text) << c.output;
    EXPECT_EQ(knowledge_result_url(output), c.url) << c.output;
    EXPECT_EQ(bj::serialize(knowledge_output_shape(output)), c.shape) << c.output;
  }
}

TEST(ConnectionActionSources, ActionsOfEachKind) {
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"web_docs", {"web.search", "document.read"}},
      {"google_drive", {"drive.file.read", "document.read"}},
      {"gmail", {"message.search", "document.read"}},
      {"notion", {"document.read", "knowledge.search"}},
      {"channel_history", {"message.search"}},
      {"inline", {"drive.file.read", "document.read", "message.search", "web.search"}},
  };
  // The vectors are compared in order, because the order decides which action is asked first and
  // which is reached only after a failure.
  for (const auto& [kind, actions] : cases) {
    EXPECT_EQ(knowledge_action_ids_for_kind(kind), actions) << kind;
  }
}

}  // namespace
}  // namespace nuvra::domain::knowledge
