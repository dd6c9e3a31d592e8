// Decision adjudication: every input rule before the model is asked, the exact prompt, the
// strict reply check, and the outcomes against a fake model on loopback.
#include "commands/chat/chat_decision.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/commands/command_cases.h"
#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::chat {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Exercises the adjudication command from input decoding to final outcome, with one valid JSON
// request as the shared starting point. Cases edit a fresh copy of that request, decode it into
// the command record and pass it to the validator, the prompt builder or the reply check. The
// command tests send the same JSON through the command table while a fake server plays the model
// and records what it is asked. Ids and codes in the base request are referred to by later cases,
// so changing one here can change why those cases pass or fail.
constexpr std::string_view kBase =
    R"({"schemaVersion":1,"turnId":"t1","effectiveRequest":"fix the build",
"uiLocale":"en-US","requestLanguageBucket":"en","deadlineMs":1500,
"intent":{"schemaVersion":1,"baselineTaskType":"code_edit","candidates":["code_edit","code_diagnostics"],
"localConfidence":"medium","reasonCodes":["r1"],"evidenceCodes":["e1","e2"],"authoritative":false},
"skillSelection":{"schemaVersion":1,"candidates":[{"id":"s1","name":"Builder","tags":["t"],
"capabilities":[],"inputs":[],"outputs":[],"localScore":5,"matchReasonCodes":["m"],
"authority":"catalog_match"}],"baselineSelectedIds":["s1"],"protectedSkillIds":[],
"localConfidence":"low","reasonCodes":["sr1"]}})";

// Parses anew on each call, so an edit made for one case cannot leak into another.
bj::value base() { return *json::parse(kBase); }
// Wraps a built std::string, such as 161 repeated letters, as a JSON string value for with().
bj::value text(std::string s) { return bj::value(bj::string(s)); }

// Sets the value at a "/"-separated path of object keys and array indexes.
bj::value with(std::string_view path, bj::value v, bj::value doc = base()) {
  // Walks down inside the by-value copy `doc`, so the caller's document stays as it was. Because
  // `doc` is a parameter, calls can be nested to make two edits: the inner result becomes the
  // document of the outer call.
  bj::value* at = &doc;
  // Starts after the leading "/", so "/intent/evidenceCodes/0" yields the keys intent,
  // evidenceCodes and 0.
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string key(
        path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    const bool last = slash == std::string_view::npos;
    if (at->is_array()) {
      // The index must already exist, since at() throws otherwise; array elements can be replaced
      // but not appended.
      at = &at->as_array().at(std::stoul(key));
    } else if (last && v.is_null() && key.starts_with('-')) {
      // A last key written with a leading "-" and a null value removes the member: "/-intent"
      // erases "intent", while "/intent" with null keeps the key and sets it to JSON null.
      at->as_object().erase(key.substr(1));
      return doc;
    } else {
      // operator[] adds a missing key, which is how cases introduce "notes", "extra" or a
      // "description" that the base request lacks.
      at = &at->as_object()[key];
    }
    if (last) break;
    start = slash + 1;
  }
  *at = std::move(v);
  return doc;
}

// Covers only the shape of the input: unknown keys, JSON types and integer widths. Ranges and
// cross-references are left to validate_decision_input, so a case for those rules has to decode
// first.
Result<ChatDecisionAdjudicationCommandInput> decode(const bj::value& v) {
  return from_json_value<ChatDecisionAdjudicationCommandInput>(v);
}

// Each row changes the base request to hit one rule, often in pairs on both sides of a limit:
// deadlines 249 and 5001 are refused, 250 and 5000 accepted.
TEST(ChatDecisionInput, EveryRuleIsCheckedBeforeTheModel) {
  struct Case {
    std::string name;
    bj::value input;
    bool accepted;
  };
  const std::string d220 = std::string(220, 'd');
  // The row without skill candidates also empties baselineSelectedIds, because "s1" would
  // otherwise name a candidate that is gone. Repeating "s1" in that list is accepted, whereas
  // equal intent candidates are refused.
  const std::vector<Case> cases = {
      {"base", base(), true},
      {"no slices", with("/skillSelection", nullptr, with("/intent", nullptr)), false},
      {"intent only", with("/-skillSelection", nullptr), true},
      {"skills only", with("/intent", nullptr), true},
      {"deadline 249", with("/deadlineMs", 249), false},
      {"deadline 250", with("/deadlineMs", 250), true},
      {"deadline 5000", with("/deadlineMs", 5000), true},
      {"deadline 5001", with("/deadlineMs", 5001), false},
      {"bucket EN", with("/requestLanguageBucket", "EN"), false},
      {"bucket zh-cn", with("/requestLanguageBucket", "zh-cn"), false},
      {"bucket mixed", with("/requestLanguageBucket", "mixed/unknown"), true},
      {"schema 2", with("/schemaVersion", 2), false},
      {"blank turn", with("/turnId", "   "), false},
      {"turn 161", with("/turnId", text(std::string(161, 't'))), false},
      {"empty request", with("/effectiveRequest", ""), false},
      {"request 4000 chars", with("/effectiveRequest", text([] {
                                    std::string s;
                                    // This character takes three bytes in UTF-8, so the accepted
                                    // request is 12000 bytes long. That pins the limit of 4000 to
                                    // characters; the next row is refused with 4001 one-byte
                                    // letters.
                                    for (int i = 0; i < 4000; ++i) s += "字";
                                    return s;
                                  }())),
       true},
      {"request 4001", with("/effectiveRequest", text(std::string(4001, 'r'))), false},
      {"empty locale", with("/uiLocale", ""), true},
      {"locale 33", with("/uiLocale", text(std::string(33, 'l'))), false},
      {"five candidates",
       with("/intent/candidates",
            bj::array{"code_edit", "media", "office", "research", "artifact"}),
       false},
      {"equal candidates", with("/intent/candidates", bj::array{"code_edit", "code_edit"}), false},
      {"chat candidate", with("/intent/candidates", bj::array{"code_edit", "chat"}), false},
      {"baseline not offered", with("/intent/baselineTaskType", "media"), false},
      {"intent confidence", with("/intent/localConfidence", "High"), false},
      {"blank evidence", with("/intent/evidenceCodes/0", " "), false},
      {"25 reasons", with("/intent/reasonCodes", bj::array(25, bj::value("r"))), false},
      {"intent schema", with("/intent/schemaVersion", 0), false},
      {"no skill candidates",
       with("/skillSelection/baselineSelectedIds", bj::array{},
            with("/skillSelection/candidates", bj::array{})),
       true},
      {"protected not a candidate", with("/skillSelection/protectedSkillIds", bj::array{"s9"}),
       false},
      {"repeated baseline", with("/skillSelection/baselineSelectedIds", bj::array{"s1", "s1"}),
       true},
      {"description 220", with("/skillSelection/candidates/0/description", d220.c_str()), true},
      {"description 221",
       with("/skillSelection/candidates/0/description", text(std::string(221, 'd'))), false},
      {"score -10000", with("/skillSelection/candidates/0/localScore", -10000), true},
      {"score -10001", with("/skillSelection/candidates/0/localScore", -10001), false},
      {"authority", with("/skillSelection/candidates/0/authority", "guess"), false},
      {"blank tag", with("/skillSelection/candidates/0/tags/0", ""), false},
      {"blank name", with("/skillSelection/candidates/0/name", " "), false},
  };
  for (const Case& c : cases) {
    auto input = decode(c.input);
    // Stops at a row that does not decode, so a shape error cannot pass for a refusal by the
    // validator.
    ASSERT_TRUE(input) << c.name << ": " << input.error().text();
    const Status s = validate_decision_input(*input);
    EXPECT_EQ(s.has_value(), c.accepted) << c.name;
    if (!s) {
      // All refusals share this one text, so the result does not tell which rule failed; the row
      // name does.
      EXPECT_EQ(s.error().text(), "invalid_input");
    }
  }
}

// Calls the candidate check directly on records, without JSON or the rest of the request, so a
// refusal here can come only from the candidate's own fields.
TEST(ChatDecisionInput, SkillCandidateLimits) {
  // Hides the path-editing with() inside this test. It builds one acceptable candidate, lets the
  // row change it, and returns it as a list of one.
  auto with = [](auto change) {
    SkillDecisionCandidateInput c;
    c.id = "s1";
    c.name = "Builder";
    c.tags = {"t"};
    c.authority = "catalog_match";
    change(c);
    return std::vector<SkillDecisionCandidateInput>{c};
  };
  const std::string chinese160 = [] {
    std::string out;
    // 160 characters but 480 bytes, so the accepted name shows that the 160 limit counts
    // characters; one added "x" makes 161 and is refused.
    for (int i = 0; i < 160; ++i) out += "技";
    return out;
  }();
  struct Case {
    const char* name;
    std::vector<SkillDecisionCandidateInput> candidates;
    bool accepted;
  } cases[] = {
      {"plain", with([](auto&) {}), true},
      {"score 10000", with([](auto& c) { c.local_score = 10000; }), true},
      {"score 10001", with([](auto& c) { c.local_score = 10001; }), false},
      {"name of 160 characters", with([&](auto& c) { c.name = chinese160; }), true},
      {"name of 161 characters", with([&](auto& c) { c.name = chinese160 + "x"; }), false},
      {"id of 161 characters", with([](auto& c) { c.id = std::string(161, 'i'); }), false},
      {"blank id", with([](auto& c) { c.id = "\t"; }), false},
      {"explicit reference", with([](auto& c) { c.authority = "explicit_ref"; }), true},
      {"selected context", with([](auto& c) { c.authority = "user_selected_context"; }), true},
      {"other source", with([](auto& c) { c.authority = "guess"; }), false},
      {"24 reason codes",
       with([](auto& c) { c.match_reason_codes = std::vector<std::string>(24, "r"); }), true},
      {"25 reason codes",
       with([](auto& c) { c.match_reason_codes = std::vector<std::string>(25, "r"); }), false},
      {"reason code of 161", with([](auto& c) { c.match_reason_codes = {std::string(161, 'r')}; }),
       false},
      {"blank capability", with([](auto& c) {
         // The blank entry comes second, so looking at the first code alone would not be enough to
         // refuse this list.
         c.capabilities = {"ok", " "};
       }),
       false},
      {"blank input", with([](auto& c) { c.inputs = {""}; }), false},
      {"blank output", with([](auto& c) { c.outputs = {""}; }), false},
      {"empty list", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = check_skill_decision_candidates(c.candidates);
    EXPECT_EQ(s.has_value(), c.accepted);
  }
}

// These inputs fail while being decoded, before the validator could see them.
TEST(ChatDecisionInput, RecordsRefuseUnknownKeysAndWrongTypes) {
  EXPECT_TRUE(decode(with("/notes", "x")).error().text().starts_with("unknown field `notes`"));
  // 1500.0 is a JSON double, and the unsigned deadline field refuses it although its value is
  // whole.
  EXPECT_FALSE(decode(with("/deadlineMs", 1500.0)));
  // 256 is one more than a std::uint8_t can hold, so it must be refused rather than wrapped to 0.
  EXPECT_FALSE(decode(with("/schemaVersion", 256)));
  // The score is signed, so a negative number decodes.
  EXPECT_TRUE(decode(with("/skillSelection/candidates/0/localScore", -5)));
  // Unknown keys are refused in nested records too, not just at the top level.
  EXPECT_FALSE(decode(with("/skillSelection/candidates/0/extra", 1)));
}

TEST(ChatDecisionPrompt, TheInstructionThenTheInputAsCompactJson) {
  auto input = decode(base());
  ASSERT_TRUE(input);
  auto prompt = build_decision_prompt(*input);
  ASSERT_TRUE(prompt);
  // The marker is 8 characters long, so `state + 8` is where the JSON begins.
  const std::size_t state = prompt->find("\nSTATE:\n");
  ASSERT_NE(state, std::string::npos);
  // Counts the instruction and the marker together: 432 characters plus 8. Any change of the
  // instruction's length has to be matched here.
  EXPECT_EQ(char_count(prompt->substr(0, state + 8)), 440u);
  EXPECT_TRUE(
      prompt->starts_with("You are Nuvra's bounded decision adjudicator. Return one JSON "
                          "object only. Choose only from"));
  const std::string json_part = prompt->substr(state + 8);
  // The first space in the JSON must be the one after "fix", 3 characters into the request text.
  // The line breaks in the base request are therefore gone once the record is written out again.
  EXPECT_EQ(json_part.find_first_of(" \n"), json_part.find("fix the build") + 3)
      << "no white space but inside texts";
  EXPECT_TRUE(json_part.starts_with(R"({"schemaVersion":1,"turnId":"t1","effectiveRequest":)"));
  // The base request has no description; the prompt states it as null instead of leaving the key
  // out.
  EXPECT_NE(json_part.find(R"("name":"Builder","description":null,"tags":["t"])"),
            std::string::npos);
  // A slice that was removed from the input likewise appears in the prompt as null.
  auto no_intent = decode(with("/-intent", nullptr));
  EXPECT_TRUE(build_decision_prompt(*no_intent)->find(R"("deadlineMs":1500,"intent":null,)") !=
              std::string::npos);
}

// Replies are checked against the request that was sent: the same reply can pass for an input with
// both slices and fail for one with intent only.
TEST(ChatDecisionReply, OnlyWhatTheInputOfferedPasses) {
  const auto input = *decode(base());
  const auto intent_only = *decode(with("/-skillSelection", nullptr));
  // Uses the two offered candidates as choice and alternative, and "e2" from the intent's
  // evidenceCodes.
  const std::string good_intent =
      R"("intent":{"choice":"code_diagnostics","alternative":"code_edit","strength":"clear","evidenceCodes":["e2"]})";
  // Evidence for skills comes from that slice's own reasonCodes, here "sr1"; the intent's "e1" is
  // refused in a row below.
  const std::string good_skills =
      R"("skillSelection":{"orderedIds":["s1"],"primaryLoadRequiredId":"s1","strength":"lean","evidenceCodes":["sr1"]})";
  struct Case {
    std::string name;
    std::string reply;
    bool for_intent_only;
    bool accepted;
  };
  // A slice must be answered exactly when it was asked for, and a null slice counts as unanswered.
  // An empty orderedIds is a valid answer, but then no primaryLoadRequiredId may be named, since
  // the primary has to be among the ordered ids. Intent evidence must come from evidenceCodes:
  // "r1" is refused because it is only a reason code.
  const std::vector<Case> cases = {
      {"both", "{\"schemaVersion\":1," + good_intent + "," + good_skills + "}", false, true},
      {"spaces around", "  \n{\"schemaVersion\":1," + good_intent + "," + good_skills + "}\n ",
       false, true},
      {"fenced", "```json\n{\"schemaVersion\":1," + good_intent + "," + good_skills + "}\n```",
       false, false},
      {"followed by a sentence",
       "{\"schemaVersion\":1," + good_intent + "," + good_skills + "} Done.", false, false},
      {"two values", "{\"schemaVersion\":1," + good_intent + "," + good_skills + "} {}", false,
       false},
      {"skills missing", "{\"schemaVersion\":1," + good_intent + "}", false, false},
      {"intent not asked", "{\"schemaVersion\":1," + good_intent + "," + good_skills + "}", true,
       false},
      {"intent only", "{\"schemaVersion\":1," + good_intent + ",\"skillSelection\":null}", true,
       true},
      {"extra key", "{\"schemaVersion\":1,\"why\":1," + good_intent + "," + good_skills + "}",
       false, false},
      {"extra inner key",
       R"({"schemaVersion":1,"intent":{"choice":"code_edit","strength":"lean","evidenceCodes":[],"x":1},)" +
           good_skills + "}",
       false, false},
      {"uncandidated choice",
       R"({"schemaVersion":1,"intent":{"choice":"media","strength":"lean","evidenceCodes":[]},)" +
           good_skills + "}",
       false, false},
      {"unlisted evidence",
       R"({"schemaVersion":1,"intent":{"choice":"code_edit","strength":"lean","evidenceCodes":["r1"]},)" +
           good_skills + "}",
       false, false},
      {"strength word",
       R"({"schemaVersion":1,"intent":{"choice":"code_edit","strength":"strong","evidenceCodes":[]},)" +
           good_skills + "}",
       false, false},
      {"empty selection",
       "{\"schemaVersion\":1," + good_intent +
           R"(,"skillSelection":{"orderedIds":[],"strength":"lean","evidenceCodes":[]}})",
       false, true},
      {"unknown skill id",
       "{\"schemaVersion\":1," + good_intent +
           R"(,"skillSelection":{"orderedIds":["s2"],"strength":"lean","evidenceCodes":[]}})",
       false, false},
      {"primary not ordered",
       "{\"schemaVersion\":1," + good_intent +
           R"(,"skillSelection":{"orderedIds":[],"primaryLoadRequiredId":"s1","strength":"lean","evidenceCodes":[]}})",
       false, false},
      {"skill evidence from intent",
       "{\"schemaVersion\":1," + good_intent +
           R"(,"skillSelection":{"orderedIds":["s1"],"strength":"lean","evidenceCodes":["e1"]}})",
       false, false},
      {"reply schema", "{\"schemaVersion\":2," + good_intent + "," + good_skills + "}", false,
       false},
      // The reply is parsed first: a key given twice counts once, with its last value.
      {"schema twice, last good",
       "{\"schemaVersion\":2,\"schemaVersion\":1," + good_intent + "," + good_skills + "}", true,
       false},
      {"schema twice, last bad",
       "{\"schemaVersion\":1,\"schemaVersion\":2," + good_intent + "," + good_skills + "}", false,
       false},
      {"prose after", "{\"schemaVersion\":1," + good_intent + "," + good_skills + "} ok", false,
       false},
  };
  for (const Case& c : cases) {
    auto parsed = json::parse(c.reply);
    // Text that does not parse counts as refused, and the short circuit keeps `*parsed` from being
    // read when it holds no value.
    const bool accepted =
        parsed &&
        check_decision_model_output(*parsed, c.for_intent_only ? intent_only : input).has_value();
    EXPECT_EQ(accepted, c.accepted) << c.name;
  }
}

class ChatDecisionCommandTest : public testing::CommandTest {
 protected:
  // Kept apart from the fixture's setup so that a test can first call the command with no model
  // route configured.
  void use_model() {
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-judge");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-judge-test");
  }
  // Streams the whole text as one content delta, followed by the finish reason and the end marker.
  // json::string_text quotes and escapes the text, so a reply that is itself JSON stays a string
  // inside the event.
  static FakeModelReply says(std::string_view text, std::string_view finish = "stop") {
    FakeModelReply r;
    r.pieces = {FakeModelServer::sse(R"({"choices":[{"index":0,"delta":{"content":)" +
                                     json::string_text(text) + "}}]}"),
                FakeModelServer::chat_finish(finish), FakeModelServer::sse_done()};
    return r;
  }
  // Expects the command itself to succeed, because model failures are reported in "outcome" and
  // not as command errors. Output that does not parse comes back as a null value.
  bj::value adjudicate(const bj::value& input = base()) {
    auto got = call("chat_decision_adjudicate", json::write(bj::object{{"input", input}}));
    EXPECT_TRUE(got.ok) << got.error();
    auto v = json::parse(got.json);
    return v ? *v : bj::value();
  }
  // Hands out the replies pushed by a test and keeps the requests it received. GoogleTest builds a
  // new fixture for each test, so neither carries over.
  FakeModelServer server_;
};

TEST_F(ChatDecisionCommandTest, ARefusedInputNeverReachesTheModel) {
  // The route is configured on purpose: without it, an empty request list would not show that the
  // input check stopped the call.
  use_model();
  auto got = call("chat_decision_adjudicate",
                  json::write(bj::object{{"input", with("/deadlineMs", 100)}}));
  // Unlike a model failure, a refused input is an error of the command, here for a deadline of 100
  // under the minimum of 250.
  EXPECT_EQ(got.error(), "invalid_input");
  EXPECT_TRUE(server_.requests().empty());
}

// The steps run in order on one server and one environment: the case without a route has to come
// before use_model(), and each reply is pushed just before the call that consumes it.
TEST_F(ChatDecisionCommandTest, OutcomesOfTheModelRequest) {
  // No route at all.
  bj::value none = adjudicate();
  EXPECT_EQ(none.at("outcome"), "provider_unavailable");

  use_model();
  server_.push(says(
      R"({"schemaVersion":1,"intent":{"choice":"code_edit","strength":"lean","evidenceCodes":["e1"]},"skillSelection":{"orderedIds":[],"strength":"ambiguous","evidenceCodes":[]}})"));
  bj::value ok = adjudicate();
  EXPECT_EQ(ok.at("outcome"), "success");
  // The reply gave no alternative; the output states it as null.
  EXPECT_EQ(
      json::write(ok.at("intent")),
      R"({"alternative":null,"choice":"code_edit","evidenceCodes":["e1"],"strength":"lean"})");
  EXPECT_EQ(ok.at("skillSelection").at("orderedIds"), bj::array());
  // Two calls have been made by now, so a count of 1 also shows that the one without a route sent
  // nothing. The assertion guards the index used next.
  ASSERT_EQ(server_.requests().size(), 1u);
  // The prompt is a string inside the JSON request body, so its line break and quotes are searched
  // for in escaped form.
  EXPECT_NE(server_.requests()[0].body.find("STATE:\\n{\\\"schemaVersion\\\":1"), std::string::npos)
      << server_.requests()[0].body;

  server_.push(says("```json\n{\"schemaVersion\":1}\n```"));
  bj::value fenced = adjudicate();
  EXPECT_EQ(fenced.at("outcome"), "invalid");
  // Nothing from a refused reply is handed on, even though its outer call succeeded.
  EXPECT_TRUE(fenced.at("intent").is_null());
  EXPECT_EQ(json::write(fenced.at("usage")), R"({"inputTokens":null,"outputTokens":null})");

  // The text breaks off inside the object and the finish reason is "length", as when a model runs
  // out of output tokens.
  server_.push(says(R"({"schemaVersion":1,"intent":)", "length"));
  EXPECT_EQ(adjudicate().at("outcome"), "invalid") << "a truncated reply is invalid, not a timeout";

  // Ten times the request's deadline of 300 ms, so it is the deadline that ends the wait.
  env_.set("NUVRA_RUNTIME_TEXT_MODEL_TIMEOUT_MS", "3000");
  FakeModelReply slow;
  slow.hold = true;
  server_.push(slow);
  auto late = call("chat_decision_adjudicate",
                   json::write(bj::object{{"input", with("/deadlineMs", 300)}}));
  ASSERT_TRUE(late.ok) << late.error();
  // The measured time differs from run to run, so it is read from the output first and then placed
  // in the expected text.
  const auto latency = json::parse(late.json)->at("latencyMs").to_number<std::uint64_t>();
  EXPECT_GE(latency, 250u);
  // Compares the complete output text, which fixes the key order and the explicit nulls on a
  // timeout. Doubled braces are literal braces to fmt.
  EXPECT_EQ(late.json, fmt::format(R"({{"schemaVersion":1,"outcome":"timeout","intent":null,)"
                                   R"("skillSelection":null,"latencyMs":{},)"
                                   R"("usage":{{"inputTokens":null,"outputTokens":null}}}})",
                                   latency));
  // Lets go of the held reply only after the timeout has been checked, and before the fixture
  // destroys the server.
  server_.release();
}

}  // namespace
}  // namespace nuvra::commands::chat
