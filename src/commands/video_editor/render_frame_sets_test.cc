// The assembly bundle's entries, its commit over an earlier bundle and its failures, and the
// render digests read from texts and from a video project document.
#include "commands/video_editor/render_frame_sets.h"

#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/video_editor/export_content.h"
#include "testing/record_cases.h"
#include "testing/test_environment.h"

namespace nuvra::commands::video_editor {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Writes real bundles into a temporary folder, reads render digests from literal texts and
// documents, and compares the records with their exact JSON. The bundle test carries one input
// through successive calls, so each call overwrites the result of the one before and the order of
// its steps matters. The digest and record tests need no files.
class AssemblyBundleTest : public nuvra::testing::TestEnvironment {};

TEST_F(AssemblyBundleTest, EntriesInOrderAndOneMediaEntryForOneFile) {
  const fs::path media = temp_path() / "out.MP4";
  // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
  // before the bundle reads them.
  std::ofstream(media) << "video bytes";
  const fs::path xml = temp_path() / "render.mlt";
  std::ofstream(xml) << "<mlt/>";
  VideoEditorWriteAssemblyBundleInput in;
  // The spaces check that the path is trimmed, and folder "b" does not exist yet, so the writer
  // has to create it.
  in.output_path = "  " + (temp_path() / "b" / "bundle.zip").string() + " ";
  in.manifest_json = bj::object{{"a", 1}};
  in.project_json = bj::object{};
  auto minimal = write_assembly_bundle(in);
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_EQ(minimal->entries, (std::vector<std::string>{"manifest.json", "project.nuvra-video.json"}));
  EXPECT_EQ(minimal->bytes, fs::file_size(temp_path() / "b" / "bundle.zip"));

  // Present but null, which is not the same as unset: the bundle gets a delivery.json entry.
  in.delivery_json = bj::value(nullptr);
  in.output_media_path = media.string();
  // Same path as the output, so no media/preview entry is expected.
  in.preview_media_path = media.string();
  in.render_xml_path = xml.string();
  // A blank path counts as not given, so no events.jsonl is expected and no error either.
  in.event_log_path = "  ";
  auto full = write_assembly_bundle(in);
  ASSERT_TRUE(full) << full.error().text();
  // The media entry keeps the source's upper-case extension, while render.mlt is stored under the
  // fixed name render.xml.
  EXPECT_EQ(full->entries, (std::vector<std::string>{"manifest.json", "project.nuvra-video.json",
                                                     "delivery.json", "media/output.MP4",
                                                     "render/render.xml"}));
  // A source that is gone fails the bundle and leaves the earlier one whole, with no
  // temporary file beside it.
  const auto before = fs::file_size(full->path);
  in.render_xml_path = (temp_path() / "gone.mlt").string();
  auto failed = write_assembly_bundle(in);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text().rfind("open assembly source ", 0), 0u) << failed.error().text();
  // The size is enough to tell, because the earlier bundle would have been replaced by one with
  // other entries.
  EXPECT_EQ(fs::file_size(full->path), before);
  std::size_t others = 0;
  // Counts whatever is not the bundle, so a leftover .tmp or .bak file would fail the test.
  for (const auto& e : fs::directory_iterator(temp_path() / "b")) others += e.path().filename() != "bundle.zip";
  EXPECT_EQ(others, 0u);
  in.output_path = "   ";
  EXPECT_EQ(write_assembly_bundle(in).error().text(), "Assembly bundle output path is empty.");
}

TEST(RenderDigests, TextsAndDocuments) {
  const std::string hex(64, 'a');
  // Covers the outer spaces, the prefix and upper-case digits in one text; the next two fail by
  // length (63) and by a letter outside a to f.
  EXPECT_EQ(render_digest_of("  sha256:" + std::string(64, 'A') + " "), hex);
  EXPECT_FALSE(render_digest_of(std::string(63, 'a')));
  EXPECT_FALSE(render_digest_of("sha256:" + std::string(64, 'g')));
  const std::string b(64, 'b');
  // Only x qualifies. y has a valid digest under another schema, and z has the right schema but a
  // digest that is too short.
  const bj::value doc = bj::parse(
      R"({"assets":{"x":{"metadata":{"schemaVersion":"nuvra.video.code-component.frames.v1","renderDigest":"sha256:)" + b +
      R"("}},"y":{"metadata":{"schemaVersion":"other","renderDigest":")" + hex +
      R"("}},"z":{"metadata":{"schemaVersion":"nuvra.video.code-component.frames.v1","renderDigest":"short"}}}})");
  EXPECT_EQ(code_component_render_digests(doc), std::vector<std::string>{b});
  // The same lookup with assets as a list, and a digest without its prefix.
  const bj::value list = bj::parse(
      R"({"assets":[{"metadata":{"schemaVersion":"nuvra.video.code-component.frames.v1","renderDigest":")" + hex + R"("}}]})");
  EXPECT_EQ(code_component_render_digests(list), std::vector<std::string>{hex});
}

// The bundle argument skips keys it does not know, keeps a null manifest as a value and reads
// a null sidecar as none; the delivery answers write every key in order, lists also empty.
TEST(DeliveryRecords, BundleArgumentAndTheFourAnswers) {
  // An empty second text marks a case that must read well. The array form fills the fields by
  // position and needs all ten, so nine are refused even though the last is optional.
  nuvra::testing::expect_record_cases<VideoEditorWriteAssemblyBundleInput>({
      {R"({"outputPath":"/o.zip","manifestJson":null,"projectJson":{"a":1},"extra":[1]})", ""},
      {R"(["/o.zip",{},{},null,null,null,null,null,null,null])", ""},
      {R"(["/o.zip",{},{},null,null,null,null,null,null])",
       "invalid length 9, expected struct VideoEditorWriteAssemblyBundleInput with 10 elements"},
      {R"({"outputPath":"/o.zip","manifestJson":{}})", "missing field `projectJson`"},
      {R"({"outputPath":"/o.zip","manifestJson":{},"projectJson":{},"renderXmlPath":7})",
       "invalid type: integer `7`, expected a string"},
  });
  auto read = from_json_text<VideoEditorWriteAssemblyBundleInput>(
      R"({"outputPath":"/o.zip","manifestJson":null,"projectJson":1,"deliveryJson":null})");
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_TRUE(read->manifest_json.is_null());
  // A null sidecar read from JSON is therefore left out of a bundle, unlike the null set directly
  // in the test above.
  EXPECT_FALSE(read->delivery_json);

  EXPECT_EQ(to_json_text(VideoEditorWriteAssemblyBundleResult{"/o.zip", 12, {}}),
            R"({"path":"/o.zip","bytes":12,"entries":[]})");
  // JSON has no NaN, so it is written as null, and whole doubles keep a decimal: 0 becomes 0.0.
  EXPECT_EQ(to_json_text(VideoEditorMeasureExportContentResult{
                std::numeric_limits<double>::quiet_NaN(), 0, 1.5, true, 2}),
            R"({"durationSeconds":null,"blackSeconds":0.0,"longestBlackSeconds":1.5,)"
            R"("hasAudio":true,"silentSeconds":2.0})");
  EXPECT_EQ(to_json_text(VideoRenderFramesMissingResult{"p", "v", {}}),
            R"({"nuvraProjectId":"p","videoProjectId":"v","missingRenderDigests":[]})");
  EXPECT_EQ(to_json_text(VideoRenderFramesClearResult{"v", 2, 4096, 1, {"e"}}),
            R"({"videoProjectId":"v","removedFrameSets":2,"reclaimedBytes":4096,)"
            R"("keptFrameSets":1,"errors":["e"]})");
}

}  // namespace
}  // namespace nuvra::commands::video_editor
