// An image question through head-less nuvra_desktop and its outside test channel: the desktop
// picks the configured vision model, sends the picture to it (a loopback fake) and answers
// with the model's text.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/image_codec/rgba_codec.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

class VisualReviewChannelTest : public testing::DesktopChannelTest {
 protected:
  VisualReviewChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  std::string picture() const {
    image_codec::RgbaImage image{64, 64, std::vector<std::uint8_t>(64 * 64 * 4, 200)};
    auto png = image_codec::encode_png(image);
    const fs::path path = temp_path() / "slide.png";
    std::ofstream(path, std::ios::binary) << std::string(png->begin(), png->end());
    return path.string();
  }
  testing::FakeModelServer model_;
};

TEST_F(VisualReviewChannelTest, AnImageQuestionReachesTheConfiguredVisionModel) {
  testing::write_file(
      storage_plane::runtime_state_dir() / "nuvra-runtime-config.json",
      fmt::format(R"({{"models":{{"providers":{{
          "words":{{"baseUrl":"{0}","apiKey":"k-words","models":[{{"id":"t-1","input":["text"]}}]}},
          "eyes":{{"baseUrl":"{0}","apiKey":"k-eyes","models":[{{"id":"v-1","input":["text","image"]}}]}}}}}},
          "agents":{{"defaults":{{"model":{{"primary":"words/t-1"}}}}}}}})",
                  model_.base_url()));
  model_.push(testing::FakeModelServer::chat_text("A grey square."));
  start_desktop();
  const bj::value answer =
      ok("chat_image_answer",
         bj::object{{"input", bj::object{{"question", "What is this?"},
                                         {"imagePaths", bj::array{bj::value(picture())}}}}});
  EXPECT_EQ(answer.at("status"), "ready") << bj::serialize(answer);
  EXPECT_EQ(answer.at("text"), "A grey square.");
  EXPECT_EQ(answer.at("providerId"), "eyes");
  EXPECT_EQ(answer.at("model"), "v-1");
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The text-only primary cannot see the picture; the vision model gets it.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k-eyes");
  EXPECT_NE(requests[0].body.find("data:image/png;base64,"), std::string::npos);
}

}  // namespace
}  // namespace nuvra
