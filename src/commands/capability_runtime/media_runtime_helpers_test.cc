// The media runtime helpers, from their edge cases.
#include "commands/capability_runtime/media_runtime_helpers.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

// Pins the edge cases of the media runtime helpers with literal inputs, needing no fixture or
// database. The identifier cases cover trimming, replacement per character and the fallback name;
// the other tests cover number reading, merging with the status patch, and the conditions on
// artifact URLs.
TEST(MediaRuntimeHelpers, IdentifierSegments) {
  EXPECT_EQ(sanitize_identifier_segment("  my provider/x \t"), "my_provider_x");
  EXPECT_EQ(sanitize_identifier_segment("___"), "artifact");
  EXPECT_EQ(sanitize_identifier_segment(""), "artifact");
  EXPECT_EQ(sanitize_identifier_segment("Model.V2-a"), "Model.V2-a");
  EXPECT_EQ(sanitize_identifier_segment("图片a"), "a");
  // Each of the two characters takes three bytes in UTF-8, yet the result has two underscores, not
  // six.
  EXPECT_EQ(sanitize_identifier_segment("a图片b"), "a__b");
  EXPECT_EQ(sanitize_identifier_segment("图片"), "artifact");
  const std::string long_id(200, 'k');
  EXPECT_EQ(sanitize_identifier_segment(long_id), long_id);
}

TEST(MediaRuntimeHelpers, NumbersOfMembers) {
  // Covers every JSON kind the reader accepts along with texts it must refuse. The value of "u" is
  // the largest uint64, which takes the unsigned branch because it does not fit an int64.
  const bj::value v = bj::parse(R"({"t":" 12.5 ","b":true,"i":3,"u":18446744073709551615,)"
                                R"("n":"NaN","bad":"12x","hex":"0x10"})");
  EXPECT_EQ(json_field_as_f64(v, "t"), 12.5);
  EXPECT_EQ(json_field_as_f64(v, "b"), std::nullopt);
  EXPECT_EQ(json_field_as_f64(v, "i"), 3.0);
  // Just the presence is checked, as a double cannot hold this integer exactly.
  EXPECT_TRUE(json_field_as_f64(v, "u").has_value());
  EXPECT_TRUE(std::isnan(*json_field_as_f64(v, "n")));
  EXPECT_EQ(json_field_as_f64(v, "bad"), std::nullopt);
  EXPECT_EQ(json_field_as_f64(v, "hex"), std::nullopt);
  EXPECT_EQ(json_field_as_f64(v, "missing"), std::nullopt);
  EXPECT_EQ(json_field_as_f64(bj::value(3), "i"), std::nullopt);
}

TEST(MediaRuntimeHelpers, MergingAndTheStatusPatch) {
  EXPECT_EQ(bj::value(merge_media_json_objects(nullptr, bj::parse(R"({"a":1})"))),
            bj::parse(R"({"a":1})"));
  EXPECT_EQ(
      bj::value(merge_media_json_objects(bj::parse(R"({"a":1,"b":2})"), bj::parse(R"({"b":3})"))),
      bj::parse(R"({"a":1,"b":3})"));
  // An overlay that is not an object leaves the base as it is.
  EXPECT_EQ(bj::value(merge_media_json_objects(bj::parse(R"({"a":1})"), bj::value("x"))),
            bj::parse(R"({"a":1})"));
  // The base holds a key the patch lacks, "keep", and two that it must overwrite, "state" and
  // "error".
  const bj::object patched =
      media_runtime_status_patch(bj::parse(R"({"keep":1,"state":"old","error":"e"})"), "ready",
                                 "media-1", std::nullopt, std::nullopt, 42);
  EXPECT_EQ(patched.at("keep"), 1);
  EXPECT_EQ(patched.at("state"), "ready");
  EXPECT_EQ(patched.at("artifactId"), "media-1");
  EXPECT_TRUE(patched.at("remoteStatus").is_null());
  // The old "e" has to give way to null, not survive because no error was passed.
  EXPECT_TRUE(patched.at("error").is_null());
  EXPECT_EQ(patched.at("latencyMs"), 42u);
  EXPECT_TRUE(std::string_view(patched.at("updatedAt").as_string()).ends_with("+00:00"));
}

TEST(MediaRuntimeHelpers, ManagedGatewayArtifactUrls) {
  const std::string url = "https://cloud.example/v1/tasks/t1/artifacts/a1";
  EXPECT_EQ(velkora_artifact_url(false, "velkora", url), url);
  EXPECT_EQ(velkora_artifact_url(true, "velkora", url), std::nullopt);
  EXPECT_EQ(velkora_artifact_url(false, "Velkora", url), std::nullopt);
  EXPECT_EQ(velkora_artifact_url(false, "velkora", "https://cloud.example/v1/tasks/t1"),
            std::nullopt);
  // Both path parts are present here, so the refusal comes from the scheme alone.
  EXPECT_EQ(velkora_artifact_url(false, "velkora", "ftp://x/tasks/t/artifacts/a"), std::nullopt);
  EXPECT_EQ(velkora_artifact_url(false, "velkora", std::nullopt), std::nullopt);
  EXPECT_EQ(media_generation_label(true), "Generated video");
  EXPECT_EQ(media_generation_label(false), "Generated image");
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
