// The media catalogue commands through the dispatcher: a default model checked against the
// configured providers before it is kept, the next configuration load showing it, a second
// program's lock respected, and the preset lists in both forms.
#include "commands/config/media_catalog_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/config/app_config.h"
#include "commands/config/config_json.h"
#include "commands/config/media_model_defaults.h"
#include "storage/file_lock.h"
#include "testing/commands/command_cases.h"
#include "testing/files.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// Runs the commands by name with JSON arguments, as the interface would, against a configuration
// of two providers saved before each test. Choices go in through choose, and stored_defaults reads
// the resulting file back as raw text, so the tests can tell an unchanged file from a rewritten
// one. The locking test instead calls the setter directly on a second thread while the test itself
// holds the lock. The preset test compares the two list commands entry by entry.
class MediaCatalogCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    testing::CommandTest::SetUp();
    // The ids include the separators that make references hard to split: one holds a slash, two
    // hold a colon. A fatal failure here keeps the test body from running, so no test works on a
    // missing configuration.
    ASSERT_TRUE(save_app_config(*json::parse(R"({"models":{"providers":{
      "openai":{"api":"openai-responses","models":[
        {"id":"gpt-image-1","name":"GPT Image"},
        {"id":"gpt-4o","name":"GPT-4o"},
        {"id":"sora/2","name":"Sora 2"}]},
      "comfyui":{"models":[
        {"id":"flux-dev","name":"Flux dev"},
        {"id":"wan2.2-ti2v-5b:fast","name":"Wan"},
        {"id":"upscale:4x","name":"4x"}]}}}})")));
  }
  testing::CommandOutcome choose(std::string capability, std::string model) {
    return call("set_media_default_model",
                json::write(bj::object{{"capabilityId", capability}, {"modelId", model}}));
  }
  // The word "absent" stands for a missing file, which keeps it apart from a file that exists but
  // is empty.
  std::string stored_defaults() {
    return testing::read_file_if_present(media_model_defaults_path()).value_or("absent");
  }
};

TEST_F(MediaCatalogCommandsTest, AChosenModelMustBeConfiguredAndServeTheCapability) {
  testing::CommandOutcome out = choose("image.generate", "openai/gpt-image-1");
  ASSERT_TRUE(out.ok) << out.json;
  EXPECT_EQ(out.json, "null");
  ASSERT_TRUE(choose("video.generate", "openai/sora/2").ok) << "split at the first slash";
  // This second video choice replaces the first, which is why the text below holds one
  // video.generate entry and no trace of openai/sora/2.
  ASSERT_TRUE(choose("video.generate", "comfyui/wan2.2-ti2v-5b:fast").ok);
  const std::string kept = stored_defaults();
  EXPECT_EQ(kept,
            "{\n  \"image.generate\": \"openai/gpt-image-1\",\n"
            "  \"video.generate\": \"comfyui/wan2.2-ti2v-5b:fast\"\n}");

  // Each row fails for one reason: no provider part, a model listed only under the other provider,
  // an unknown model, a model of the wrong kind, or an upscaler. For example, gpt-image-1 exists
  // under openai, so comfyui/gpt-image-1 is well formed but not in the list.
  struct Case {
    const char* capability;
    const char* model;
    const char* error;
  } cases[] = {
      {"image.generate", "gpt-image-1", "模型引用格式无效"},
      {"image.generate", "comfyui/gpt-image-1", "模型不在可用列表"},
      {"image.generate", "openai/missing", "模型不在可用列表"},
      {"video.generate", "openai/gpt-image-1", "模型不支持所选能力"},
      {"image.generate", "openai/gpt-4o", "模型不支持所选能力"},
      {"image.generate", "comfyui/wan2.2-ti2v-5b:fast", "模型不支持所选能力"},
      {"image.generate", "comfyui/upscale:4x",
       "这个模型只用来放大或补帧，不能设为默认生成模型"},
  };
  for (const Case& c : cases) {
    testing::CommandOutcome refused = choose(c.capability, c.model);
    EXPECT_FALSE(refused.ok) << c.model;
    EXPECT_EQ(refused.error(), c.error) << c.capability << " " << c.model;
  }
  EXPECT_EQ(stored_defaults(), kept) << "a refused choice changes nothing";

  // Every configuration load lays the choices in.
  bj::value config = *load_app_config(false);
  // The comparison is on compact JSON text, so it covers the order of the entries as well as their
  // values.
  EXPECT_EQ(json::write(*find_path(config, {"capabilities", "modelDefaults"})),
            R"({"image.generate":"openai/gpt-image-1","video.generate":"comfyui/wan2.2-ti2v-5b:fast"})");
}

TEST_F(MediaCatalogCommandsTest, AChoiceWaitsForAnotherProgramHoldingTheDefaults) {
  // The lock lies beside the defaults file and must be the same one the setter takes, or the
  // chooser below would not wait at all.
  auto held = storage::try_lock_file(storage::lock_path_beside(media_model_defaults_path()));
  // Two things are checked: that the attempt itself did not fail, and that it obtained the lock.
  ASSERT_TRUE(held && *held);
  std::atomic<bool> done{false};
  std::thread chooser([&] {
    EXPECT_TRUE(set_media_default_model("image.generate", "comfyui/flux-dev"));
    done = true;
  });
  // The pause gives the chooser time to reach the lock. A slow thread start cannot make the next
  // check fail, since done is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(stored_defaults(), "absent");
  (*held)->release();
  // The lock has to be released before this join; the other way round, the test would wait for a
  // thread that is itself waiting for the lock.
  chooser.join();
  EXPECT_EQ(stored_defaults(), "{\n  \"image.generate\": \"comfyui/flux-dev\"\n}");
  // The file is replaced through a temporary twin of its own, never left beside it.
  for (const auto& entry :
       std::filesystem::directory_iterator(media_model_defaults_path().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos)
        << entry.path();
  }
}

TEST_F(MediaCatalogCommandsTest, ThePresetsInTheirNewAndOldForms) {
  testing::CommandOutcome official = call("get_official_providers");
  testing::CommandOutcome legacy = call("get_ai_providers");
  ASSERT_TRUE(official.ok && legacy.ok);
  // The arrays are kept by value because the parse results they come from are temporaries that end
  // with the statement.
  const bj::array presets = json::parse(official.json)->as_array();
  const bj::array older = json::parse(legacy.json)->as_array();
  ASSERT_EQ(presets.size(), builtin_model_catalog().size());
  ASSERT_EQ(older.size(), presets.size());
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const bj::object& p = presets[i].as_object();
    const bj::object& o = older[i].as_object();
    // A Boost.JSON object iterates in insertion order, so comparing this list checks the order of
    // the keys as well as their names.
    std::vector<std::string> keys;
    for (const auto& m : o) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "default_base_url", "models",
                                              "requires_api_key"}));
    EXPECT_EQ(o.at("id"), p.at("id"));
    EXPECT_EQ(o.at("default_base_url"), p.at("default_base_url"));
    const bj::array& models = o.at("models").as_array();
    ASSERT_EQ(models.size(), p.at("suggested_models").as_array().size());
    for (const bj::value& m : models) {
      EXPECT_EQ(m.as_object().size(), 4u) << "only id, name, description and recommended";
    }
  }
  // Pins the head of the catalogue, so a change of its first entry has to be made here too.
  EXPECT_EQ(presets.front().at("id"), "velkora");
}

}  // namespace
}  // namespace nuvra::commands::config
