// An image question through head-less nuvra_desktop and its outside test channel: the desktop
// picks the configured vision model, sends the picture to it (a loopback fake) and answers
// with the model's text.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>
#include <fmt/format.h>

#include "runtime/nuvra_runtime/model_route_candidates.h"
#include "runtime/nuvra_runtime/model_route_fallback.h"
#include "storage/sqlite.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"
#include "utils/image_codec/rgba_codec.h"
#include "utils/time.h"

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

// The automatic choice judges a route's stored health with the key its request carries: the
// first vision model, whose key stands under "api_key", rests in a cool-down recorded for that
// key, so the picture goes to the next one.
TEST_F(VisualReviewChannelTest, AutomaticChoiceSkipsARouteRestingUnderTheKeyItWouldSend) {
  const std::string config_text = fmt::format(
      R"({{"models":{{"providers":{{
          "parked":{{"baseUrl":"{0}","api_key":"k-parked","models":[{{"id":"v-1","input":["text","image"]}}]}},
          "eyes":{{"baseUrl":"{0}","apiKey":"k-eyes","models":[{{"id":"v-2","input":["text","image"]}}]}}}}}},
          "agents":{{"defaults":{{"model":{{"primary":"parked/v-1","fallbacks":["eyes/v-2"]}}}}}}}})",
      model_.base_url());
  testing::write_file(storage_plane::runtime_state_dir() / "nuvra-runtime-config.json",
                      config_text);
  start_desktop();
  // The listing puts the providers' connection rows in place, which route health refers to.
  ok("connection_list_instances", bj::object{});
  namespace rt = runtime::nuvra_runtime;
  const auto route =
      rt::resolve_model_route_candidate(bj::parse(config_text), "parked/v-1", nullptr);
  ASSERT_TRUE(route);
  {
    auto db = storage::Connection::open(storage_plane::app_db_path());
    ASSERT_TRUE(db) << db.error().text();
    const std::string at = format_rfc3339(now());
    ASSERT_TRUE(db->exec(fmt::format(
        "INSERT INTO app_connection_route_health (instance_id, resource_id, connector_id, state, "
        "error_kind, consecutive_failures, cooldown_until, route_fingerprint, created_at, "
        "updated_at) VALUES ('{}', '{}', 'ai-providers', 'cooling_down', 'rate_or_quota', 1, "
        "'2200-01-01T00:00:00+00:00', '{}', '{}', '{}')",
        route->connection_id, route->resource_id, rt::model_route_fingerprint(*route, "k-parked"),
        at, at)));
  }
  model_.push(testing::FakeModelServer::chat_text("A grey square."));
  const bj::value answer =
      ok("chat_image_answer",
         bj::object{{"input", bj::object{{"question", "What is this?"},
                                         {"imagePaths", bj::array{bj::value(picture())}}}}});
  EXPECT_EQ(answer.at("status"), "ready") << bj::serialize(answer);
  EXPECT_EQ(answer.at("providerId"), "eyes");
  const auto requests = model_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k-eyes");
}

}  // namespace
}  // namespace nuvra
