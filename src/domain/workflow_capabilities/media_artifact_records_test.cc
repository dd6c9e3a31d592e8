// The media artifact record with its storage, preview and provenance: both forms, null against
// a missing key, nested failures that fail the whole, and the written objects.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/workflow_capabilities/media_jobs.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::domain::workflow_capabilities {
namespace {

// Checks the JSON readers and writers of the artifact record through tables of input text and
// expected error, an empty error meaning that the text must read. A small builder splices a
// preview, a provenance and extra members into one otherwise complete record, so a case changes
// just the part under test. Records that read are written and read again, and a bare record and a
// storage are also compared with their exact written text.
const std::string kPreview = R"({"mode":"image","mediaType":"image/png","title":"T"})";
const std::string kProvenance =
    R"({"capabilityId":"c","providerId":"p","bindingId":"b","executionTargetId":"e"})";

// `extra` lands right after `createdAt` and so has to bring its own leading comma; left empty, it
// gives a record without `metadata`.
std::string artifact(const std::string& extra, const std::string& preview = kPreview,
                     const std::string& provenance = kProvenance) {
  return R"({"schemaVersion":1,"id":"a","kind":"image","capabilityId":"c","status":"ready",)"
         R"("displayState":"done","preview":)" +
         preview + R"(,"provenance":)" + provenance + R"(,"createdAt":"t")" + extra + "}";
}

TEST(MediaArtifactRecordsTest, ReadsRefusesAndWritesEveryKey) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // `metadata` has to be present but may be null, while `storage` may be null or left out. Unknown
  // keys such as `extra` and `x` are ignored.
  const std::vector<Case> cases = {
      {artifact(R"(,"metadata":{"mediaJobId":"j"})"), ""},
      {artifact(R"(,"metadata":null,"storage":null,"extra":[1])"), ""},
      {artifact(
           R"(,"metadata":1,"storage":{"uri":"u","absolutePath":"/a","mimeType":"m","sizeBytes":2,"x":1})"),
       ""},
      {artifact(""), "missing field `metadata`"},
      {artifact(R"(,"metadata":{})", R"({"mode":"audio","mediaType":"m"})"),
       "missing field `title`"},
      {artifact(R"(,"metadata":{})", kPreview, R"({"capabilityId":"c","providerId":"p"})"),
       "missing field `bindingId`"},
      {artifact(R"(,"metadata":{})", "null"),
       "invalid type: null, expected struct MediaArtifactPreview"},
      {artifact(R"(,"metadata":{},"storage":{"uri":"u"})"), "missing field `absolutePath`"},
      {R"({"schemaVersion":"1"})", "invalid type: string \"1\", expected u32"},
  };
  for (const Case& c : cases) {
    auto read = read_media_artifact(::nuvra::json::parse(c.text).value());
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.text << ": " << read.error();
      // Compares records rather than text, so the round trip may drop unknown keys but must not
      // lose a field.
      EXPECT_EQ(read_media_artifact(media_artifact_to_json(*read)).value(), *read) << c.text;
    } else {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  const auto bare =
      read_media_artifact(::nuvra::json::parse(artifact(R"(,"metadata":null)")).value());
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->metadata.is_null());
  // Absent optional fields are written as null here, and the keys come out in alphabetical order.
  EXPECT_EQ(
      ::nuvra::json::write(media_artifact_to_json(*bare)),
      R"({"capabilityId":"c","createdAt":"t","displayState":"done","id":"a","kind":"image",)"
      R"("message":null,"metadata":null,"preview":{"absolutePath":null,"durationSeconds":null,)"
      R"("height":null,"mediaType":"image/png","mode":"image","thumbnailUri":null,"title":"T",)"
      R"("uri":null,"width":null},"provenance":{"bindingId":"b","capabilityId":"c",)"
      R"("executionTargetId":"e","projectId":null,"providerId":"p","roleId":null,"routeId":null,)"
      R"("runId":null},"schemaVersion":1,"status":"ready","storage":null})");
}

TEST(MediaArtifactRecordsTest, PreviewBoundsAndStorageForms) {
  struct Case {
    std::string width;
    std::string error;
  };
  // The width has to fit 32 unsigned bits: 4294967295 still reads, one more is refused as a value,
  // and 1.5 is refused as a type.
  const std::vector<Case> cases = {
      {"0", ""},
      {"4294967295", ""},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : cases) {
    auto read = read_artifact_preview(
        ::nuvra::json::parse(R"({"mode":"video","mediaType":"v","title":"t","width":)" + c.width +
                             "}")
            .value());
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.width;
  }
  // A record also reads from an array by position, but then the full length is required: five of
  // nine is refused, though the object form may leave the optional fields out.
  const auto short_preview =
      read_artifact_preview(::nuvra::json::parse(R"(["image",null,null,"m","t"])").value());
  ASSERT_FALSE(short_preview);
  EXPECT_EQ(short_preview.error(),
            "invalid length 5, expected struct MediaArtifactPreview with 9 elements");
  // The null in fifth place leaves the public reference absent, and the writer then drops its key
  // instead of writing null.
  auto storage = read_artifact_storage(::nuvra::json::parse(R"(["u","/a","m",7,null])").value());
  ASSERT_TRUE(storage) << storage.error();
  EXPECT_EQ(::nuvra::json::write(media_storage_to_json(*storage)),
            R"({"absolutePath":"/a","mimeType":"m","sizeBytes":7,"uri":"u"})");
  storage->public_reference_url = "https://x";
  EXPECT_EQ(media_storage_to_json(*storage).at("publicReferenceUrl"), "https://x");
}

}  // namespace
}  // namespace nuvra::domain::workflow_capabilities
