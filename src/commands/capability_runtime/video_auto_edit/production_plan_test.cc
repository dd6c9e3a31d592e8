// Production planning: the request checks, the input summary and its digest, the plan checks
// (concepts, scenario strategies, product-ad content plans against the user's evidence) and
// the command over two fake text models.
#include "commands/capability_runtime/video_auto_edit/production_plan.h"

#include <functional>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "commands/capability_runtime/video_auto_edit/text_model_test_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/record.h"

namespace nuvra::commands::capability_runtime::video_auto_edit {
namespace {

namespace bj = boost::json;
using testing::FakeModelServer;

// A text that does not parse records a non-fatal failure and yields a default input, so the
// calling test goes on instead of dereferencing an empty result.
VideoProductionModelPlanInput input(std::string_view text) {
  auto parsed = from_json_text<VideoProductionModelPlanInput>(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : VideoProductionModelPlanInput{};
}

TEST(ProductionRequest, ChecksInOrder) {
  // Seventeen roles is one over the limit of 16, so this array has to be refused for its length
  // although each entry is a valid string.
  std::string roles17 = "[";
  for (int i = 0; i < 17; ++i) roles17 += std::string(i ? "," : "") + "\"r\"";
  roles17 += "]";
  // The character takes three bytes in UTF-8, so 2001 of them make 6003 bytes. The last case cuts
  // three bytes with substr(3), which leaves exactly 2000 characters and must pass. The limit
  // therefore counts characters, not bytes.
  std::string chinese2001;
  for (int i = 0; i < 2001; ++i) chinese2001 += "字";
  // A nullopt message means the request is accepted.
  struct Case {
    std::string request;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"mode":"  product_ad ","brief":"b"})", std::nullopt},
      {R"({"mode":"Product_ad","brief":"b"})", "未知 Video Production mode: Product_ad"},
      {R"({"mode":"short_video","factRefs":[{"id":"f","statement":"s"}]})",
       "Video Production AI planner 需要 brief、source ref 或素材引用。"},
      {R"({"mode":"short_video","assetRefs":["bad"]})", std::nullopt},
      {R"({"mode":"course_explainer","brief":"b","strategyContext":{"strategyId":"course_explainer"}})",
       "strategyContext 缺少 requiredBeatRoles。"},
      {R"({"mode":"course_explainer","brief":"b","strategyContext":{"strategyId":"course_explainer","requiredBeatRoles":)" +
           roles17 + "}}",
       "strategyContext.requiredBeatRoles 必须是 1 到 16 个字符串。"},
      {R"({"mode":"course_explainer","brief":"b","strategyContext":{"strategyId":"x","requiredBeatRoles":["a"]}})",
       "strategyContext.strategyId 必须是 course_explainer"},
      {R"({"mode":"course_explainer","brief":"b","strategyContext":null})", std::nullopt},
      {R"({"mode":"short_video","brief":"b","regenerateTarget":{"conceptId":"c"}})",
       "Video Scenario regenerateTarget 需要 conceptId 和 beatRole。"},
      {R"({"mode":"short_video","brief":"b","regenerateTarget":{"conceptId":"c","beatRole":"r","supplementalInstructions":")" +
           chinese2001 + R"("}})",
       "Video Scenario 补充要求不能超过 2000 字符。"},
      {R"({"mode":"short_video","brief":"b","regenerateTarget":{"conceptId":"c","beatRole":"r","supplementalInstructions":")" +
           chinese2001.substr(3) + R"("}})",
       std::nullopt},
  };
  // The mode is trimmed but compared case-sensitively: "  product_ad " passes and "Product_ad"
  // does not. Facts alone do not satisfy the source requirement, while a single asset reference
  // does, even a bare string. A null strategyContext is accepted.
  for (const Case& c : cases) EXPECT_EQ(validate_video_production_input(input(c.request)), c.message) << c.request;
}

// Builds 25 facts, one of them unusable, to show in which order the summary cuts its lists and
// drops bad entries.
TEST(ProductionSummary, ListsAreNormalisedAndCutAtTheirLimits) {
  bj::array facts;
  for (int i = 0; i < 25; ++i) {
    // Fact 2 has no statement and cannot be normalised. Fact 0 carries a string where evidenceRefs
    // should be an array, which must not cost the fact its place.
    facts.emplace_back(i == 2 ? bj::object{{"id", "broken"}}
                              : bj::object{{"id", "f" + std::to_string(i)},
                                           {"statement", "s"},
                                           {"evidenceRefs", i == 0 ? bj::value("x") : bj::value(bj::array{})}});
  }
  // The blank label, the padded kind and ref, the bare string asset and the "hash" key each
  // exercise one normalisation rule checked below.
  VideoProductionModelPlanInput in = input(R"({"mode":" short_video ","brief":" b ",
    "sourceRefs":[{"kind":" web ","ref":" https://a ","label":"  "}],"assetRefs":["bare",{"id":"a1","hash":"h","width":"1920"}]})");
  in.fact_refs.emplace(facts.begin(), facts.end());
  const bj::object summary = production_input_summary(in);
  // The list is cut to its first 20 entries before normalising, and fact 2 then falls out, leaving
  // 19.
  EXPECT_EQ(summary.at("factRefs").as_array().size(), 19u);
  // Counts only what the cut removed, 25 - 20 = 5. The dropped fact 2 is not included, so shown
  // and omitted add up to 24, not 25. Dropping bad facts before the cut would give 20 and 4
  // instead.
  EXPECT_EQ(summary.at("omittedFactCount"), 5u);
  EXPECT_EQ(summary.at("factRefs").at(0).at("evidenceRefs"), bj::array());
  // Kind and ref are trimmed, and a label that is blank after trimming is left out rather than
  // written as an empty string.
  EXPECT_EQ(summary.at("sourceRefs"), bj::parse(R"([{"kind":"web","ref":"https://a"}])"));
  // Unlike a broken fact, an asset that is not an object keeps its position as an empty object, so
  // the second asset is still found at index 1.
  EXPECT_EQ(summary.at("assetRefs").at(0), bj::object());
  // The input's "hash" appears in the summary under the name contentDigest.
  EXPECT_EQ(summary.at("assetRefs").at(1).at("contentDigest"), "h");
  EXPECT_EQ(summary.at("mode"), "short_video");
  // An absent context is written as an explicit null; at() would throw if the key were missing.
  EXPECT_TRUE(summary.at("strategyContext").is_null());

  const std::string prompt = build_video_production_prompt(in);
  EXPECT_TRUE(prompt.starts_with("你是 Nuvra 的 video.production.run 远端模型 planner。"));
  // The prompt quotes the trimmed mode, although the request held " short_video " with spaces.
  EXPECT_NE(prompt.find("- mode 必须等于\"short_video\"。"), std::string::npos);
  EXPECT_NE(prompt.find("# Motion Direction"), std::string::npos);
  EXPECT_NE(prompt.find("does not authorize generation or change the output schema"), std::string::npos);
  EXPECT_NE(prompt.find("\"capabilityMenuRef\": \"nuvra:video-production:short_video:model\""),
            std::string::npos);
  // The summary closes the prompt in exactly the writer's pretty form, so a change to the
  // summary's layout or to the text after it breaks this check.
  EXPECT_TRUE(prompt.ends_with("\n输入摘要：\n" + json::write(summary, json::Style::kPretty) + "\n"));
}

TEST(ProductionDigest, CoversWhatTheModelWasShown) {
  auto digest = [](std::string_view text) { return *planning_input_digest(input(text)); };
  const std::string base = digest(R"({"mode":"short_video","brief":" b "})");
  EXPECT_TRUE(base.starts_with("sha256:"));
  // "sha256:" is 7 characters and a SHA-256 digest is 64 hex digits, 71 in all.
  EXPECT_EQ(base.size(), 7u + 64u);
  // The selected concept and the regenerate target do not enter the digest, and the brief enters
  // it trimmed, so both requests hash alike.
  EXPECT_EQ(base, digest(R"({"mode":"short_video","brief":"b","selectedConceptId":"x","regenerateTarget":{"a":1}})"));
  EXPECT_NE(base, digest(R"({"mode":"short_video","brief":"c"})"));
  // A brief of only spaces counts as no brief.
  EXPECT_EQ(digest(R"({"mode":"short_video"})"), digest(R"({"mode":"short_video","brief":"   "})"));
  // Key order, padding around strings, 1 against 1.0 and an existing digest member make no
  // difference. Ignoring the digest member is what lets a plan that already stores its digest be
  // hashed again to the same value.
  EXPECT_EQ(content_plan_digest(bj::parse(R"({"b":1,"a":" x "})")),
            content_plan_digest(bj::parse(R"({"a":"x","b":1.0,"digest":"old"})")));
  EXPECT_EQ(content_plan_digest(bj::array{}).error(), "contentPlan 必须是对象");
}

// A product-ad concept whose proof cites `evidence`, with strategy beats of the given seconds.
std::string product_concept(std::string id, std::string evidence, std::string status = "grounded",
                            double output = 9.0) {
  // The id, evidence and status go into the JSON unescaped, so evidence must itself be JSON array
  // text. The beats add up to 2 + 3 + 3.95 = 8.95 seconds, which is accepted against the default
  // output of 9.0. The width and the last strategy duration are numeric strings, which are
  // accepted too. Only beat b2 cites proof-1. The padding, the "extra" member and the "model-made"
  // digest are there to be trimmed, dropped and replaced.
  return R"({"id":")" + id + R"(","title":"T","hook":"H","keepsFromReference":[],"changesFromReference":["c"],
    "scenarioStrategy":{"strategyId":"product_ad","reviewRequirements":[],
      "outputIntent":{"platform":"douyin","aspectRatio":"9:16","durationSeconds":)" + std::to_string(output) +
         R"(,"width":"1080","height":1920,"fps":30,"bitrateKbps":8000},
      "beats":[{"id":"b1","role":"claim","purpose":"p","targetDurationSeconds":2.0,"assetRequirements":[]},
               {"id":"b2","role":"proof","purpose":"p","targetDurationSeconds":3.0,"assetRequirements":[]},
               {"id":"b3","role":"cta","purpose":"p","targetDurationSeconds":"3.95","assetRequirements":[]}]},
    "contentPlan":{"audience":{"primary":" cooks ","viewingContext":"feed","desiredResponse":"buy"},
      "singleTakeaway":"fast","promise":"p","cta":"buy","constraints":[" c "],"openQuestions":[],
      "digest":"model-made","extra":1,
      "proofPoints":[{"id":"proof-1","claim":"boils fast","evidenceRefs":)" + evidence + R"(,"status":")" +
         status + R"("}],
      "beats":[{"beatId":"b1","purpose":"p","narrationIntent":"n","visualIntent":"v","proofPointIds":[],"targetDurationSeconds":2},
               {"beatId":"b2","purpose":"p","narrationIntent":"n","visualIntent":"v","proofPointIds":["proof-1"],"targetDurationSeconds":3},
               {"beatId":"b3","purpose":"p","narrationIntent":"n","visualIntent":"v","proofPointIds":[],"targetDurationSeconds":3.95}]}})";
}

// The padded schemaVersion must be accepted, and the planningInputDigest "x" must be overwritten
// by the host. The caller joins several concepts with commas.
std::string product_plan(std::string concepts) {
  return R"({"schemaVersion":" nuvra.video.production_plan.v1 ","mode":"product_ad","planningInputDigest":"x","concepts":[)" +
         concepts + "]}";
}

// Asset a1 is the only evidence this request offers, so a proof can stay grounded only by citing
// kind "asset" with ref "a1".
const VideoProductionModelPlanInput kProductAd =
    input(R"({"mode":"product_ad","brief":"kettle","assetRefs":[{"id":"a1"}]})");

TEST(ProductionPlan, ProductAdContentPlansAreRebuiltAndGrounded) {
  const std::string cited = R"([{"kind":"asset","ref":"a1"}])";
  // The answer is wrapped in a Markdown code fence, which the parser has to see past. Both
  // concepts claim "grounded", but only c1 cites evidence.
  auto parsed = parse_video_production_plan(
      "```json\n" + product_plan(product_concept("c1", cited) + "," + product_concept("c2", "[]")) + "\n```",
      kProductAd);
  ASSERT_TRUE(parsed) << parsed.error();
  const bj::value& first = parsed->plan.at("concepts").at(0).at("contentPlan");
  EXPECT_EQ(first.at("proofPoints").at(0).at("status"), "grounded");
  EXPECT_EQ(first.at("audience").at("primary"), "cooks");
  // The content plan is rebuilt from the members the host knows, so whatever else the model adds
  // is lost.
  EXPECT_FALSE(first.as_object().contains("extra"));
  // Recomputing over the finished plan, digest included, must give the stored value, which also
  // proves that "model-made" was replaced.
  EXPECT_EQ(first.at("digest"), bj::value(*content_plan_digest(first)));
  // An ungrounded claim is lowered to needs_review with a warning; it does not fail the plan.
  EXPECT_EQ(parsed->plan.at("concepts").at(1).at("contentPlan").at("proofPoints").at(0).at("status"),
            "needs_review");
  EXPECT_EQ(parsed->warnings,
            std::vector<std::string>{"content_plan_grounding_downgraded concept=c2 proof=proof-1"});
  EXPECT_EQ(parsed->plan.at("planningInputDigest"), bj::value(*planning_input_digest(kProductAd)));
}

// Where a row has two concepts, the first is valid, so the message comes from the second.
TEST(ProductionPlan, RefusalsOfThePlanAndItsParts) {
  const std::string ok_concept = product_concept("c1", "[]", "needs_review");
  struct Case {
    std::string answer;
    const char* message;
  } cases[] = {
      {product_plan(ok_concept), "product_ad concepts 必须是 2 到 4 个。"},
      {product_plan(ok_concept + "," + product_concept(" c1 ", "[]")), "concept id c1 重复"},
      {product_plan(ok_concept + "," + product_concept("c2", "[]", "Grounded")),
       "concept c2 proof proof-1 status 无效"},
      {product_plan(ok_concept + "," + product_concept("c2", "[]", "grounded", 9.2)),
       "concept c2 scenarioStrategy 总时长与 output duration 不一致"},
      {product_plan(ok_concept + "," + product_concept("c2", R"([{"kind":"asset"}])")),
       "evidenceRefs 必须包含非空 kind 和 ref"},
      {R"({"schemaVersion":"v2","mode":"product_ad","concepts":[]})",
       "schemaVersion 必须是 nuvra.video.production_plan.v1"},
      {R"({"plan":{"schemaVersion":"nuvra.video.production_plan.v1","mode":"short_video","concepts":[]}})",
       "mode 必须是 product_ad"},
  };
  // Ids are trimmed before the duplicate check, so " c1 " clashes with "c1", and the status is
  // case-sensitive. An output of 9.2 is 0.25 away from the 8.95 seconds of beats and fails, where
  // 9.0 passed. Evidence without a ref is an error, not a downgrade. The last row shows that a
  // plan nested under "plan" is unwrapped, since it is that inner mode which is refused.
  for (const Case& c : cases) {
    auto parsed = parse_video_production_plan(c.answer, kProductAd);
    ASSERT_FALSE(parsed) << c.answer.substr(0, 120);
    EXPECT_EQ(parsed.error(), c.message);
  }
  const VideoProductionModelPlanInput short_video = input(R"({"mode":"short_video","brief":"b"})");
  // The text stops inside the concept object. A tail of "}]}" closes the concept, the list and the
  // plan, and other tails add members before closing.
  const std::string short_plan =
      R"({"schemaVersion":"nuvra.video.production_plan.v1","mode":"short_video","concepts":[{"id":"c","title":"t","hook":"h","keepsFromReference":[],"changesFromReference":[])";
  // Outside product_ad a single concept is enough, and it needs neither a scenarioStrategy nor a
  // contentPlan.
  EXPECT_TRUE(parse_video_production_plan(short_plan + "}]}", short_video));
  // The strategyId matches the mode here, so what is refused is the presence of a strategy in a
  // mode that takes none.
  EXPECT_EQ(parse_video_production_plan(short_plan + R"(,"scenarioStrategy":{"strategyId":"short_video"}}]})", short_video).error(),
            "concept.scenarioStrategy 仅适用于场景生产 mode。");
  EXPECT_EQ(parse_video_production_plan(short_plan + R"(}],"selectedConceptId":"zz"})", short_video).error(),
            "selectedConceptId 必须引用 concepts 中的 id");
  // Braces in prose ahead of the plan spoil the answer, even though a valid plan follows. The
  // prefix is 25 bytes: six characters of three bytes and seven ASCII ones. The parser's own
  // detail after it is not compared.
  EXPECT_EQ(parse_video_production_plan("{ note } " + short_plan + "}]}", short_video).error().substr(0, 25),
            "响应不是有效 JSON: ");
}

// The second concept of a product-ad plan after `change` edited it; the first stays valid.
std::string plan_with_changed_second(const std::function<void(bj::object&)>& change) {
  // Parsing and writing the concept again lets a case edit it as a tree. Its status is
  // needs_review, so the empty evidence list causes no downgrade.
  bj::value second = bj::parse(product_concept("c2", "[]", "needs_review"));
  change(second.as_object());
  return product_plan(product_concept("c1", "[]", "needs_review") + "," + json::write(second));
}

TEST(ProductionPlan, ContentPlanRefusalsNameTheConceptAndThePart) {
  // The explicit reference return type matters: with a deduced type the lambda would return a copy
  // and the edits would be lost.
  auto content = [](bj::object& concept_object) -> bj::object& {
    return concept_object["contentPlan"].as_object();
  };
  struct Case {
    std::function<void(bj::object&)> change;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[&](bj::object& c) {
         // Six proofs exceed the limit of five. The added ones are not used by any beat either, so
         // this also shows that the count is checked before the mapping.
         bj::array& proofs = content(c)["proofPoints"].as_array();
         for (int i = 2; i <= 6; ++i) {
           bj::value extra = proofs[0];
           extra.as_object()["id"] = "proof-" + std::to_string(i);
           proofs.push_back(extra);
         }
       },
       "concept c2 contentPlan.proofPoints 必须是 1 到 5 个"},
      {[&](bj::object& c) {
         // Two proofs are within the limit, but no beat lists proof-2, and every proof has to be
         // used by at least one content beat.
         bj::array& proofs = content(c)["proofPoints"].as_array();
         bj::value extra = proofs[0];
         extra.as_object()["id"] = "proof-2";
         proofs.push_back(extra);
       },
       "concept c2 proof proof-2 is not mapped to a content beat"},
      {[&](bj::object& c) { content(c)["beats"].as_array()[0].as_object()["beatId"] = "b9"; },
       "concept c2 content beat b9 unknown"},
      {[&](bj::object& c) { content(c)["beats"].as_array()[1].as_object()["beatId"] = "b1"; },
       "concept c2 content beat b1 重复"},
      {[&](bj::object& c) { content(c)["beats"].as_array().pop_back(); },
       "concept c2 contentPlan missing beat b3"},
      {[&](bj::object& c) {
         // Off by only 0.0000001 from the strategy beat's 3 seconds and still refused. The match
         // per beat is far stricter than the one between total and output duration, which lets
         // 0.05 pass.
         content(c)["beats"].as_array()[1].as_object()["targetDurationSeconds"] = 3.0000001;
       },
       "concept c2 content beat b2 duration 不一致"},
      {[&](bj::object& c) {
         content(c)["beats"].as_array()[0].as_object()["proofPointIds"] = bj::array{"proof-9"};
       },
       "concept c2 content beat b1 引用未知 proof proof-9"},
      {[&](bj::object& c) { content(c)["audience"] = "cooks"; },
       "concept c2 contentPlan 缺少 audience"},
      {[&](bj::object& c) { content(c)["audience"].as_object()["desiredResponse"] = "  "; },
       "contentPlan.audience 缺少 desiredResponse"},
      {[&](bj::object& c) { content(c)["constraints"] = bj::array{"ok", 3}; },
       "contentPlan.constraints 必须是字符串数组"},
      {[&](bj::object& c) { content(c)["proofPoints"].as_array()[0].as_object().erase("status"); },
       "concept c2 proof proof-1 缺少 status"},
      {[&](bj::object& c) {
         // This edits the strategy's beat, not the content beat. The total would then be 6.95
         // against 9.0, yet the beat is reported, so each beat's duration is checked before the
         // sum.
         c["scenarioStrategy"].as_object()["beats"].as_array()[0].as_object()
             ["targetDurationSeconds"] = 0;
       },
       "scenarioStrategy beat b1 重复或时长无效"},
      {[&](bj::object& c) { c.erase("contentPlan"); }, "concept c2 缺少 contentPlan"},
      {[&](bj::object& c) { c.erase("scenarioStrategy"); }, "concept c2 缺少 scenarioStrategy"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_video_production_plan(plan_with_changed_second(c.change), kProductAd);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
  // The control case: with no change the plan parses, so each refusal above is due to its edit
  // alone.
  EXPECT_TRUE(parse_video_production_plan(plan_with_changed_second([](bj::object&) {}), kProductAd));
}

TEST(ProductionPlan, PlanPlacementSelectionAndFactEvidence) {
  const VideoProductionModelPlanInput short_video = input(R"({"mode":"short_video","brief":"b"})");
  // The first argument lands inside the concept and the second after the concepts list. Each must
  // start with a comma unless it is empty.
  auto short_plan = [](std::string concept_extra, std::string plan_extra) {
    return R"({"schemaVersion":"nuvra.video.production_plan.v1","mode":"short_video","concepts":[{"id":"c","title":"t","hook":"h","keepsFromReference":[],"changesFromReference":[])" +
           concept_extra + "}]" + plan_extra + "}";
  };
  // A "plan" member that is no object leaves the top-level object as the plan.
  auto top = parse_video_production_plan(short_plan("", R"(,"plan":"see below")"), short_video);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->plan.at("plan"), "see below");
  // When the model selects nothing, the member stays absent instead of being filled with a
  // default.
  EXPECT_FALSE(top->plan.as_object().contains("selectedConceptId"));
  // Compared with the earlier short_video refusal, a strategyId that differs from the mode is
  // reported ahead of the rule that this mode takes no strategy.
  EXPECT_EQ(parse_video_production_plan(
                short_plan(R"(,"scenarioStrategy":{"strategyId":"product_ad"})", ""), short_video)
                .error(),
            "concept.scenarioStrategy 的 strategyId 与 mode 不一致。");

  // A fact without an id still vouches for the evidence it cites.
  const VideoProductionModelPlanInput with_fact = input(
      R"({"mode":"product_ad","brief":"kettle","factRefs":[{"statement":"boils fast","evidenceRefs":[{"kind":" web ","ref":"https://k"}]}]})");
  auto parsed = parse_video_production_plan(
      product_plan(product_concept("c1", R"([{"kind":"web","ref":" https://k ","label":"Spec"}])") +
                   "," + product_concept("c2", R"([{"kind":"fact","ref":"f1"}])")),
      with_fact);
  ASSERT_TRUE(parsed) << parsed.error();
  const bj::value& proof = parsed->plan.at("concepts").at(0).at("contentPlan").at("proofPoints").at(0);
  EXPECT_EQ(proof.at("status"), "grounded");
  // The label survives the rebuild, and it is written between kind and ref although the model gave
  // it last.
  EXPECT_EQ(json::write(proof.at("evidenceRefs")),
            R"([{"kind":"web","label":"Spec","ref":"https://k"}])");
  EXPECT_EQ(parsed->warnings,
            std::vector<std::string>{"content_plan_grounding_downgraded concept=c2 proof=proof-1"});
}

TEST(ScenarioStrategy, BeatRolesBelongToTheMode) {
  // The role "claim" passes in the product_ad concepts above, so the same beat is refused here
  // only because of the mode.
  const bj::value beat = bj::parse(
      R"({"strategyId":"course_explainer","beats":[{"id":"b","role":"claim","purpose":"p","targetDurationSeconds":1,"assetRequirements":[]}],"reviewRequirements":[],"outputIntent":{}})");
  EXPECT_EQ(validate_scenario_strategy(beat, "course_explainer"), "concept.scenarioStrategy beat 结构无效。");
  // With the other mode the role would fit, and the strategyId mismatch is what gets reported.
  EXPECT_EQ(validate_scenario_strategy(beat, "product_ad"), "concept.scenarioStrategy 的 strategyId 与 mode 不一致。");
}

using ProductionCommandTest = TwoTextModelsTest;

TEST_F(ProductionCommandTest, TheSecondModelsValidPlanWins) {
  // The first model answers successfully but in prose. An unusable answer, not just a failed call,
  // must move the command on to the second model.
  first_.push(FakeModelServer::chat_text("I suggest a calm ad."));
  second_.push(FakeModelServer::chat_text(
      product_plan(product_concept("c1", R"([{"kind":"asset","ref":"a1"}])") + "," +
                   product_concept("c2", "[]"))));
  auto result = plan_video_production(kProductAd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->provider_id, "second");
  // The order is fixed: the success line, the reference counts, then the parser's warnings. The
  // first model's failed attempt leaves no entry once another model succeeds.
  EXPECT_EQ(result->diagnostics,
            (std::vector<std::string>{
                "Remote model planner produced a valid video_production_plan_v1.",
                "Mode product_ad planned with 0 fact ref(s), 0 source ref(s), and 1 asset ref(s).",
                "content_plan_grounding_downgraded concept=c2 proof=proof-1"}));
  EXPECT_EQ(bj::parse(second_.requests()[0].body).at("max_tokens"), 8192);

  // Both models now fail for different reasons: one sends no JSON, the other a single concept
  // where at least two are needed.
  first_.push(FakeModelServer::chat_text("still prose"));
  second_.push(FakeModelServer::chat_text(product_plan(product_concept("c1", "[]"))));
  const std::string error = plan_video_production(kProductAd).error();
  // The error lists the attempts in the order they were made, each as provider/model with its
  // reason. Only the start and the end are compared, because the JSON parser's own wording lies
  // between them.
  EXPECT_TRUE(error.starts_with("Video Production 远端模型 planner 失败：first/f-1 响应不是可用的 "
                                "VideoProductionPlanV1: 响应不是有效 JSON: "))
      << error;
  EXPECT_TRUE(error.ends_with("；second/s-1 响应不是可用的 VideoProductionPlanV1: product_ad concepts "
                              "必须是 2 到 4 个。"))
      << error;
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::video_auto_edit
