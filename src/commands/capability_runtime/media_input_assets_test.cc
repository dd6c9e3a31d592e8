#include "commands/capability_runtime/media_input_assets.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace nuvra::commands::capability_runtime {
namespace {

namespace bj = boost::json;

TEST(MediaInputAssets, EachListKeepsLengthOrderAndItsKeys) {
  EXPECT_TRUE(reference_images_json({}).empty());
  EXPECT_TRUE(prepared_media_assets_json({}).empty());
  EXPECT_TRUE(request_media_assets_json({}).empty());

  EXPECT_EQ(bj::value(reference_images_json({{"/a.png", "image/png"}, {"/b.jpg", "image/jpeg"}})),
            bj::parse(R"([{"path":"/a.png","mediaType":"image/png"},)"
                      R"({"path":"/b.jpg","mediaType":"image/jpeg"}])"));

  PreparedMediaInput frame{.kind = "image", .source = "https://x/f.png", .source_type = "url"};
  frame.source_job_id = "job-1";
  EXPECT_EQ(bj::value(prepared_media_assets_json({frame})),
            bj::parse(R"([{"kind":"image","role":null,"source":"https://x/f.png",)"
                      R"("sourceType":"url","mediaType":null,"name":null,)"
                      R"("sourceJobId":"job-1","sourceArtifactId":null}])"));

  // Whatever the asset says of itself, image generation records a reference image by path.
  config::MediaInputAsset video;
  video.kind = "video";
  video.role = "first_frame";
  video.url = "https://x/v.mp4";
  video.asset_id = "asset-9";
  video.mime_type = "video/mp4";
  config::MediaInputAsset picture;
  picture.kind = "image";
  picture.path = "/p.png";
  picture.label = "Pic";
  EXPECT_EQ(bj::value(request_media_assets_json({video, picture})),
            bj::parse(R"([{"kind":"image","role":"reference_image","source":null,)"
                      R"("sourceType":"path","mediaType":"video/mp4","name":null,)"
                      R"("sourceJobId":null,"sourceArtifactId":null},)"
                      R"({"kind":"image","role":"reference_image","source":"/p.png",)"
                      R"("sourceType":"path","mediaType":null,"name":"Pic",)"
                      R"("sourceJobId":null,"sourceArtifactId":null}])"));
  // Keys in the order the entries are written.
  std::vector<std::string> keys;
  const bj::array one = request_media_assets_json({picture});
  for (const auto& kv : one[0].as_object()) {
    keys.emplace_back(kv.key());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "role", "source", "sourceType", "mediaType",
                                            "name", "sourceJobId", "sourceArtifactId"}));
}

}  // namespace
}  // namespace nuvra::commands::capability_runtime
