// Imported ComfyUI workflows on a saved provider: the list, the id check without trimming,
// removal that saves the provider first and cleans only files no remaining workflow names.
#include "commands/config/comfyui_workflow_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/comfyui_models.h"
#include "commands/config/config_paths.h"
#include "storage_plane/roots.h"
#include "testing/files.h"
#include "testing/test_environment.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;

// A digest of 64 hexadecimal digits that begins with the short name.
std::string hexd(std::string_view short_name) {
  // For example hexd("d1") is "d1" followed by 62 zeros. The short name must not exceed 64
  // characters, or the unsigned subtraction would wrap around.
  return std::string(short_name) + std::string(64 - short_name.size(), '0');
}

// The extra text is spliced in after modelFiles, inside the workflow object, so it has to begin
// with its own comma to keep the JSON valid.
std::string workflow_spec(std::string_view slug, std::string_view digest,
                          std::string_view extra = "") {
  // As many image slots as the model id of the slug says.
  const std::string_view image = R"({"node":"10","input":"image"})";
  const std::string images = slug == "b"   ? std::string(image)
                             : slug == "c" ? std::string(image) + "," + std::string(image)
                                           : std::string();
  return fmt::format(
      R"({{"kind":"user_workflow_v1","workflow":{{"slug":"{}","name":"Flow {}",)"
      R"("digest":"{}","slots":{{"output":"9","images":[{}]}},"nodeTypes":[],"modelFiles":[]{}}}}})",
      slug, slug, hexd(digest), images, extra);
}

class ComfyUiWorkflowTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("NUVRA_PLATFORM_GOOGLE_CLIENT_ID");
  }
  // Writes seven model specs, of which only a, b and c are consistent. The specs x and extra hold
  // no images although their ids say 5 and 4, Up is not a lower-case slug, and broken has no
  // workflow at all.
  void save_provider_document() {
    const std::string doc = fmt::format(
        R"({{"models":{{"providers":{{"comfyui":{{"baseUrl":"http://127.0.0.1:8188","apiKey":"k",)"
        R"("models":[{{"id":"workflow-image-0:a","name":"A"}},{{"id":"workflow-image-1:b","name":"B"}},)"
        R"({{"id":"workflow-image-2:c","name":"C"}}],"media":{{"image":{{"modelSpecs":{{)"
        R"("workflow-image-0:a":{},"workflow-image-1:b":{},"workflow-image-2:c":{},)"
        R"("workflow-image-5:x":{},"workflow-image-3:Up":{},"workflow-image-4:broken":{{"kind":"user_workflow_v1"}},)"
        R"("workflow-image-4:extra":{}}}}}}}}}}}}}}})",
        workflow_spec("a", "d1"), workflow_spec("b", "d2"), workflow_spec("c", "d1"),
        workflow_spec("x", "d9"), workflow_spec("Up", "d9"),
        workflow_spec("extra", "d9", R"(,"number":4)"));
    nuvra::testing::write_file(nuvra_runtime_config_file(), doc);
    // Specs a and c share the d1 file, b uses d2, and no spec names d3. The .partial name shows
    // what the cleanup does with another suffix.
    for (std::string name : {hexd("d1") + ".json", hexd("d2") + ".json", hexd("d3") + ".json",
                             hexd("d2") + ".json.partial"}) {
      nuvra::testing::write_file(storage_plane::state_dir() / "comfyui-workflows" / name, "{}");
    }
  }
  // Renders each workflow as "id=name" so a test can compare the whole list at once, order
  // included. A failed listing is recorded as a test failure and gives an empty vector.
  std::vector<std::string> listed() {
    auto list = list_comfyui_workflows();
    EXPECT_TRUE(list) << list.error().text();
    std::vector<std::string> out;
    if (list) {
      for (const auto& w : *list) out.push_back(w.id + "=" + w.name);
    }
    return out;
  }
};

TEST_F(ComfyUiWorkflowTest, NothingSavedListsNothingAndRemovalNeedsTheProvider) {
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(remove_comfyui_workflow("workflow-image-0:a").error().text(),
            "comfyui_not_saved: 请先在设置 → 本地能力里测试并保存 ComfyUI。");
}

TEST_F(ComfyUiWorkflowTest, IdsAreCheckedExactly) {
  // In turn: a leading space, a leading zero, a plus sign, a slug starting with a dash, an image
  // count of 5, and a foreign prefix. No provider is saved here, so getting this error rather than
  // comfyui_not_saved shows that the id is checked first.
  for (std::string id : {" workflow-image-0:a", "workflow-image-01:a", "workflow-image-+1:a",
                         "workflow-image-0:-a", "workflow-image-5:a", "qwen-image-edit-2509:x"}) {
    EXPECT_EQ(remove_comfyui_workflow(id).error().text(),
              "comfyui_workflow_invalid: 这不是导入的工作流。")
        << id;
  }
  // A slug of 48 characters is the longest accepted, and 49 is the first length refused.
  EXPECT_TRUE(parse_comfyui_workflow_model_id("workflow-image-4:" + std::string(48, 'z')));
  EXPECT_FALSE(parse_comfyui_workflow_model_id("workflow-image-4:" + std::string(49, 'z')));
}

TEST_F(ComfyUiWorkflowTest, RemovalSavesFirstAndKeepsFilesStillNamed) {
  save_provider_document();
  // Only three of the seven saved specs are listed; the inconsistent ones are left out without
  // making the listing fail.
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"workflow-image-0:a=Flow a", "workflow-image-1:b=Flow b",
                                      "workflow-image-2:c=Flow c"}));
  ASSERT_TRUE(remove_comfyui_workflow("workflow-image-0:a"));
  EXPECT_EQ(listed(),
            (std::vector<std::string>{"workflow-image-1:b=Flow b", "workflow-image-2:c=Flow c"}));
  // "d1" is still named by c; "d3" by nobody; files not ending in ".json" stay.
  EXPECT_EQ(nuvra::testing::names_in(storage_plane::state_dir() / "comfyui-workflows"),
            (std::set<std::string>{hexd("d1") + ".json", hexd("d2") + ".json",
                                   hexd("d2") + ".json.partial"}));
  auto document = load_app_config(true);
  ASSERT_TRUE(document);
  const auto& entry = document->at("models").at("providers").at("comfyui");
  // Removal rewrites the provider entry, so the fields it does not concern, such as the key, must
  // come through unchanged.
  EXPECT_EQ(entry.at("apiKey"), "k");
  EXPECT_EQ(entry.at("models").as_array().size(), 2u);
  EXPECT_FALSE(entry.as_object().contains("comfyuiModels"));

  // A well-formed id that no model has saves the provider unchanged and cleans again.
  nuvra::testing::write_file(storage_plane::state_dir() / "comfyui-workflows" / "d7.json", "{}");
  // The cleanup runs even when no model was removed, which is why the stray d7.json disappears
  // below.
  ASSERT_TRUE(remove_comfyui_workflow("workflow-image-4:none"));
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_FALSE(
      std::filesystem::exists(storage_plane::state_dir() / "comfyui-workflows" / "d7.json"));
}

}  // namespace
}  // namespace nuvra::commands::config
