// The media catalogue's records and offer walk, the JSON match predicates, the LAN manifest
// and the connection declaration, with their texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/media_records/json_match.h"
#include "domain/media_records/media_offers.h"
#include "domain/media_records/stored_records.h"
#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::media_records {
namespace {

using testing::expect_record_cases;

// Pins the texts that these records read, write and refuse, and the results of the searches over
// them. The record tests feed pairs of input and expected error, where an empty error means
// accepted; the others build small documents and check the answer. One sample offer is shared by
// the catalogue tests, which cut it, nest it or repeat it. The error texts are compared in full,
// so rewording one in the reader breaks these tests.
const std::string kOffer =
    R"({"offerId":"o1","mediaSourceKind":"nuvra_managed_gateway","sourceId":"gw","capabilityId":"image.generate","profileId":"text_to_image","providerId":"velkora","modelId":"m","label":"L","pricing":{"pricingModel":"per_item","currency":"CNY","amount":12},"supports":{"referenceImage":true,"maxReferenceImages":4294967295,"supportedAspectRatios":[]},"routeHint":null,"extra":{"x":[1]}})";

// Checks one full trip from text to record to text, then the errors of the envelope itself.
TEST(MediaCatalogueTest, EnvelopeWrittenInKeyOrderWithItsNulls) {
  // modelDefaults stands last, unsorted and with image.generate twice, so the output shows field
  // order, key order and the rule for duplicates at once.
  const std::string envelope =
      R"({"mediaSourceKind":"k","sourceId":"s","updatedAt":"u","capabilities":[{"capabilityId":"image.generate","profiles":[{"profileId":"text_to_image","title":"T","offers":[)" +
      kOffer + R"(]}]}],"modelDefaults":{"video.generate":"v","image.generate":"a","image.generate":"b"}})";
  auto read = from_json_text<MediaCapabilityProjectionEnvelope>(envelope);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->model_defaults.at("image.generate"), "b");
  // The text differs from the input on purpose: the unknown "extra" is gone, 12 became 12.0,
  // absent optionals appear as null, and audio does not appear.
  EXPECT_EQ(
      to_json_text(*read),
      R"({"modelDefaults":{"image.generate":"b","video.generate":"v"},"mediaSourceKind":"k","sourceId":"s","gatewayProviderId":null,"updatedAt":"u","capabilities":[{"capabilityId":"image.generate","profiles":[{"profileId":"text_to_image","title":"T","offers":[{"offerId":"o1","mediaSourceKind":"nuvra_managed_gateway","sourceId":"gw","capabilityId":"image.generate","profileId":"text_to_image","providerId":"velkora","modelId":"m","label":"L","subtitle":null,"qualityTier":null,"latencyClass":null,"pricing":{"pricingModel":"per_item","currency":"CNY","amount":12.0,"priceVersion":null,"creditPolicyVersion":null,"quotaAmount":null,"unitLabel":null,"billingNotes":null},"supports":{"referenceImage":true,"referenceVideo":null,"firstFrame":null,"lastFrame":null,"styleReference":null,"characterReference":null,"audioOutput":null,"voiceSelection":null,"maxReferenceImages":4294967295,"maxDurationSeconds":null,"minDurationSeconds":null,"supportedAspectRatios":[],"supportedResolutions":null,"nativeVideoControls":null},"defaults":null,"availability":null,"routeHint":null}]}]}]})");
  // A missing modelDefaults comes back as {} and not as null, unlike the optional
  // gatewayProviderId beside it.
  EXPECT_EQ(to_json_text(from_json_text<MediaCapabilityProjectionEnvelope>(
                             R"({"mediaSourceKind":"k","sourceId":"s","updatedAt":"u","capabilities":[]})")
                             .value()),
            R"({"modelDefaults":{},"mediaSourceKind":"k","sourceId":"s","gatewayProviderId":null,"updatedAt":"u","capabilities":[]})");
  // The empty object is reported for mediaSourceKind, the second field, because the first one is
  // defaulted. The last row reads the envelope from an array, with values in field order.
  expect_record_cases<MediaCapabilityProjectionEnvelope>({
      {"{}", "missing field `mediaSourceKind`"},
      {R"({"modelDefaults":null,"mediaSourceKind":"k","sourceId":"s","updatedAt":"u","capabilities":[]})",
       "invalid type: null, expected a map"},
      {R"({"modelDefaults":{"a":1},"mediaSourceKind":"k","sourceId":"s","updatedAt":"u","capabilities":[]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"mediaSourceKind":"k","sourceId":"s","updatedAt":"u","capabilities":null})",
       "invalid type: null, expected a sequence"},
      {R"([{},"k","s",null,"u",[]])", ""},
  });
}

// Takes the offer apart record by record, so that a failure points at the record whose rule
// changed.
TEST(MediaCatalogueTest, OffersAndTheirComponents) {
  // Keeps the sample up to and including the comma before the pricing key, so a case can attach
  // its own pricing and still form a complete object. The closing quote in the search text keeps
  // it from matching pricingModel.
  const std::string head = kOffer.substr(0, kOffer.find(R"("pricing")"));
  expect_record_cases<MediaExecutionOffer>({
      {kOffer, ""},
      {"{}", "missing field `offerId`"},
      {head + R"("pricing":null,"supports":{}})", "invalid type: null, expected struct MediaOfferPricing"},
      {R"({"offerId":1})", "invalid type: integer `1`, expected a string"},
  });
  // Required fields are reported in declaration order: {} lacks both pricingModel and currency but
  // names the first. Seven values for eight fields are refused even though the missing one is
  // optional.
  expect_record_cases<MediaOfferPricing>({
      {R"({"pricingModel":"p","currency":"c","amount":-3.5,"quotaAmount":-5})", ""},
      {R"({"currency":"c"})", "missing field `pricingModel`"},
      {R"({})", "missing field `pricingModel`"},
      {R"({"pricingModel":"p"})", "missing field `currency`"},
      {R"({"pricingModel":"p","currency":"c","amount":"12"})", "invalid type: string \"12\", expected f64"},
      {R"({"pricingModel":"p","currency":"c","quotaAmount":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"pricingModel":"p","currency":"c","quotaAmount":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["p","c",null,null,null,null,null])",
       "invalid length 7, expected struct MediaOfferPricing with 8 elements"},
  });
  // Covers both sides of the unsigned limit, the refusal to convert 1 or "true" to a boolean, and
  // the array lengths 14 and 13 around the defaulted last field.
  expect_record_cases<MediaOfferSupports>({
      {"{}", ""},
      {R"({"maxReferenceImages":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"maxReferenceImages":3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"referenceImage":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"referenceImage":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"supportedAspectRatios":"16:9"})", "invalid type: string \"16:9\", expected a sequence"},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null,null]", ""},
      {"[null,null,null,null,null,null,null,null,null,null,null,null,null]",
       "invalid length 13, expected struct MediaOfferSupports with 15 elements"},
  });
  // The search text ends in a quote, so audioOutput does not match it; only a key ending in audio
  // would.
  EXPECT_EQ(to_json_text(MediaOfferSupports{}).find("audio\""), std::string::npos);
  // Shows that presence is checked and content is not: the empty status is fine, a missing or null
  // one is not.
  expect_record_cases<MediaOfferAvailability>({
      {R"({"status":""})", ""},
      {"{}", "missing field `status`"},
      {R"({"status":null})", "invalid type: null, expected a string"},
  });
  // Objects may leave out optional fields, arrays may not, hence {} passes and three nulls for
  // four fields fail.
  expect_record_cases<MediaOfferDefaults>({{"{}", ""}, {"[null,null,null]", "invalid length 3, expected struct MediaOfferDefaults with 4 elements"}});
  // The second case carries a member that the record does not know, which must be skipped whatever
  // it holds.
  expect_record_cases<MediaOfferRouteHint>({{"{}", ""}, {R"({"routeId":"global.x","other":[{}]})", ""}});
}

// Covers values at the edge of the unsigned range and the two spellings of "any language".
TEST(MediaCatalogueTest, OfferDefaultsAndAudioLanguageForms) {
  // The two refusals differ in kind: -1 is an integer out of range and so an invalid value, while
  // 1.5 is an invalid type.
  expect_record_cases<MediaOfferDefaults>({
      {R"({"durationSeconds":5,"aspectRatio":"16:9","resolution":"720p","count":4294967295})", ""},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"durationSeconds":1.5})", "invalid type: floating point `1.5`, expected u32"},
  });
  // The bare string and the object with a null member are both read as the same value.
  expect_record_cases<audio_runtime::AnyLanguage>({{R"("any")", ""}, {R"({"any":null})", ""}});
  // These inputs have their own loop, which reads them from an already parsed value instead of
  // from text.
  const struct {
    std::string text;
    std::string error;
  } any_refusals[] = {
      {R"({"any":null,"all":null})", "invalid value: map, expected map with a single key"},
      {"{}", "invalid value: map, expected map with a single key"},
      {"5", "invalid type: integer `5`, expected string or map"},
  };
  for (const auto& c : any_refusals) {
    auto read = from_json_value<audio_runtime::AnyLanguage>(json::parse(c.text).value());
    // The assertion must come before error() is used, and it ends the test at the first input that
    // is wrongly accepted.
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().text(), c.error) << c.text;
  }
  // When no alternative fits, this one text is reported whatever the cause, so the reason of the
  // single alternatives is not visible.
  const std::string untagged = "data did not match any variant of untagged enum AudioLanguages";
  // "zh" alone is refused because a bare string may only be "any"; a single language has to be
  // given as a list. An empty list is accepted.
  expect_record_cases<audio_runtime::AudioLanguages>({
      {R"("any")", ""},
      {R"({"any":null})", ""},
      {R"(["zh","en"])", ""},
      {"[]", ""},
      {R"("zh")", untagged},
      {R"({"any":null,"all":null})", untagged},
      {R"([1])", untagged},
  });
  // Reading the object form and writing it gives the short string, so the two spellings do not
  // survive a round trip.
  auto any = from_json_text<audio_runtime::AudioLanguages>(R"({"any":null})");
  ASSERT_TRUE(any);
  EXPECT_TRUE(std::holds_alternative<audio_runtime::AnyLanguage>(*any));
  EXPECT_EQ(to_json_text(*any), R"("any")");
}

// The sample offer names text_to_image as its own profile but is placed under "p", which lets the
// test see which of the two keys the lookup uses.
TEST(MediaCatalogueTest, FindsAnOfferOnlyUnderItsCapabilityAndProfile) {
  // The same offer id appears three times: once under video.generate and twice under
  // image.generate, so only the right path and the first position give the expected address.
  auto envelope = from_json_value<MediaCapabilityProjectionEnvelope>(json::parse(R"({
    "mediaSourceKind":"k","sourceId":"s","updatedAt":"u","capabilities":[
      {"capabilityId":"video.generate","profiles":[{"profileId":"p","title":"t","offers":[)" +
                                                    kOffer + R"(]}]},
      {"capabilityId":"image.generate","profiles":[{"profileId":"p","title":"t","offers":[)" +
                                                    kOffer + "," + kOffer + R"(]}]}]})")
                                                                .value())
                      .value();
  // Makes the twin distinguishable by content; it is done before the lookup, whose pointer leads
  // into this same envelope.
  envelope.capabilities[1].profiles[0].offers[1].label = "second";
  const MediaExecutionOffer* found = find_media_offer(envelope, "image.generate", "p", "o1");
  ASSERT_NE(found, nullptr);
  // Compares addresses, not contents, because the offer under video.generate is equal in value.
  EXPECT_EQ(found, &envelope.capabilities[1].profiles[0].offers[0]);
  // The offer's own profileId is asked for here, and nothing is found since no enclosing profile
  // has that id.
  EXPECT_EQ(find_media_offer(envelope, "image.generate", "text_to_image", "o1"), nullptr);
  // Ids are case-sensitive: "P" does not find "p".
  EXPECT_EQ(find_media_offer(envelope, "image.generate", "P", "o1"), nullptr);
  EXPECT_EQ(find_media_offer(envelope, "audio.generate", "p", "o1"), nullptr);
}

// Copies the elements out, because the parsed array is destroyed when the function returns.
std::vector<boost::json::value> values(const std::string& array) {
  std::vector<boost::json::value> out;
  const boost::json::value parsed = json::parse(array).value();
  for (const auto& v : parsed.as_array()) out.push_back(v);
  return out;
}

// Goes through the searches one after the other and ends with the equality they rest on.
TEST(JsonMatchTest, TheFourTests) {
  EXPECT_TRUE(capabilities_mention_text_model({"AGENT"}));
  // The match comes from the second entry and from the middle of a word list, so neither the first
  // entry nor a whole word is required.
  EXPECT_TRUE(capabilities_mention_text_model({"image", "text-to-image"}));
  EXPECT_TRUE(capabilities_mention_text_model({"Chat-Completions"}));
  // Neither entry contains one of the searched words; an empty list gives false as well.
  EXPECT_FALSE(capabilities_mention_text_model({"image", "speech"}));
  EXPECT_FALSE(capabilities_mention_text_model({}));

  // The leading 1 is no object and must be passed over without ending the search.
  EXPECT_TRUE(has_agent_assignment_entry(
      values(R"([1,{"kind":"role","targetRef":"r1","source":"agent_assignment"}])"), "role", "r1"));
  // Only the case of the source differs, which is enough to refuse, unlike in the capability test
  // above.
  EXPECT_FALSE(has_agent_assignment_entry(
      values(R"([{"kind":"role","targetRef":"r1","source":"Agent_Assignment"}])"), "role", "r1"));
  // The kind is the number 1 and is searched as the text "1"; the two must not meet.
  EXPECT_FALSE(has_agent_assignment_entry(
      values(R"([{"kind":1,"targetRef":"r1","source":"agent_assignment"}])"), "1", "r1"));
  // The entry is a string equal to the kind, not an object holding it.
  EXPECT_FALSE(has_agent_assignment_entry(values(R"(["role"])"), "role", "r1"));

  // The ids are chosen to differ in type: a number, none at all, and a string. The first and third
  // nodes share the same shot, so only the id can separate them.
  const auto nodes = values(R"([
    {"id":1,"type":"reference","data":{"kind":"image","previsSource":{"shot":1}}},
    {"type":"reference","data":{"kind":"image"}},
    {"id":"n3","type":"reference","data":{"kind":"image","previsSource":{"shot":1}}}])");
  const auto shot = json::parse(R"({"shot":1})").value();
  EXPECT_EQ(find_previs_reference_image_node(nodes, json::parse(R"({"source":1})").value(), shot),
            nodes[0]);
  // An edge source of 1.0, or of "1" in the next check, must not find the node with the integer id
  // 1.
  EXPECT_FALSE(find_previs_reference_image_node(nodes, json::parse(R"({"source":1.0})").value(), shot));
  EXPECT_FALSE(find_previs_reference_image_node(nodes, json::parse(R"({"source":"1"})").value(), shot));
  // The edge has no source and the sought previsSource is null, so the second node matches by
  // lacking both members.
  EXPECT_EQ(find_previs_reference_image_node(nodes, json::parse("{}").value(), boost::json::value()),
            nodes[1]);
  // The first node has the same shot but another id, so the search has to go on to the third.
  EXPECT_EQ(find_previs_reference_image_node(nodes, json::parse(R"({"source":"n3"})").value(),
                                             json::parse(R"({"shot":1})").value()),
            nodes[2]);

  // The first document has the right node but no artifact, so the search must continue; the second
  // counts although its artifact is null.
  EXPECT_TRUE(has_workflow_media_artifact(
      values(R"([{"nodeId":"a"},{"nodeId":"a","workflowMediaArtifact":null}])"), "a"));
  // The artifact is there, but a numeric nodeId does not equal the text "1".
  EXPECT_FALSE(has_workflow_media_artifact(values(R"([{"nodeId":1,"workflowMediaArtifact":{}}])"), "1"));

  struct Pair {
    std::string a, b;
    bool equal;
  };
  // Includes the pairs that a looser comparison would get wrong: 1 with 1.0, null with false,
  // arrays in another order, and the largest uint64, which does not fit into an int64.
  const std::vector<Pair> pairs = {
      {"1", "1", true},         {"1", "1.0", false},       {"-1", "-1", true},
      {"[1,2]", "[1,2]", true}, {"[1,2]", "[2,1]", false}, {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {"null", "false", false}, {"18446744073709551615", "18446744073709551615", true},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(json_values_equal(json::parse(p.a).value(), json::parse(p.b).value()), p.equal)
        << p.a << " " << p.b;
  }
  // JSON text has no form for NaN, so the values are built directly instead of being parsed.
  EXPECT_FALSE(json_values_equal(boost::json::value(std::nan("")), boost::json::value(std::nan(""))));
}

// Builds one manifest entry that is valid by default, so a row states only what it varies. The
// path is inserted without escaping and so must not contain quotes or backslashes.
std::string entry(const std::string& path, std::uint64_t size = 1,
                  const std::string& sha = std::string(64, 'a')) {
  return R"({"path":")" + path + R"(","sha256":")" + sha + R"(","size":)" + std::to_string(size) + "}";
}

// Checks which error text each kind of bad manifest gets, with values just inside and just outside
// the bounds.
TEST(LanManifestTest, ReadingAndTheChecksInOrder) {
  // Gives n entries with distinct paths f0, f1 and so on, so that only their number can be the
  // reason for a refusal.
  auto many = [](std::size_t n) {
    std::string files = "[";
    for (std::size_t i = 0; i < n; ++i) files += (i ? "," : "") + entry("f" + std::to_string(i));
    return R"({"files":)" + files + "]}";
  };
  struct Row {
    std::string reply;
    std::string error;  // empty: accepted
  };
  // The pairs 1024 and 1025 files, and 524288 and 524289 bytes, fix the two bounds as inclusive.
  // Docs and docs as folder names are an alias, whereas the same path twice, or "a" as both file
  // and folder, is plainly invalid. An unknown mtime is ignored, and the last row gives the
  // manifest as an array.
  const std::vector<Row> rows = {
      {many(1024), ""},
      {many(1025), "lan_manifest_limit"},
      {R"({"files":[)" + entry("a", 524288) + "]}", ""},
      {R"({"files":[)" + entry("a", 524289) + "]}", "lan_manifest_invalid"},
      {R"({"files":[)" + entry("a", 1, std::string(64, 'A')) + "]}", "lan_manifest_invalid"},
      {R"({"files":[)" + entry("Docs/a.txt") + "," + entry("docs/b.txt") + "]}",
       "lan_manifest_path_alias"},
      {R"({"files":[)" + entry("docs/a.txt") + "," + entry("docs/a.txt") + "]}",
       "lan_manifest_invalid"},
      {R"({"files":[)" + entry("a") + "," + entry("a/b") + "]}", "lan_manifest_invalid"},
      {R"({"files":[)" + entry("../a") + "]}", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":")" + std::string(64, 'a') + R"(","size":1,"mtime":3}]})", ""},
      {R"({"files":[{"path":"a","sha256":")" + std::string(64, 'a') + R"("}]})", "lan_manifest_invalid"},
      {R"({"files":[{"path":"a","sha256":")" + std::string(64, 'a') + R"(","size":-1}]})",
       "lan_manifest_invalid"},
      {"{}", "lan_manifest_invalid"},
      {"[[" + entry("a") + "]]", ""},
  };
  for (const Row& row : rows) {
    auto read = read_lan_manifest(json::parse(row.reply).value());
    if (row.error.empty()) {
      // GoogleTest evaluates the streamed part only on failure, so error() is not called on an
      // accepted manifest. The reply is cut to 80 characters because some rows hold over a
      // thousand entries.
      EXPECT_TRUE(read) << row.reply.substr(0, 80) << ": " << read.error().text();
    } else {
      // Guards the error() call below; a row wrongly accepted ends the whole test, so later rows
      // are not run.
      ASSERT_FALSE(read) << row.reply.substr(0, 80);
      EXPECT_EQ(read.error().text(), row.error) << row.reply.substr(0, 80);
    }
  }
  // 129 files of 512 KiB pass the per-file bound but not the total.
  std::string big = R"({"files":[)";
  // 129 times 524288 is 67633152 bytes, one file more than 64 MiB, while the count stays far below
  // 1024; only the total can cause the refusal.
  for (int i = 0; i < 129; ++i) big += (i ? "," : "") + entry("b" + std::to_string(i), 524288);
  EXPECT_EQ(read_lan_manifest(json::parse(big + "]}").value()).error().text(), "lan_manifest_limit");
  // The plain record reader names the missing field, while read_lan_manifest reports the same
  // input as lan_manifest_invalid in the table above.
  EXPECT_EQ(from_json_value<LanFileList>(json::parse("{}").value()).error().text(),
            "missing field `files`");
}

}  // namespace
}  // namespace nuvra::domain::media_records
