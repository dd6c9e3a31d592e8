// Brand direction and product profile suggestions over two fake text models: the prompt each
// receives, the failure list, and the result of the one that answers.
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/capability_runtime/media_provider/brand_direction.h"
#include "commands/capability_runtime/media_provider/product_profile.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::capability_runtime::media_provider {
namespace {

namespace bj = boost::json;
using testing::FakeModelReply;
using testing::FakeModelServer;

// Both servers are members, so a test gets a fresh pair. Nothing is configured until
// configure_two() runs, and a test that skips it sees the answer given when no text model is set
// up.
class MediaWritingTest : public testing::TestEnvironment {
 protected:
  // Two chat-completions providers: "first" (sorted before "second") and "second".
  void configure_two() {
    // The file must be in place before a suggest_ call, because the call loads its configuration
    // itself. A fake server's address is known only at run time, so the text is built from the two
    // live servers.
    testing::write_file(
        data_dir() / "state" / "runtime" / "nuvra-runtime-config.json",
        FakeModelServer::two_provider_config(first_, second_));
  }
  // Returns the text of the first message in the request body. The parse and the at() calls throw
  // on a body of another shape, so a malformed request fails the test instead of comparing as an
  // empty prompt.
  static std::string prompt_of(const testing::RecordedModelRequest& request) {
    auto body = bj::parse(request.body);
    return std::string(body.at("messages").at(0).at("content").as_string());
  }
  FakeModelServer first_, second_;
};

// An input that strains the prompt builder on several sides at once: padded and broken white space
// in the title, a tab in the page text, a line break in the language, more colors than are shown,
// and one color that is too long. The description stays empty.
SuggestBrandDirectionInput brand() {
  SuggestBrandDirectionInput input;
  input.website = "https://acme.example";
  input.title = "  Acme \n Tea ";
  input.page_text = "We blend\tteas.";
  // Gives "#0" to "#19"; the first is then replaced by 50 letters. The prompt shows 16 entries of
  // at most 40 characters, so both limits are crossed.
  for (int i = 0; i < 20; ++i) input.colors.push_back("#" + std::to_string(i));
  input.colors[0] = std::string(50, 'c');
  input.fonts = {"Inter"};
  input.language = "en\nUS";
  return input;
}

// Compares the whole prompt, so a change of wording or spacing in the builder has to be repeated
// here. It also fixes that an empty description keeps its line, and that the line break in
// "en\nUS" becomes one space and so cannot start a new line of instructions.
TEST(BrandDirectionPrompt, IsByteExact) {
  // The expected list: the long first color cut from 50 to 40 characters, then "#1" to "#15".
  // "#16" to "#19" are left out.
  std::string colors = std::string(40, 'c');
  for (int i = 1; i < 16; ++i) colors += ", #" + std::to_string(i);
  EXPECT_EQ(build_brand_direction_prompt(brand()),
            "You help a designer fill in a brand kit. Read what the brand's own website says and "
            "draft its brand direction.\n"
            "Write every value in this language: en US.\n"
            "Use only what the website supports; do not invent facts, awards, numbers or "
            "customers. If the page says little, keep the draft short.\n"
            "Return only JSON, no prose: {\"tone\": string, \"audience\": string, \"guidance\": "
            "string}\n"
            "- tone: 3 to 6 adjectives or short phrases for the brand's voice and look, comma "
            "separated, under 120 characters.\n"
            "- audience: who the brand is for, one or two sentences, under 300 characters.\n"
            "- guidance: 3 to 6 short lines a designer should follow (logo use, colors, "
            "typography, imagery, what to avoid), each line starting with \"- \", under 1200 "
            "characters in total. Mention the colors and fonts below when they are given.\n"
            "\nBrand: Acme Tea\nWebsite: https://acme.example\nDescription: \nColors: " +
                colors + "\nFonts: Inter\n\nWebsite text:\nWe blend teas.");
}

// Reads model replies without any server. Text around the object is ignored, a missing field or
// one of the wrong type reads as empty, and the reply is refused when nothing usable remains.
TEST(BrandDirectionReply, Table) {
  struct Case {
    std::string reply;
    std::expected<BrandDirection, std::string> expected;
  };
  // Wraps the three strings in the expected type, so that a table row can hold either a result or
  // an error.
  auto direction = [](std::string t, std::string a, std::string g) {
    return std::expected<BrandDirection, std::string>(BrandDirection{t, a, g});
  };
  auto error = [](std::string e) { return std::expected<BrandDirection, std::string>(std::unexpected(e)); };
  // The two-object row shows that the text is taken from the first opening brace to the last
  // closing one. The first object fills columns 1 to 12 and column 13 is a space, so the "a" of
  // "and" is reported at column 14. In "} before {" the closing brace comes first, which leaves no
  // object at all.
  const std::vector<Case> cases = {
      {"Sure! {\"tone\":\" warm \",\"audience\":\"cooks\"} hope it helps", direction("warm", "cooks", "")},
      {R"({"guidance":"- x"})", direction("", "", "- x")},
      {"no object here", error("The model reply has no JSON object")},
      {"} before {", error("The model reply has no JSON object")},
      {R"({"tone":"a"} and {"tone":"b"})",
       error("The model reply is not JSON: trailing characters at line 1 column 14")},
      {R"({"tone":1,"audience":[],"guidance":null})", error("The model returned an empty brand direction")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = parse_brand_direction_reply(c.reply);
    // Stops on a mismatch, because both branches below read the matching side of c.expected and
    // that side must exist.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? "" : got.error());
    if (got) {
      EXPECT_EQ(got->tone, c.expected->tone);
      EXPECT_EQ(got->audience, c.expected->audience);
      EXPECT_EQ(got->guidance, c.expected->guidance);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

// A reply without a JSON object counts as a failure of that model, even though the request itself
// succeeded, and the next provider is asked. The result names the provider and model that gave the
// usable answer.
TEST_F(MediaWritingTest, BrandDirectionFallsThroughToTheSecondModel) {
  configure_two();
  first_.push(FakeModelServer::chat_text("I think the brand is friendly."));
  second_.push(FakeModelServer::chat_text(R"({"tone":"calm","audience":"tea lovers","guidance":"- green"})"));
  auto result = suggest_brand_direction(brand());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(to_json_text(*result),
            R"({"tone":"calm","audience":"tea lovers","guidance":"- green","providerId":"second","model":"s-1"})");
  // Exactly one request: an unusable reply is not asked for again from the same model.
  ASSERT_EQ(first_.requests().size(), 1u);
  // The prompt on the wire equals what the public builder returns, so the byte-exact test above
  // also covers what a model receives.
  EXPECT_EQ(prompt_of(first_.requests()[0]), build_brand_direction_prompt(brand()));
  EXPECT_NE(first_.requests()[0].body.find("\"max_tokens\":1200"), std::string::npos);
}

// The first model fails on its content and the second on its HTTP status; both land in one
// message. Entries read "provider/model: reason", are joined by "; " and keep the order in which
// the models were asked.
TEST_F(MediaWritingTest, BrandDirectionListsEveryFailure) {
  configure_two();
  first_.push(FakeModelServer::chat_text("prose"));
  // The body "bad key" comes back in the message after the status, so the user sees what the
  // provider said.
  second_.push(FakeModelReply{.status = 401, .content_type = "application/json", .pieces = {"bad key"}});
  auto result = suggest_brand_direction(brand());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            "Could not suggest a brand direction: first/f-1: The model reply has no JSON object; "
            "second/s-1: Chat Completions 润色失败: HTTP 401 - bad key");
}

// Pins the order of the checks. Neither call has a configuration, yet the first one complains
// about the website import, so the input is judged before any model is looked for.
TEST_F(MediaWritingTest, BrandDirectionRefusesBeforeReadingConfiguration) {
  // Only the address and the language are set; title, page text, colors and fonts stay empty,
  // which counts as a website that has not been imported.
  SuggestBrandDirectionInput input;
  input.website = "https://acme.example";
  input.language = "en";
  EXPECT_EQ(suggest_brand_direction(input).error().text(),
            "Import the website before asking for a brand direction");
  // No configuration at all: no text model.
  EXPECT_EQ(suggest_brand_direction(brand()).error().text(),
            "No text model is available. Set one up under Models first.");
}

// Shared input for the profile tests. The audience is already filled and "Quiet" is already a
// selling point, so suggestions for either must be refused, while category and generation guidance
// are blank and open.
SuggestProductProfileInput product() {
  SuggestProductProfileInput input;
  input.website = "https://shop.example/kettle";
  input.title = "Kettle";
  input.price = "$49";
  input.language = "en";
  // "e1" supplies the numbers and units that suggestions may repeat, and "e2" a claim in Chinese
  // right after a year. The third has no id, so it cannot be cited and must not reach the prompt.
  input.source_excerpts = {{"e1", "page", "Specs", "Holds 1.7 l, boils in 3 minutes."},
                           {"e2", "page", "Awards", "2023年获奖 design"},
                           {"", "page", "skip", "no id"}};
  input.existing_profile.audience = "Busy cooks";
  input.existing_profile.selling_points = {"Quiet"};
  return input;
}

// Checks selected parts of the prompt, not its full text: the price line with its warning, the
// existing profile as JSON with empty fields written out, and the excerpt lines.
TEST(ProductProfilePrompt, ExcerptLinesAndProfile) {
  auto prompt = build_product_profile_prompt(product());
  ASSERT_TRUE(prompt);
  EXPECT_NE(prompt->find("Structured price (context only; never return it): $49\n"), std::string::npos);
  EXPECT_NE(prompt->find(
                R"(Existing profile: {"category":"","audience":"Busy cooks","sellingPoints":["Quiet"],)"
                R"("immutableDetails":[],"permittedVariations":[],"generationGuidance":""})"),
            std::string::npos);
  // Matching the end of the prompt also proves that the excerpt without an id left neither a line
  // nor a trailing line break.
  EXPECT_TRUE(prompt->ends_with(
      "Source excerpts:\n[e1] page / Specs: Holds 1.7 l, boils in 3 minutes.\n"
      "[e2] page / Awards: 2023年获奖 design"));
  // The text of the one excerpt is spaces only and collapses to nothing, so no line remains and
  // the builder refuses.
  SuggestProductProfileInput empty = product();
  empty.source_excerpts = {{"x", "page", "l", "   "}};
  EXPECT_EQ(build_product_profile_prompt(empty).error().text(),
            "Import a product page with source text before asking for a draft");
}

// Facts are numbers, units and claim words, and they must occur in the cited text exactly as
// written. Case, decimal separator, plural and an attached percent sign all matter.
TEST(FactGrounding, Table) {
  struct Case {
    std::string value, cited;
    bool grounded;
  };
  // "15mm" yields just the token 15, since a unit directly after a digit does not start a token;
  // the mm of "15 mm" is therefore not found. "100%" is one token and differs from 100. "Soft
  // brushed cotton" holds no fact, so unrelated text does not hurt it. "Award-winning" fails
  // against "award-winning" by its capital letter alone.
  const std::vector<Case> cases = {
      {"Weighs 15 mm", "15mm thick", false},
      {"5 MM", "5 mm", false},
      {"3,5 kg", "3.5 kg", false},
      {"100%", "100 %", false},
      {"Soft brushed cotton", "unrelated", true},
      {"获奖设计", "2023年获奖", true},
      {"Holds 1.7 l", "Holds 1.7 l, boils", true},
      {"Runs 10 mAh", "10 mah battery", false},
      {"Award-winning kettle", "an award-winning design", false},
      {"award-winning kettle", "an award-winning design", true},
      {"boils in 3 minutes", "3 minutes", true},
      {"Lasts 4 hours", "4 hour", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " | " + c.cited);
    EXPECT_EQ(facts_grounded_in_excerpts(c.value, {c.cited}), c.grounded);
  }
  // With a fact in the value and nothing cited, there is nothing to back it.
  EXPECT_FALSE(facts_grounded_in_excerpts("7 kg", {}));
  // A unit counts at the start of a word, so the second mAh is lost behind its 5. The slash ends a
  // word, which lets km through, while h is not in the unit list. Digits of other scripts count as
  // numbers.
  EXPECT_EQ(product_fact_tokens("mAh 5mAh km/h ٣ kg"),
            (std::vector<std::string_view>{"mAh", "5", "km", "٣", "kg"}));
}

// Ten items go in and three come out; a bad item is dropped by itself and does not spoil the
// reply.
TEST(ProductProfileReply, DropsWhatIsNotAcceptable) {
  // Reasons for the seven drops, in order: category already taken by an earlier item, audience
  // already filled, "Quiet" already listed once trimmed, 2 not found in e1, unknown excerpt e9,
  // price not a profile field, and no citation. The repeated "e1" of the accepted selling point is
  // reduced to one.
  const auto input = product();
  const std::string reply = R"(Here: {"items":[
    {"field":"category","value":"Kettles","excerptIds":["e1"]},
    {"field":"category","value":"Second category","excerptIds":["e1"]},
    {"field":"audience","value":"Tea lovers","excerptIds":["e1"]},
    {"field":"sellingPoints","value":" Quiet ","excerptIds":["e1"]},
    {"field":"sellingPoints","value":"Holds 1.7 l","excerptIds":["e1","e1"]},
    {"field":"sellingPoints","value":"Holds 2 l","excerptIds":["e1"]},
    {"field":"sellingPoints","value":"Award design","excerptIds":["e9"]},
    {"field":"price","value":"$49","excerptIds":["e1"]},
    {"field":"immutableDetails","value":"获奖 design","excerptIds":["e2"]},
    {"field":"permittedVariations","value":"Colours","excerptIds":[]}
  ]})";
  auto got = parse_product_profile_reply(reply, input.source_excerpts, input.existing_profile);
  ASSERT_TRUE(got) << got.error();
  std::vector<ProductProfileSuggestionItem> expected = {
      {"category", "Kettles", {"e1"}},
      {"sellingPoints", "Holds 1.7 l", {"e1"}},
      {"immutableDetails", "获奖 design", {"e2"}}};
  EXPECT_EQ(got->items, expected);
  EXPECT_EQ(got->dropped_count, 7u);
  // An empty list and a list in which nothing survives give different messages, so the user can
  // tell silence from refused suggestions.
  EXPECT_EQ(parse_product_profile_reply(R"({"items":[]})", {}, {}).error(),
            "The model returned no Product profile candidates");
  // No excerpts are passed in, so the id "n" is unknown and the only item is dropped.
  EXPECT_EQ(parse_product_profile_reply(R"({"items":[{"field":"category","value":"x","excerptIds":["n"]}]})",
                                        {}, {})
                .error(),
            "The model returned no valid cited Product profile candidates");
  // An object in place of the list is an error of shape, reported with the reader's own message
  // after the fixed prefix.
  EXPECT_TRUE(parse_product_profile_reply(R"({"items":{}})", {}, {})
                  .error()
                  .starts_with("The model reply is not valid suggestion JSON: "));
}

// Unlike an unacceptable value, a wrong shape refuses the whole reply: extra keys at either level,
// missing keys, null or a number where another type is due.
TEST(ProductProfileReply, RefusesRepliesOutsideTheAskedShape) {
  const auto input = product();
  const std::string prefix = "The model reply is not valid suggestion JSON: ";
  struct Case {
    const char* reply;
    const char* message;  // reader's message without its position
  };
  // The last row gives an item as a plain list. That form is allowed, but it needs all three
  // elements, so two are refused by length.
  const Case cases[] = {
      {R"({"items":[],"summary":"fine"})", "unknown field `summary`, expected `items`"},
      {R"({"items":[{"field":"category","value":"Kettles","excerptIds":["e1"],"confidence":0.9}]})",
       "unknown field `confidence`, expected one of `field`, `value`, `excerptIds`"},
      {R"({"items":[{"field":"category","value":"Kettles"}]})", "missing field `excerptIds`"},
      {R"({"items":[{"field":"category","value":3,"excerptIds":["e1"]}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"items":[{"field":"category","value":"Kettles","excerptIds":null}]})",
       "invalid type: null, expected a sequence"},
      {R"({"items":null})", "invalid type: null, expected a sequence"},
      {R"({})", "missing field `items`"},
      {R"({"items":[["category","Kettles"]]})",
       "invalid length 2, expected struct RawSuggestionItem with 3 elements"},
  };
  for (const auto& c : cases) {
    auto got = parse_product_profile_reply(c.reply, input.source_excerpts, input.existing_profile);
    ASSERT_FALSE(got) << c.reply;
    // The position is left out of the table and checked separately below, so the rows need not
    // count columns.
    EXPECT_TRUE(got.error().starts_with(prefix + c.message)) << c.reply << " -> " << got.error();
    EXPECT_NE(got.error().find(" at line 1 column "), std::string::npos) << got.error();
  }
}

// An item may also be a list in the order field, value, excerptIds. Text before and after the
// object does no harm here either.
TEST(ProductProfileReply, ReadsAnItemGivenByPosition) {
  const auto input = product();
  auto got = parse_product_profile_reply(R"(Sure. {"items":[["category","Kettles",["e1"]]]} Done.)",
                                         input.source_excerpts, input.existing_profile);
  ASSERT_TRUE(got) << got.error();
  std::vector<ProductProfileSuggestionItem> expected = {{"category", "Kettles", {"e1"}}};
  EXPECT_EQ(got->items, expected);
}

// The doubled braces are literal ones for fmt. Field and value go in unescaped, so they must not
// contain quotes or backslashes, and ids is raw JSON, which lets a case pass any list.
std::string suggestion(std::string_view field, std::string_view value,
                       std::string_view ids = R"(["e1"])") {
  return fmt::format(R"({{"field":"{}","value":"{}","excerptIds":{}}})", field, value, ids);
}

// Joins ready-made items with commas; no items give a valid reply with an empty list.
std::string items_reply(const std::vector<std::string>& items) {
  std::string out = R"({"items":[)";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]}";
}

// Counts pieces, not bytes: repeat("字", 5000) is 5000 characters but 15000 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Covers the limits that apply to the reply as a whole: its length, the span taken as JSON, and
// the number of items examined.
TEST(ProductProfileReply, SizeSpanAndExaminedItemLimits) {
  const auto input = product();
  // Pure ASCII, so its size in bytes is also its count of characters, which the subtraction below
  // relies on.
  const std::string valid = items_reply({suggestion("category", "Kettles")});
  // Characters are counted, not bytes: the padding is three bytes a character.
  const std::string at_limit = valid + repeat("字", 40000 - valid.size());
  // Exactly 40000 characters are accepted, and one more space is refused. The padding lies outside
  // the JSON object yet still counts.
  EXPECT_TRUE(parse_product_profile_reply(at_limit, input.source_excerpts, input.existing_profile));
  EXPECT_EQ(parse_product_profile_reply(at_limit + " ", input.source_excerpts,
                                        input.existing_profile)
                .error(),
            "The model reply is too large");
  EXPECT_EQ(parse_product_profile_reply("closing } before opening {", input.source_excerpts,
                                        input.existing_profile)
                .error(),
            "The model reply has no JSON object");
  // An item without its citations fails as a shape error, although the rest of it would do.
  EXPECT_TRUE(parse_product_profile_reply(R"({"items":[{"field":"category","value":"K"}]})",
                                          input.source_excerpts, input.existing_profile)
                  .error()
                  .starts_with("The model reply is not valid suggestion JSON: "));

  // Only the first 48 items are looked at.
  std::vector<std::string> items(47, suggestion("price", "$49"));
  // The 47 price items take places 0 to 46, so this one sits at place 47, the last that is
  // examined. The next two fall outside, although they break no other rule.
  items.push_back(suggestion("category", "Kettles"));
  items.push_back(suggestion("generationGuidance", "Soft light"));
  items.push_back(suggestion("immutableDetails", "Steel body"));
  auto got = parse_product_profile_reply(items_reply(items), input.source_excerpts,
                                         input.existing_profile);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->items, (std::vector<ProductProfileSuggestionItem>{{"category", "Kettles", {"e1"}}}));
  // Of 50 items one is accepted. The 47 refused and the 2 not examined are counted alike.
  EXPECT_EQ(got->dropped_count, 49u);
  // Takes out "Kettles" and puts another price item in front, which moves the guidance from place
  // 47 to 48. The examined part now holds price items only, so the reply is refused although
  // acceptable items follow.
  items.erase(items.begin() + 47);
  items.insert(items.begin(), suggestion("price", "$49"));
  EXPECT_EQ(parse_product_profile_reply(items_reply(items), input.source_excerpts,
                                        input.existing_profile)
                .error(),
            "The model returned no valid cited Product profile candidates");
}

// Covers how much room a list has left, when two values count as the same, and which citations are
// valid.
TEST(ProductProfileReply, ListAllowancesCitationsAndLaterExcerpts) {
  SuggestProductProfileInput input = product();
  // Adds x0 to x11 to the three excerpts of product(), which makes 15.
  for (int i = 0; i < 12; ++i) {
    input.source_excerpts.push_back({"x" + std::to_string(i), "page", "l", "Plain words"});
  }
  // The 15th excerpt is never shown to the model, yet it may be cited.
  ASSERT_GT(input.source_excerpts.size(), 12u);
  // This is "x11". Citations are checked against the full list of excerpts, not against the twelve
  // that the prompt can show.
  const std::string late = input.source_excerpts.back().id;
  struct Case {
    std::size_t existing_points;
    std::vector<std::string> items;
    std::vector<ProductProfileSuggestionItem> accepted;
  };
  // A list holds 12 entries, so 10 existing points leave room for 2 and "Three" is dropped; 12
  // leave none. In the last case "Point A" exists as a selling point but is new as a permitted
  // variation, nine ids exceed the 8 allowed even though they repeat, one unknown id spoils an
  // item, and 2.5 kg is not in e1.
  const std::vector<Case> cases = {
      {10,
       {suggestion("sellingPoints", "One"), suggestion("sellingPoints", "Two"),
        suggestion("sellingPoints", "Three")},
       {{"sellingPoints", "One", {"e1"}}, {"sellingPoints", "Two", {"e1"}}}},
      {12, {suggestion("sellingPoints", "One"), suggestion("audience", "Cooks")}, {}},
      {1,
       {suggestion("sellingPoints", "Point A"), suggestion("permittedVariations", "Point A"),
        suggestion("immutableDetails", "Lid", R"(["e1","e1"])"),
        suggestion("immutableDetails", "Nine ids", R"(["e1","e1","e1","e1","e1","e1","e1","e1","e1"])"),
        suggestion("immutableDetails", "Half known", R"(["e1","nowhere"])"),
        suggestion("immutableDetails", "Late one", "[\"" + late + "\"]"),
        suggestion("immutableDetails", "Weighs 2.5 kg", R"(["e1"])")},
       {{"permittedVariations", "Point A", {"e1"}},
        {"immutableDetails", "Lid", {"e1"}},
        {"immutableDetails", "Late one", {late}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.existing_points);
    input.existing_profile.selling_points.clear();
    for (std::size_t i = 0; i < c.existing_points; ++i) {
      // Writes " Point A ", " Point B " and so on. The outer spaces make sure that existing
      // entries are trimmed before they are compared with a suggestion.
      input.existing_profile.selling_points.push_back(" Point " + std::string(1, char('A' + i)) +
                                                      " ");
    }
    auto got = parse_product_profile_reply(items_reply(c.items), input.source_excerpts,
                                           input.existing_profile);
    // An empty list in the table stands for the error, since a reply without accepted items is not
    // a success.
    if (c.accepted.empty()) {
      EXPECT_EQ(got.error(), "The model returned no valid cited Product profile candidates");
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->items, c.accepted);
    // Whatever was suggested and not accepted must be counted: in the last case 7 items less 3
    // make 4.
    EXPECT_EQ(got->dropped_count, c.items.size() - c.accepted.size());
  }
}

// First the window of twelve excerpts, then the limits on single fields and on the whole prompt.
TEST(ProductProfilePrompt, ShowsTwelveExcerptsAndCutsAt20000Characters) {
  SuggestProductProfileInput input = product();
  input.source_excerpts.clear();
  // Blank excerpts still use up places. Twelve of them fill the window, so "late" in place 13 is
  // not reached and the builder refuses although one excerpt has text.
  for (int i = 0; i < 12; ++i) {
    input.source_excerpts.push_back({"blank-" + std::to_string(i), "page", "l", " \n\t "});
  }
  input.source_excerpts.push_back({"late", "page", "l", "Has text"});
  EXPECT_EQ(build_product_profile_prompt(input).error().text(),
            "Import a product page with source text before asking for a draft");

  const std::string wide = repeat("字", 5000);
  // Each of these is longer than its own limit, and the lists below have six entries where four
  // are shown, so every cut is exercised together.
  input.title = input.website = input.description = input.price = input.category = wide;
  input.existing_profile = {wide, wide, std::vector<std::string>(6, wide),
                            std::vector<std::string>(6, wide), std::vector<std::string>(6, wide),
                            wide};
  input.source_excerpts.clear();
  for (int i = 0; i < 13; ++i) {
    // The line breaks and double spaces test that id, kind and text are collapsed as well;
    // otherwise an excerpt could spread over several lines.
    input.source_excerpts.push_back(
        {"id-" + std::to_string(i) + "  " + wide, " kind\n" + wide, wide, "line\n\n" + wide});
  }
  auto prompt = build_product_profile_prompt(input);
  ASSERT_TRUE(prompt) << prompt.error().text();
  // Exactly the limit, in characters: with three-byte characters throughout, a cut by bytes would
  // leave far fewer.
  EXPECT_EQ(char_count(*prompt), 20000u);
  EXPECT_NE(prompt->find("[id-0 字"), std::string::npos);
  EXPECT_EQ(prompt->find("[id-12 "), std::string::npos);
  EXPECT_EQ(prompt->find('\t'), std::string::npos);
  // The title is cut to 200 characters and the next label follows directly, so a long field does
  // not push out its neighbours.
  EXPECT_NE(prompt->find("Product: " + repeat("字", 200) + "\nWebsite: "), std::string::npos);
  // The cut falls inside the excerpt lines.
  EXPECT_TRUE(prompt->ends_with("字"));
}

// Runs of white space shrink to one space before the limit applies, so padding does not use up the
// allowance.
TEST(ProductProfileText, CollapsesWhiteSpaceBeforeCutting) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The ideographic space and the no-break space count as white space and together become one
  // plain space. In the third row the inner space is one of the four characters kept, which leaves
  // a single character after it.
  const Case cases[] = {
      {"  a \n\t b  ", 10, "a b"},
      {"a\u3000\u00a0b", 10, "a b"},
      {"字字 字字", 4, "字字 字"},
      {"abc", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collapse_whitespace_and_truncate(c.text, c.max), c.expected) << c.text;
  }
}

// The second model answers with one good and one ungrounded item. A dropped item does not make the
// reply a failure; it shows up in droppedCount.
TEST_F(MediaWritingTest, ProductProfileFallsThroughToTheSecondModel) {
  configure_two();
  first_.push(FakeModelServer::chat_text("A fine kettle."));
  second_.push(FakeModelServer::chat_text(
      R"({"items":[{"field":"category","value":"Kettles","excerptIds":["e1"]},)"
      R"({"field":"sellingPoints","value":"Holds 2 l","excerptIds":["e1"]}]})"));
  auto result = suggest_product_profile(product());
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(to_json_text(*result),
            R"({"items":[{"field":"category","value":"Kettles","excerptIds":["e1"]}],)"
            R"("droppedCount":1,"providerId":"second","model":"s-1"})");
  // The second model receives the same prompt as the builder returns, with nothing carried over
  // from the first model's failure.
  EXPECT_EQ(prompt_of(second_.requests()[0]), *build_product_profile_prompt(product()));
  // Must match the token limit that suggest_product_profile passes on.
  EXPECT_NE(second_.requests()[0].body.find("\"max_tokens\":1800"), std::string::npos);
}

// A well-formed reply whose only item names an unknown field still counts as a failure, so it is
// listed next to the model that sent prose.
TEST_F(MediaWritingTest, ProductProfileListsEveryFailure) {
  configure_two();
  first_.push(FakeModelServer::chat_text("prose only"));
  second_.push(FakeModelServer::chat_text(R"({"items":[{"field":"x","value":"y","excerptIds":["e1"]}]})"));
  EXPECT_EQ(suggest_product_profile(product()).error().text(),
            "Could not suggest a Product profile: first/f-1: The model reply has no JSON object; "
            "second/s-1: The model returned no valid cited Product profile candidates");
}

// The two inputs differ on purpose here: the same extra key is refused for a product profile and
// ignored for a brand direction.
TEST(ProductProfileInput, UnknownKeysAreRefused) {
  auto input = from_json_text<SuggestProductProfileInput>(
      R"({"website":"w","title":"t","language":"en","extra":1})");
  ASSERT_FALSE(input);
  EXPECT_NE(input.error().text().find("unknown field `extra`"), std::string::npos)
      << input.error().text();
  auto brand_input = from_json_text<SuggestBrandDirectionInput>(
      R"({"website":"w","title":"t","language":"en","extra":1})");
  EXPECT_TRUE(brand_input);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime::media_provider
