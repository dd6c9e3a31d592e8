// Normalized intents: the contract's checks in order, the canonical copy, and the routing
// preflight's stages, approvals and missing-step refusal.
#include "domain/chat_store/normalized_intent.h"

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "domain/chat_store/run_lifecycle.h"
#include "utils/json_reader.h"

namespace nuvra::domain::chat_store {
namespace {

namespace bj = boost::json;

// Supplies one valid intent that the tests copy and edit, each changing only the members it is
// about. The edited value goes through the canonical copy, the routing preflight or the transport
// metadata merge, and the resulting JSON or error text is compared exactly. The plan holds
// deliberate oddities: a repeated step id, mixed entries in dependsOn, and members of the wrong
// type for a summary. The merge tests use the output of the first two functions as their expected
// values, so a failure there can start in either of them.
bj::value valid_intent() {
  return *json::parse(R"({
    "kind":"nuvra_normalized_chat_intent","schemaVersion":1,"createdAt":"2026-12-27T10:00:00Z",
    "owner":"nuvra-runtime-layer","planner":"planner-a","confidence":0.5,
    "explicitToolIntent":false,"previousWebSearchContextAvailable":true,
    "contextCounts":{"skillMatches":1,"mcpContexts":0,"knowledgeContexts":2},
    "plan":{"schemaVersion":1,"steps":[
      {"id":"s1","kind":"search","inputFrom":"user","dependsOn":[1,"a",null],"extra":{"x":1}},
      {"id":"t1","kind":"mcp","target":{"id":"srv:echo","toolName":"echo","args":{},"status":3}},
      {"id":"t1","kind":"second copy"},
      {"id":"o1","artifactId":"deck-1","format":"pptx","dependsOn":[]},
      {"id":"k1","skill":{"id":"sk","name":"Skill","version":2}}]},
    "selection":{"searchStepId":"s1","requiresApproval":false,"approvalKinds":[]},
    "unknownTop":true})");
}

using Edit = std::function<void(bj::object&)>;

// Each case breaks one rule, except the owner case, which breaks two to show which is reported
// first. The last two cases carry no error and pin the inclusive ends of the confidence range,
// given as whole numbers.
TEST(NormalizedIntent, TheChecksInTheirOrder) {
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
  };
  const Case cases[] = {
      {"no selection", [](bj::object& o) { o.erase("selection"); },
       "normalizedIntentJson does not match Nuvra normalized intent contract: missing field "
       "`selection`"},
      {"counts missing a key",
       [](bj::object& o) { o["contextCounts"].as_object().erase("mcpContexts"); },
       "normalizedIntentJson does not match Nuvra normalized intent contract: missing field "
       "`mcpContexts`"},
      {"kind", [](bj::object& o) { o["kind"] = "other"; },
       "normalizedIntentJson.kind must be nuvra_normalized_chat_intent"},
      {"schema", [](bj::object& o) { o["schemaVersion"] = 2; },
       "normalizedIntentJson.schemaVersion must be 1"},
      {"owner before planner",
       [](bj::object& o) {
         // Both members are wrong, yet only the owner is named, since it is checked before the
         // planner.
         o["owner"] = "me";
         o["planner"] = "  ";
       },
       "normalizedIntentJson.owner must be nuvra-runtime-layer"},
      {"blank planner", [](bj::object& o) { o["planner"] = "   "; },
       "normalizedIntentJson.planner cannot be empty"},
      {"confidence above 1", [](bj::object& o) { o["confidence"] = 1.0000001; },
       "normalizedIntentJson.confidence must be between 0 and 1"},
      {"confidence below 0", [](bj::object& o) { o["confidence"] = -0.5; },
       "normalizedIntentJson.confidence must be between 0 and 1"},
      {"blank createdAt", [](bj::object& o) { o["createdAt"] = " "; },
       "normalizedIntentJson.createdAt cannot be empty"},
      {"plan null", [](bj::object& o) { o["plan"] = nullptr; },
       "normalizedIntentJson.plan.schemaVersion must be 1"},
      {"plan version as a fraction",
       [](bj::object& o) { o["plan"].as_object()["schemaVersion"] = 1.0; },
       "normalizedIntentJson.plan.schemaVersion must be 1"},
      {"steps not an array", [](bj::object& o) { o["plan"].as_object()["steps"] = bj::object(); },
       "normalizedIntentJson.plan.steps must be an array"},
      {"confidence 1 passes", [](bj::object& o) { o["confidence"] = 1; }, nullptr},
      {"confidence 0 passes", [](bj::object& o) { o["confidence"] = 0; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh intent for each case keeps one edit from reaching the next.
    bj::value intent = valid_intent();
    c.edit(intent.as_object());
    auto canonical = canonical_normalized_intent(intent);
    auto preflight = build_routing_preflight(intent);
    // Both functions must refuse with the same text, which holds because they share one read and
    // validation step.
    if (c.error) {
      ASSERT_FALSE(canonical);
      EXPECT_EQ(canonical.error().text(), c.error);
      ASSERT_FALSE(preflight);
      EXPECT_EQ(preflight.error().text(), c.error);
    } else {
      EXPECT_TRUE(canonical) << canonical.error().text();
      EXPECT_TRUE(preflight) << preflight.error().text();
    }
  }
}

TEST(NormalizedIntent, TheCanonicalCopyDropsUnknownKeysOutsideThePlan) {
  bj::value intent = valid_intent();
  // The padding must survive: the check asks only whether the text is blank and does not trim what
  // is kept.
  intent.as_object()["createdAt"] = "  x  ";
  auto canonical = canonical_normalized_intent(intent);
  ASSERT_TRUE(canonical) << canonical.error().text();
  const bj::object& o = canonical->as_object();
  // The eleven known top-level members remain once unknownTop has gone.
  EXPECT_EQ(o.size(), 11u);
  EXPECT_FALSE(o.contains("unknownTop"));
  EXPECT_EQ(o.at("createdAt"), "  x  ");
  const bj::object& selection = o.at("selection").as_object();
  // The input selection has three members; the rest appear because step ids that were not set are
  // written as null.
  EXPECT_EQ(selection.size(), 15u);
  EXPECT_EQ(selection.at("searchStepId"), "s1");
  EXPECT_TRUE(selection.at("browserStepId").is_null());
  // The plan is carried as it came, so even a member the reader does not know stays inside its
  // steps.
  EXPECT_EQ(o.at("plan").at("steps").at(0).at("extra"), bj::object({{"x", 1}}));
}

// Selects five roles, of which four have a row in the stage table, and checks the stages built
// from the odd steps of the sample plan.
TEST(NormalizedIntent, PreflightStagesFollowTheSelection) {
  bj::value intent = valid_intent();
  bj::object& selection = intent.as_object()["selection"].as_object();
  selection["mcpToolCallStepId"] = "t1";
  selection["officeArtifactStepId"] = "o1";
  selection["skillInvokeStepId"] = "k1";
  // A role without a stage: a missing step there is no error.
  selection["browserStepId"] = "nowhere";
  // The second kind is also the one the tool call stage adds, so the merged list must hold it once
  // and keep this order.
  selection["approvalKinds"] = bj::array{"files.write", "mcp.tool.call"};
  auto preflight = build_routing_preflight(intent);
  ASSERT_TRUE(preflight) << preflight.error().text();
  const bj::object& doc = preflight->as_object();
  EXPECT_EQ(doc.at("kind"), "nuvra_runtime_layer_routing_preflight");
  EXPECT_EQ(doc.at("producer"), "nuvra.backend.runtime-layer.v1");
  EXPECT_EQ(doc.at("status"), "blocked_pending_approval");
  EXPECT_EQ(doc.at("requiresApproval"), true);
  EXPECT_EQ(doc.at("approvalKinds"), bj::array({"files.write", "mcp.tool.call"}));
  EXPECT_EQ(doc.at("consumedIntent"), bj::object({{"kind", "nuvra_normalized_chat_intent"},
                                                  {"schemaVersion", 1},
                                                  {"planner", "planner-a"},
                                                  {"confidence", 0.5}}));
  const bj::array& stages = doc.at("stages").as_array();
  // Four stages come from five selected ids, because the browser role has none.
  ASSERT_EQ(stages.size(), 4u);
  // Stage order is the table's: search, skill invoke, MCP tool call, office artifact.
  EXPECT_EQ(stages[0].at("executorContract"), "nuvra.capability.web_search");
  // The step lists [1,"a",null], and only the text entry is kept.
  EXPECT_EQ(stages[0].at("dependsOn"), bj::array({"a"}));
  EXPECT_EQ(stages[0].at("inputFrom"), "user");
  EXPECT_EQ(stages[0].at("approval"), bj::object({{"required", false}, {"kinds", bj::array()}}));
  EXPECT_EQ(stages[1].at("skillAction"), "skill.invoke");
  // The skill's version is not among the summary's keys, so it is dropped.
  EXPECT_EQ(stages[1].at("skill"), bj::object({{"id", "sk"}, {"name", "Skill"}}));
  EXPECT_EQ(stages[2].at("executorContract"), "nuvra.mcp.tool.call");
  EXPECT_EQ(stages[2].at("status"), "blocked_pending_approval");
  // The first step of a repeated id, and only the summary's text members.
  EXPECT_EQ(stages[2].at("kind"), "mcp");
  // The target loses args, which is not a summary key, and status, which is one but holds a number
  // here.
  EXPECT_EQ(stages[2].at("target"), bj::object({{"id", "srv:echo"}, {"toolName", "echo"}}));
  EXPECT_EQ(stages[3].at("artifactId"), "deck-1");
  EXPECT_EQ(stages[3].at("format"), "pptx");
  // An empty dependsOn is left out rather than written as an empty array.
  EXPECT_FALSE(stages[3].as_object().contains("dependsOn"));
}

// Shows what blocks a run: approval kinds, whether from the selection or from a stage. The status
// pointer doubles as the switch between a document and a refusal, so error is read only when
// status is null.
TEST(NormalizedIntent, PreflightApprovalsAndRefusals) {
  struct Case {
    const char* name;
    Edit edit;
    const char* status;  // null: refused with `error`
    std::vector<std::string> kinds;
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"nothing selected",
       [](bj::object& o) { o["selection"].as_object().erase("searchStepId"); },
       "ready",
       {}},
      {"kinds without stages",
       [](bj::object& o) {
         // Without this id no stage is built, so the kind below is the only thing that can block.
         o["selection"].as_object().erase("searchStepId");
         o["selection"].as_object()["approvalKinds"] = bj::array{"x"};
       },
       "blocked_pending_approval",
       {"x"}},
      {"requiresApproval alone is not consulted",
       [](bj::object& o) { o["selection"].as_object()["requiresApproval"] = true; },
       "ready",
       {}},
      {"tool call after the selection's kinds",
       [](bj::object& o) {
         // The base intent also selects s1, which needs no approval; the stage's kind is placed
         // after the selection's "y".
         o["selection"].as_object()["mcpToolCallStepId"] = "t1";
         o["selection"].as_object()["approvalKinds"] = bj::array{"y"};
       },
       "blocked_pending_approval",
       {"y", "mcp.tool.call"}},
      {"missing step",
       [](bj::object& o) { o["selection"].as_object()["adapterStepId"] = "ghost"; },
       nullptr,
       {},
       "normalizedIntentJson.selection references missing plan step `ghost`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bj::value intent = valid_intent();
    c.edit(intent.as_object());
    auto preflight = build_routing_preflight(intent);
    if (!c.status) {
      ASSERT_FALSE(preflight);
      EXPECT_EQ(preflight.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(preflight) << preflight.error().text();
    EXPECT_EQ(preflight->at("status"), c.status);
    bj::array kinds;
    for (const std::string& k : c.kinds) kinds.emplace_back(k);
    EXPECT_EQ(preflight->at("approvalKinds"), kinds);
    // The flag in the document follows the kinds alone, so it stays false in the case that sets
    // only the selection's own flag.
    EXPECT_EQ(preflight->at("requiresApproval"), !c.kinds.empty());
  }
}

// Covers three outcomes of the merge: metadata returned as given when there is no intent, the
// intent and its preflight placed under "nuvra", and a refusal when there is no object to place
// them in.
TEST(NormalizedIntent, TransportMetaMerge) {
  using Meta = std::optional<bj::value>;
  // No intent: the metadata as given, absent staying absent.
  auto none = build_chat_run_transport_meta(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // An array is no use for a merge, but it must pass through unchanged as long as no intent comes
  // with it.
  const Meta array = *json::parse("[1]");
  auto untouched = build_chat_run_transport_meta(array, std::nullopt);
  ASSERT_TRUE(untouched);
  EXPECT_EQ(**untouched, *array);

  const bj::value intent = valid_intent();
  auto canonical = canonical_normalized_intent(intent);
  auto preflight = build_routing_preflight(intent);
  // These two results serve as expected values below, so they have to be present before they are
  // dereferenced.
  ASSERT_TRUE(canonical && preflight);
  struct Case {
    const char* name;
    Meta meta;
    const char* expected;  // the merged document with the two keys left out, or nullptr
    const char* error;
  };
  // In the kept keys case an old normalizedIntent of 0 must be replaced while turnId and the outer
  // "a" stay.
  const Case cases[] = {
      {"absent", std::nullopt, R"({"nuvra":{}})", nullptr},
      {"kept keys", *json::parse(R"({"a":1,"nuvra":{"turnId":"t","normalizedIntent":0}})"),
       R"({"a":1,"nuvra":{"turnId":"t"}})", nullptr},
      {"array", array, nullptr,
       "transportMetaJson must be an object when normalizedIntentJson is provided"},
      {"number nuvra", *json::parse(R"({"nuvra":3})"), nullptr,
       "transportMetaJson.nuvra must be an object when normalizedIntentJson is provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = build_chat_run_transport_meta(c.meta, intent);
    if (c.error) {
      ASSERT_FALSE(merged);
      EXPECT_EQ(merged.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(merged && merged->has_value()) << (merged ? "" : merged.error().text());
    // Works on a copy, so the two generated members can be compared and then erased, leaving only
    // what the metadata brought along.
    bj::object got = (*merged)->as_object();
    bj::object& nuvra = got["nuvra"].as_object();
    EXPECT_EQ(nuvra.at("normalizedIntent"), *canonical);
    EXPECT_EQ(nuvra.at("routingPreflight"), *preflight);
    nuvra.erase("normalizedIntent");
    nuvra.erase("routingPreflight");
    EXPECT_EQ(bj::value(got), *json::parse(c.expected));
  }
  // A new nuvra object holds the intent before the preflight.
  auto fresh = build_chat_run_transport_meta(std::nullopt, intent);
  ASSERT_TRUE(fresh);
  const bj::object& nuvra = (*fresh)->at("nuvra").as_object();
  ASSERT_EQ(nuvra.size(), 2u);
  // Order is checked on its own, since comparing two objects for equality ignores the order of
  // their members.
  EXPECT_EQ(nuvra.begin()->key(), "normalizedIntent");
  // A refused intent stops the merge with its own text.
  bj::value bad = intent;
  bad.as_object()["kind"] = "other";
  EXPECT_EQ(build_chat_run_transport_meta(std::nullopt, bad).error().text(),
            "normalizedIntentJson.kind must be nuvra_normalized_chat_intent");
}

TEST(NormalizedIntent, PushUniqueTextKeepsFirstSeenOrder) {
  std::vector<std::string> list;
  // The second "b" and the second "a" are skipped, and the first ones keep their places.
  for (const char* t : {"b", "a", "b", "c", "a"}) push_unique_text(list, t);
  EXPECT_EQ(list, (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace
}  // namespace nuvra::domain::chat_store
