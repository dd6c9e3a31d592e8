// Artifact display names through head-less nuvra_desktop's outside test channel, against a
// fake chat-completions model on loopback: the model is asked once, its name is remembered in
// app.db and a restarted program answers it again without asking.

#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;

class ArtifactNamesChannelTest : public testing::DesktopChannelTest {
 protected:
  ArtifactNamesChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  void SetUp() override {
    DesktopChannelTest::SetUp();
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_BASE_URL", server_.base_url());
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_MODEL", "fake-namer");
    env_.set("NUVRA_RUNTIME_TEXT_MODEL_API_KEY", "sk-names-test");
  }
  static testing::FakeModelReply says(std::string_view text) {
    using S = testing::FakeModelServer;
    testing::FakeModelReply r;
    r.pieces = {S::sse(R"({"choices":[{"index":0,"delta":{"content":)" + json::string_text(text) +
                       "}}]}"),
                S::chat_finish("stop"), S::sse_done()};
    return r;
  }
  void restart() {
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    start_desktop();
  }
  testing::FakeModelServer server_;
};

TEST_F(ArtifactNamesChannelTest, ModelNamesAreRememberedAcrossARestart) {
  start_desktop();
  server_.push(says(R"({"0":"Q3 hiring plan","1":"x/y"})"));
  const bj::array items{bj::object{{"id", "doc-1"}, {"kind", "document"}, {"hint", "hiring"}},
                        bj::object{{"id", "doc-2"}, {"kind", "document"}, {"hint", "budget"}},
                        bj::object{{"id", "doc-3"}, {"kind", "document"}}};
  EXPECT_EQ(bj::serialize(ok("resolve_artifact_names", bj::object{{"items", items}})),
            R"({"doc-1":"Q3 hiring plan"})");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_NE(server_.requests()[0].body.find("tag zh-CN. Name its subject"), std::string::npos);

  // The person's own name wins over the model's.
  ok("rename_artifact", bj::object{{"artifactId", "doc-2"}, {"title", "Budget 2027"}});
  restart();
  EXPECT_EQ(bj::serialize(ok("resolve_artifact_names",
                             bj::object{{"items", bj::array{items[0], items[1]}}})),
            R"({"doc-1":"Q3 hiring plan","doc-2":"Budget 2027"})");
  EXPECT_EQ(server_.requests().size(), 1u);

  bj::array too_many;
  for (int i = 0; i < 13; ++i) too_many.push_back(items[0]);
  EXPECT_EQ(refused("resolve_artifact_names", bj::object{{"items", too_many}}),
            "invalid_artifact_name_request");
}

}  // namespace
}  // namespace nuvra
