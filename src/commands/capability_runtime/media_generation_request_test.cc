/*
 * Checks the road of a media request from JSON text to a typed record, and from there to the flat
 * provider input with its context. The small helpers build on each other: one wraps extra keys
 * around a valid base, one reads, and two reduce an outcome to a single string so that tables can
 * hold accepted and refused inputs side by side. Reading judges shape and number range, while the
 * later validation judges meaning, and the tests keep these two stages apart. The last block
 * covers how picture paths are picked out of the references. The tests share no mutable state and
 * can run in any order.
 */
#include "commands/capability_runtime/media_generation_request.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

// bj::parse throws on malformed text, so inputs here must be well-formed JSON. What comes back as
// an error in the Result is a mismatch between valid JSON and the record.
Result<GenerateMediaArtifactRequestV2> read(std::string_view text) {
  return from_json_value<GenerateMediaArtifactRequestV2>(bj::parse(text));
}

// A successful read gives the marker "<read>", so a row that expects success and a row that
// expects a message go through the same string comparison.
std::string read_error(std::string_view text) {
  auto r = read(text);
  return r ? std::string("<read>") : r.error().text();
}

// The three keys without which reading fails, held without braces so that with() can append
// further members to them.
constexpr std::string_view kBase =
    R"("capabilityId":"image.generate","profileId":"text-to-image","prompt":"a lighthouse")";

// The extra text must be bare members without braces or a leading comma, for example
// `"output":{}`. Empty text adds no comma, because a trailing one would make the JSON invalid.
std::string with(std::string_view extra) {
  std::string s = "{";
  s += kBase;
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The messages are compared as whole strings, so a changed word, quote or field list in the reader
// fails here. The rows also fix which error wins when an input has several.
TEST(MediaGenerationRequestRead, RefusesWithTheExactReadingMessages) {
  struct Case {
    std::string input;
    std::string message;
  };
  // Top-level keys the record doesn't know are ignored. That is why `aspectRatio` with 7 reads:
  // the field belongs inside `output`. It is also why `capability_id` ends as a missing
  // `capabilityId`. boardContextRef, previsSourceRef and workflowContext are strict instead and
  // name the unknown key together with the ones they accept.
  const std::vector<Case> cases = {
      {R"({"capabilityId":"image.generate","prompt":"x"})", "missing field `profileId`"},
      {R"({"profileId":"p"})", "missing field `capabilityId`"},
      {R"({"capabilityId":"c","profileId":"p"})", "missing field `prompt`"},
      {R"({"capability_id":"c","profileId":"p","prompt":"x"})", "missing field `capabilityId`"},
      {with(R"("aspectRatio":7)"), "<read>"},
      {R"({"capabilityId":"c","profileId":"p","prompt":null})",
       "invalid type: null, expected a string"},
      {with(R"("output":{"count":-1})"), "invalid value: integer `-1`, expected u32"},
      {with(R"("output":{"count":1.0})"), "invalid type: floating point `1.0`, expected u32"},
      {with(R"("output":{"count":"1"})"), "invalid type: string \"1\", expected u32"},
      {with(R"("output":{"durationSeconds":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("customizations":{"seed":-1})"), "invalid value: integer `-1`, expected u64"},
      {with(R"("output":{"watermark":"true"})"),
       "invalid type: string \"true\", expected a boolean"},
      {with(R"("references":{})"), "invalid type: map, expected a sequence"},
      {with(R"("references":[{"kind":"image"}])"), "missing field `role`"},
      {with(R"("customizations":{"brandPalette":{"id":"b"}})"), "missing field `colors`"},
      {with(R"("customizations":{"brandPalette":{"id":"b","colors":[3]}})"),
       "invalid type: integer `3`, expected a string"},
      {with(R"("boardContextRef":{"schemaVersion":1,"boardId":"b","generationNodeId":"n",)"
            R"("submissionId":"s","sha256":"h","boardRevision":2})"),
       "unknown field `boardRevision`, expected one of `schemaVersion`, `boardId`, "
       "`generationNodeId`, `submissionId`, `sha256`"},
      {with(R"("previsSourceRef":{"boardId":"b","boardRevision":1,"generationNodeId":"n",)"
            R"("submissionId":"s"})"),
       "unknown field `submissionId`, expected one of `boardId`, `boardRevision`, "
       "`generationNodeId`"},
      {with(R"("output":"wide")"),
       "invalid type: string \"wide\", expected struct MediaGenerationOutputOptions"},
      {"[]", "invalid length 0, expected struct GenerateMediaArtifactRequestV2 with 22 elements"},
      // A failure met while visiting keys comes before an absent field.
      {R"({"capabilityId":"c","profileId":"p","output":{"count":-1}})",
       "invalid value: integer `-1`, expected u32"},
      // Of two faulty keys the one sorting first is reported.
      {R"({"capabilityId":"c","profileId":"p","prompt":1,"cwd":2})",
       "invalid type: integer `2`, expected a string"},
      {with(R"("workflowContext":{"kind":"character_anchor","draftKey":"d",)"
            R"("templateVersion":"1","stage":"s","note":1})"),
       "unknown field `note`, expected one of `kind`, `draftKey`, `templateVersion`, `stage`, "
       "`dependsOnJobId`, `characterAnchorBrief`"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_error(c.input), c.message) << c.input;
  }
}

// Values with the right shape are read even when they can't be submitted: count 2 and the string
// in providerOverrides are refused by the validation, and the empty prompt by the submission.
TEST(MediaGenerationRequestRead, ReadsWhatOnlyLaterChecksRefuse) {
  auto r = read(R"({"capabilityId":"c","profileId":"p","output":{"count":2},"prompt":"",)"
                R"("customizations":{"seed":18446744073709551615,"providerOverrides":"x"},)"
                R"("previsSourceRef":{"boardId":"b","boardRevision":-3,"generationNodeId":"n"},)"
                R"("selection":{"providerId":"p","extra":1},"references":[]})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->prompt, "");
  EXPECT_EQ(r->output->count, 2u);
  // This is 2^64-1, the largest u64. It would not survive a detour through a signed integer or a
  // double.
  EXPECT_EQ(r->customizations->seed, 18446744073709551615ull);
  EXPECT_EQ(*r->customizations->provider_overrides, bj::value("x"));
  EXPECT_EQ(r->previs_source_ref->board_revision, -3);
  // An empty array stays a present, empty list. An explicit null, tested below, reads as no list.
  ASSERT_TRUE(r->references);
  EXPECT_TRUE(r->references->empty());
  // For optional fields null means the same as leaving the key out, also one level down inside
  // `output` and `customizations`.
  auto nulls = read(with(R"("references":null,"output":{"watermark":null},)"
                         R"("customizations":{"providerOverrides":null})"));
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->references);
  EXPECT_FALSE(nulls->output->watermark);
  // providerOverrides holds a free JSON value, which could itself be null, yet null still reads as
  // absent and not as a present null value.
  EXPECT_FALSE(nulls->customizations->provider_overrides);
  // A record may also be given as an array in field order, here with capability, profile and
  // prompt at positions 2, 3 and 6. The six elements and 17 more nulls make 23, one more than the
  // 22 fields.
  std::string long_array = "[null,\"c\",\"p\",null,null,\"x\"";
  for (int i = 0; i < 17; ++i) long_array += ",null";
  EXPECT_EQ(read_error(long_array + "]"),
            "invalid length 23, expected fewer elements in array");
}

// Read, write, read again: the second writing is the same text.
template <class T>
void expect_round_trip(std::string_view text, std::string_view written) {
  // The record type is named by the caller, since it can't be deduced from the two text arguments.
  auto first = from_json_text<T>(text);
  // A failed ASSERT leaves this helper but not the test that called it, so later rows still run.
  ASSERT_TRUE(first) << text << ": " << first.error().text();
  const std::string once = to_json_text(*first);
  EXPECT_EQ(once, written) << text;
  auto second = from_json_text<T>(once);
  ASSERT_TRUE(second) << once << ": " << second.error().text();
  // Comparing texts instead of records means T needs no equality operator.
  EXPECT_EQ(to_json_text(*second), once) << text;
}

// Fixes the written form: keys in the record's own order, absent optional fields as null, and
// unknown keys such as `unknown` dropped. A count of 0 and a watermark of false are written as
// given and not taken for absent.
TEST(MediaGenerationRequestRead, WrittenRecordsReadBackToTheSameText) {
  struct Case {
    std::string text, written;
  };
  const std::vector<Case> requests = {
      {with(""),
       R"({"boardContextRef":null,"capabilityId":"image.generate","profileId":"text-to-image",)"
       R"("offerId":null,"mediaSourceKind":null,"prompt":"a lighthouse","negativePrompt":null,)"
       R"("runId":null,"roleId":null,"projectId":null,"cwd":null,"selection":null,"output":null,)"
       R"("references":null,"materialSelection":null,"characterUsage":null,)"
       R"("characterPreview":null,"previsSourceRef":null,"customizations":null,)"
       R"("workflowContext":null,"outputDirectory":null,"outputFileName":null})"},
      {with(R"("unknown":[1],"selection":{"modelId":"m"},"output":{"count":0,"watermark":false},)"
            R"("references":[{"kind":"image","role":"first_frame","url":"https://x"}],)"
            R"("customizations":{"seed":7,"providerOverrides":{"z":1,"a":[]}},)"
            R"("previsSourceRef":{"boardId":"b","boardRevision":-1,"generationNodeId":"n"})"),
       R"({"boardContextRef":null,"capabilityId":"image.generate","profileId":"text-to-image",)"
       R"("offerId":null,"mediaSourceKind":null,"prompt":"a lighthouse","negativePrompt":null,)"
       R"("runId":null,"roleId":null,"projectId":null,"cwd":null,"selection":{"providerId":null,)"
       R"("bindingId":null,"executionTargetId":null,"routeId":null,"modelId":"m"},"output":{)"
       R"("aspectRatio":null,"resolution":null,"size":null,"durationSeconds":null,"count":0,)"
       R"("quality":null,"watermark":false,"returnLastFrame":null,"audioOutput":null},)"
       R"("references":[{"refId":null,"kind":"image","role":"first_frame","path":null,)"
       R"("url":"https://x","assetId":null,"sourceJobId":null,"sourceArtifactId":null}],)"
       R"("materialSelection":null,"characterUsage":null,"characterPreview":null,)"
       R"("previsSourceRef":{"boardId":"b","boardRevision":-1,"generationNodeId":"n"},)"
       R"("customizations":{"stylePreset":null,"brandPalette":null,"seed":7,"mode":null,)"
       // A free value is written with its keys sorted.
       R"("providerOverrides":{"a":[],"z":1}},"workflowContext":null,"outputDirectory":null,)"
       R"("outputFileName":null})"},
  };
  for (const Case& c : requests) expect_round_trip<GenerateMediaArtifactRequestV2>(c.text, c.written);
  // The input leaves out dependsOnJobId and the output has it as null, while the empty
  // stableTraits list and the empty additionalDirection stay as they are.
  expect_round_trip<MediaWorkflowContext>(
      R"({"kind":"character_anchor","draftKey":"d","templateVersion":"1","stage":"s",)"
      R"("characterAnchorBrief":{"characterName":"Ada","identityType":"person",)"
      R"("identityDescription":"a","stableTraits":[],"currentLook":["coat"],)"
      R"("additionalDirection":""}})",
      R"({"kind":"character_anchor","draftKey":"d","templateVersion":"1","stage":"s",)"
      R"("dependsOnJobId":null,"characterAnchorBrief":{"characterName":"Ada",)"
      R"("identityType":"person","identityDescription":"a","stableTraits":[],)"
      R"("currentLook":["coat"],"additionalDirection":""}})");
}

// Runs both stages. The text must pass reading, so that the returned message is the validation's
// and not the reader's.
std::string admit_error(std::string_view text) {
  auto r = read(text);
  EXPECT_TRUE(r) << r.error().text();
  auto admitted = validate_media_generation_request(std::move(*r));
  return admitted ? std::string("<admitted>") : admitted.error().text();
}

// Both arguments are pasted in raw: the draft key must need no JSON escaping, and the brief must
// itself be JSON. The default null reads as no brief. The result is a member for with(), not a
// whole object.
std::string context_json(std::string_view draft_key, std::string_view brief = "null") {
  return R"("workflowContext":{"kind":"character_anchor","draftKey":")" + std::string(draft_key) +
         R"(","templateVersion":"1","stage":"s","characterAnchorBrief":)" + std::string(brief) +
         "}";
}

// The first row breaks two rules, a blank profileId and a count of 2, and expects the profile
// message. This fixes that the profile is checked before the count.
TEST(MediaGenerationRequestChecks, RefusesInOrderWithTheirTexts) {
  const std::string count_text =
      "单个媒体任务只支持 1 个产物；多个候选请分别创建任务，避免数量被忽略或隐式增加费用";
  // Accepted are absent overrides and an empty object. An empty array and false are refused too,
  // although they carry no option.
  const std::string overrides_text =
      "当前媒体适配器尚未映射 providerOverrides；请使用已支持的生成选项";
  const std::string workflow_text = "Character workflow metadata is invalid or too large";
  const std::string brief_text = "Character anchor brief metadata exceeds its bounded contract";
  std::string looks = "[";
  // Builds 21 one-letter entries, with a comma before each but the first. The rest of the brief is
  // tiny, so the length of this list is what breaks the bound.
  for (int i = 0; i < 21; ++i) looks += std::string(i ? "," : "") + "\"l\"";
  looks += "]";
  const std::string big_brief = R"({"characterName":"n","identityType":"t",)"
                                R"("identityDescription":"d","stableTraits":[],"currentLook":)" +
                                looks + R"(,"additionalDirection":""})";
  // Each of these characters takes three bytes in UTF-8, so 200 of them are 600 bytes. As 200 pass
  // and 201 fail below, the draft key is limited by characters and not by bytes.
  std::string kana200;
  for (int i = 0; i < 200; ++i) kana200 += "あ";
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"capabilityId":"c","profileId":"   ","prompt":"x","output":{"count":2}})",
       "媒体生成 profileId 不能为空"},
      {with(R"("output":{"count":0})"), count_text},
      {with(R"("output":{"count":2})"), count_text},
      {with(R"("output":{"count":1})"), "<admitted>"},
      {with(R"("output":{})"), "<admitted>"},
      {with(R"("customizations":{"providerOverrides":{}})"), "<admitted>"},
      {with(R"("customizations":{"providerOverrides":[]})"), overrides_text},
      {with(R"("customizations":{"providerOverrides":{"a":1}})"), overrides_text},
      {with(R"("customizations":{"providerOverrides":false})"), overrides_text},
      {with(context_json(kana200)), "<admitted>"},
      {with(context_json(kana200 + "あ")), workflow_text},
      {with(context_json("   ")), workflow_text},
      {with(R"("workflowContext":{"kind":"other","draftKey":"d","templateVersion":"1","stage":"s"})"),
       workflow_text},
      {with(context_json("d", big_brief)), brief_text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admit_error(c.input), c.message) << c.input;
  }
}

TEST(MediaGenerationRequestChecks, BoundsTheWrittenWorkflowContextInBytes) {
  // Traits have no length cap of their own, so one trait sizes the whole written context.
  auto sized = [](std::size_t total) {
    MediaWorkflowContext c{.kind = "character_anchor", .draft_key = "d", .template_version = "1",
                           .stage = "s"};
    // One empty trait is put in before measuring, so that the brief, the brackets and the trait's
    // quotes already count towards the bare size.
    c.character_anchor_brief = MediaCharacterAnchorBrief{.stable_traits = {""}};
    const std::size_t bare = to_json_text(c).size();
    // Each 't' needs no escaping and adds exactly one byte, so the padding is the difference in
    // size. The total must not be below the bare size, or the unsigned subtraction would wrap to a
    // huge length.
    c.character_anchor_brief->stable_traits[0] = std::string(total - bare, 't');
    EXPECT_EQ(to_json_text(c).size(), total);
    GenerateMediaArtifactRequestV2 r{.capability_id = "c", .profile_id = "p", .prompt = "x"};
    r.workflow_context = std::move(c);
    auto admitted = validate_media_generation_request(std::move(r));
    return admitted ? std::string("<admitted>") : admitted.error().text();
  };
  // The limit is inclusive: 16384 bytes (16 KiB) of written context pass, one byte more fails.
  EXPECT_EQ(sized(16384), "<admitted>");
  EXPECT_EQ(sized(16385), "Character workflow metadata is invalid or too large");
  // Written without a brief, both optional keys are there as null.
  MediaWorkflowContext plain{.kind = "k", .draft_key = "d", .template_version = "v", .stage = "s"};
  EXPECT_EQ(to_json_text(plain),
            R"({"kind":"k","draftKey":"d","templateVersion":"v","stage":"s",)"
            R"("dependsOnJobId":null,"characterAnchorBrief":null})");
}

// One request with stray spaces, mixed case and a managed source shows which values are trimmed,
// which are replaced and which cross unchanged.
TEST(MediaGenerationRequestChecks, BuildsTheFlatInputAndItsContext) {
  auto r = read(R"({"capabilityId":" video.generate ","profileId":" First_Last Frame-Video ",
    "prompt":"  go  ","offerId":"  ","mediaSourceKind":"  nuvra_managed_gateway ",
    "selection":{"providerId":"p","bindingId":"b","routeId":"r","modelId":" m "},
    "output":{"resolution":" 1080p ","aspectRatio":" 16:9 ","audioOutput":true,"quality":" "},
    "references":[
      {"refId":"1","kind":"IMAGE","role":"style","path":" /a.png "},
      {"kind":"video","role":"first_frame","path":"/b.mp4"},
      {"kind":"audio","role":"voice","path":"/c.wav","assetId":"asset-1"}]})");
  ASSERT_TRUE(r) << r.error().text();
  auto admitted = validate_media_generation_request(std::move(*r));
  ASSERT_TRUE(admitted) << admitted.error().text();
  const auto& [in, ctx] = *admitted;
  // Capability and prompt keep their outer spaces at this stage. The submission trims the prompt
  // later for the job.
  EXPECT_EQ(in.capability_id, " video.generate ");
  EXPECT_EQ(in.prompt, "  go  ");
  // The managed source kind overrides the selection: provider "p" is replaced, binding and route
  // are dropped, and the trimmed model is what remains of it.
  EXPECT_EQ(in.provider_id, "velkora");
  EXPECT_FALSE(in.binding_id);
  EXPECT_FALSE(in.route_id);
  EXPECT_EQ(in.model_id, "m");
  // The request gives a resolution and no size, and the trimmed resolution lands in `size`.
  EXPECT_EQ(in.size, "1080p");
  EXPECT_EQ(in.aspect_ratio, "16:9");
  EXPECT_FALSE(in.quality);
  EXPECT_EQ(in.generate_audio, true);
  // The profile "First_Last Frame-Video" mixes underscore, space and hyphen and still gives this
  // mode, as no mode was set.
  EXPECT_EQ(in.mode, "first-last-frame");
  // "/a.png" is taken for its kind, whatever the case, and "/b.mp4" for its first_frame role
  // although its kind is video. The audio reference meets neither rule.
  EXPECT_EQ(in.reference_image_paths, (std::vector<std::string>{"/a.png", "/b.mp4"}));
  ASSERT_TRUE(in.media_assets);
  ASSERT_EQ(in.media_assets->size(), 3u);
  EXPECT_EQ((*in.media_assets)[2].asset_id, "asset-1");
  // The asset list keeps the path as given, spaces included, while the picture list above holds
  // the trimmed one.
  EXPECT_EQ((*in.media_assets)[0].path, " /a.png ");
  EXPECT_EQ(ctx.profile_id, "First_Last Frame-Video");
  EXPECT_EQ(ctx.original_prompt, "  go  ");
  EXPECT_FALSE(ctx.offer_id);
  EXPECT_EQ(ctx.media_source_kind, "nuvra_managed_gateway");
}

TEST(MediaGenerationRequestChecks, ModeComesFromTheProfileUnlessGiven) {
  struct Case {
    std::string profile;
    std::optional<std::string> mode;
  };
  // Case and the kind of separator don't matter. A profile with no known mode, such as
  // "image.edit", gives no value instead of a default.
  const std::vector<Case> cases = {{"IMAGE_Variation", "variation"},
                                   {"First Last Frame Video", "first-last-frame"},
                                   {"image.edit", std::nullopt},
                                   {"character-reference-video", "reference"},
                                   {"image-to-video", "first-frame"}};
  for (const Case& c : cases) EXPECT_EQ(media_mode_for_profile(c.profile), c.mode) << c.profile;
  // A mode given in the customizations wins over the profile. It is trimmed but not checked
  // against a list, so "Whatever" passes.
  auto given = read(with(R"("customizations":{"mode":" Whatever "})"));
  ASSERT_TRUE(given);
  EXPECT_EQ(validate_media_generation_request(std::move(*given))->first.mode, "Whatever");
  // The source kind is compared with its case: in capitals it isn't taken for the managed gateway,
  // so no provider is set.
  auto managed_caps = read(with(R"("mediaSourceKind":"NUVRA_MANAGED_GATEWAY")"));
  ASSERT_TRUE(managed_caps);
  EXPECT_FALSE(validate_media_generation_request(std::move(*managed_caps))->first.provider_id);
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime

namespace nuvra::commands::capability_runtime {
namespace {

// A reference counts as a picture when its kind is image, ignoring case and outer spaces, or when
// its role is first_frame in any case. The hyphenated "first-frame" doesn't match.
TEST(CollectReferenceImagePaths, PicturesByKindOrRole) {
  auto ref = [](std::string kind, std::string role, std::optional<std::string> path) {
    MediaGenerationReferenceInput r;
    r.kind = std::move(kind);
    r.role = std::move(role);
    r.path = std::move(path);
    return r;
  };
  const std::vector<MediaGenerationReferenceInput> refs{
      ref(" IMAGE ", "other", "/a.png"),       ref("video", "FIRST_FRAME", " /b c.png "),
      ref("video", "first-frame", "/no.png"),  ref("image", "reference_image", "  "),
      ref("image", "style_reference", {}),     ref("image", "x", "/a.png")};
  // Input order and duplicates are kept, so "/a.png" appears twice. Outer spaces go, the one
  // inside "/b c.png" stays, and blank or absent paths are skipped.
  EXPECT_EQ(collect_reference_image_paths(refs),
            (std::vector<std::string>{"/a.png", "/b c.png", "/a.png"}));
  // When nothing qualifies the result is no list at all, not an empty one, just as for empty or
  // absent references.
  EXPECT_FALSE(collect_reference_image_paths(std::vector<MediaGenerationReferenceInput>{
      ref("video", "reference_video", "/v.mp4")}));
  EXPECT_FALSE(collect_reference_image_paths(std::vector<MediaGenerationReferenceInput>{}));
  EXPECT_FALSE(collect_reference_image_paths(std::nullopt));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
