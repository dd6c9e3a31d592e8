/*
 * Builds media requests from small JSON inputs and checks which source wins for each field, and
 * when a field stays absent. The helpers make a node and run the builder with a fixed run id and
 * no role or project. The cases go from prompt and pins through numbers, references and file names
 * to customizations, and the last test covers the output aliases on their own.
 */
#include "commands/workflow/media_requests.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "utils/json_reader.h"

namespace nuvra::commands::workflow {
namespace {
namespace json = boost::json;

// Dereferences the parse result unchecked, so it is meant for literals known to be valid JSON.
json::value j(std::string_view text) { return *nuvra::json::parse(text); }

domain::workflow::WorkflowNode media_node(std::string id, std::string capability = "video.generate",
                                          std::string_view metadata = "{}") {
  domain::workflow::WorkflowNode node;
  node.id = std::move(id);
  node.name = "Node name";
  node.capability_id = std::move(capability);
  node.metadata = j(metadata);
  return node;
}

// The capability is passed apart from the node's own, and the builder reads both: the default
// profile follows the argument, the image edit mode follows the node. An image case that depends
// on both must therefore give "image.generate" twice.
auto build(const domain::workflow::WorkflowNode& node, std::string_view input,
           std::string capability = "video.generate") {
  return build_workflow_media_request(node, "run-1", capability, j(input), std::nullopt,
                                      std::nullopt);
}

TEST(MediaRequest, PromptProfileAndPins) {
  auto node = media_node("n");
  node.provider_id = "pinned";
  auto r = build(node, R"({"providerId":"asked","profileId":"reference_to_video"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->provider_id, "pinned");
  EXPECT_EQ(r->profile_id, "character_reference_video");
  EXPECT_EQ(r->prompt, "Node name");
  // With nothing asked for, both are absent rather than present and empty.
  EXPECT_FALSE(r->references);
  EXPECT_FALSE(r->customization);

  // A blank prompt at the top must not stop the search: the nested one is found and comes back
  // trimmed.
  auto nested = build(media_node("n"), R"({"input":{"prompt":" inner "},"prompt":" "})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->prompt, "inner");
  EXPECT_EQ(nested->profile_id, "text_to_video");
  auto image = build(media_node("n", "image.generate"), "{}", "image.generate");
  EXPECT_EQ(image->profile_id, "text_to_image");
}

TEST(MediaRequest, NumbersAreWholeNonNegativeIntegersOnly) {
  struct Case {
    std::string input;
    std::optional<std::uint32_t> seconds;
  };
  // The second case shows that a fraction under the first key does not end the search, since the 4
  // under the other spelling is used. The text "5" is not turned into a number.
  for (const auto& c : std::vector<Case>{{R"({"durationSeconds":5})", 5},
                                         {R"({"durationSeconds":5.5,"duration_seconds":4})", 4},
                                         {R"({"durationSeconds":-1})", std::nullopt},
                                         {R"({"durationSeconds":"5"})", std::nullopt}}) {
    auto r = build(media_node("n"), c.input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output.duration_seconds, c.seconds) << c.input;
  }
}

TEST(MediaRequest, FrameKeysExplicitListsAndTheirFailure) {
  auto frames =
      build(media_node("n"),
            R"({"firstFramePath":"file:///tmp/a.png","lastFramePath":"https://x.test/b.png"})");
  ASSERT_TRUE(frames);
  ASSERT_TRUE(frames->references);
  // The order of the references follows the builder's key table, not the order of keys in the
  // input.
  ASSERT_EQ(frames->references->size(), 2u);
  EXPECT_EQ((*frames->references)[0].path, "/tmp/a.png");
  EXPECT_EQ((*frames->references)[0].role, "first_frame");
  EXPECT_EQ((*frames->references)[0].ref_id, "firstFramePath");
  EXPECT_EQ((*frames->references)[1].url, "https://x.test/b.png");
  EXPECT_FALSE((*frames->references)[1].path);

  // The valid frame path beside the malformed list must not rescue the request: a list that is
  // present decides, even by failing.
  auto bad = build(media_node("n"), R"({"references":"a.png","firstFramePath":"/a.png"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Invalid media references: ")) << bad.error();

  // The input's list decides before the metadata's.
  auto node = media_node("n", "video.generate", R"({"references":[{"refId":"meta"}]})");
  auto listed = build(node, R"({"mediaReferences":[{"refId":"in","kind":"image"}]})");
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed->references)[0].ref_id, "in");
}

TEST(MediaRequest, NamingPatternAndImageEditMode) {
  // No sku is given, so the node id stands in for it, and the digits after the underscore become
  // the slot.
  auto shot = build(media_node("shot_03"), R"({"namingPattern":"{{sku}}-{{slot}}"})");
  EXPECT_EQ(shot->output_file_name, "shot_03-03");
  auto hero = build(media_node("hero"), R"({"namingPattern":"{{sku}}-{{slot}}"})");
  EXPECT_EQ(hero->output_file_name, "hero-item");
  auto named = build(media_node("hero"), R"({"namingPattern":"x","fileName":"given.png"})");
  EXPECT_EQ(named->output_file_name, "given.png");

  auto edit = build(media_node("n", "image.generate"), R"({"generationMode":"image_edit"})",
                    "image.generate");
  ASSERT_TRUE(edit->customization);
  // The mode comes from the "generationMode" fallback alone; no customization object was in the
  // input, yet one is made to carry it.
  EXPECT_EQ(edit->customization->mode, "image-to-image");
  EXPECT_FALSE(edit->customization->style_preset);
  // An unreadable customization is passed over.
  auto ignored = build(media_node("n"), R"({"customizations":{"seed":"x"}})");
  EXPECT_FALSE(ignored->customization);
}

TEST(MediaOutputAliases, CopyPathAndIdForGenerateCapabilitiesOnly) {
  // The comparison is on serialized text, so it also pins the order: the aliases come after the
  // existing keys, path first.
  EXPECT_EQ(json::serialize(add_media_output_aliases(
                "image.generate", j(R"({"artifactId":"a","artifactPath":"/p"})"))),
            R"({"artifactId":"a","artifactPath":"/p","imagePath":"/p","imageArtifact":"a"})");
  // Missing sources give null aliases, so a reader finds both keys in any generate output that is
  // an object.
  EXPECT_EQ(json::serialize(add_media_output_aliases("video.generate", j("{}"))),
            R"({"videoPath":null,"videoArtifact":null})");
  EXPECT_EQ(json::serialize(add_media_output_aliases("image.cutout", j("{}"))), "{}");
}

}  // namespace
}  // namespace nuvra::commands::workflow
