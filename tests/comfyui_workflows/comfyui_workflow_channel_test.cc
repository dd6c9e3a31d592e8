// ComfyUI workflow inspect and save on the outside test channel of head-less nuvra_desktop,
// against a loopback ComfyUI node catalogue.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "commands/config/app_config.h"
#include "commands/config/config_paths.h"
#include "storage_plane/roots.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/fake_model_server.h"
#include "testing/files.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Six nodes, written out of id order. An input given as a pair such as ["4", 0] links to a node
// and one of its outputs, so the prompt text of node 6 reaches the sampler in node 3 and the
// result ends in node 9. The tests lean on three details: the checkpoint name, the two image
// loaders, and the words "a cat", which are swapped for other words when a second workflow with a
// different content is needed.
constexpr std::string_view kWorkflow = R"({
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sd_xl_base_1.0.safetensors"}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
  "3": {"class_type": "KSampler", "inputs": {"seed": 7, "model": ["4", 0], "positive": ["6", 0]}},
  "10": {"class_type": "LoadImage", "inputs": {"image": "a.png"}},
  "11": {"class_type": "LoadImage", "inputs": {"image": "b.png"}},
  "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0]}}
})";

// The catalogue reply that makes the inspection find something. It offers one checkpoint,
// "other.safetensors", so the one named in kWorkflow counts as missing, and it places KSampler in
// a module under "custom_nodes", so that class counts as custom. The two empty objects still
// declare their classes, and neither ends up in a reported list.
constexpr std::string_view kObjectInfo = R"({
  "CheckpointLoaderSimple": {"input": {"required": {"ckpt_name": [["other.safetensors"]]}}},
  "CLIPTextEncode": {"python_module": "nodes"},
  "KSampler": {"python_module": "custom_nodes.fancy_sampler"},
  "LoadImage": {}, "SaveImage": {}
})";

// Joins the desktop program with a fake server that plays the node catalogue. GoogleTest builds a
// new fixture for each test, so the server's request log begins empty each time, and the tests can
// use it to prove that something was or was not contacted.
class ComfyUiWorkflowChannelTest : public testing::DesktopChannelTest {
 protected:
  ComfyUiWorkflowChannelTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  std::string origin() const {
    const std::string base = server_.base_url();
    // The cut goes by length and not by content, so it holds just as long as base_url ends in a
    // suffix of three characters. A base ending in ":5000/v1" gives one ending in ":5000".
    return base.substr(0, base.size() - 3);  // without "/v1"
  }
  fs::path workflows() const { return storage_plane::state_dir() / "comfyui-workflows"; }
  std::set<std::string> files() const {
    // A folder that does not exist reads as an empty set. Listing a directory that is not there
    // would be an error, and the folder need not exist before a first save or after the last
    // removal.
    return fs::exists(workflows()) ? testing::names_in(workflows()) : std::set<std::string>();
  }
  testing::FakeModelServer server_;
};

TEST_F(ComfyUiWorkflowChannelTest, InspectAgainstTheServerThenSaveAsImageModels) {
  start_desktop();
  // This call has to come before save_provider, as the refusal depends on no server having been
  // saved yet. It also must not reach the fake server, which the request count further down
  // confirms.
  EXPECT_EQ(refused("comfyui_workflow_inspect", bj::object{{"workflow", kWorkflow}}),
            "comfyui_not_saved: 请先在设置 → 本地能力里测试并保存 ComfyUI。");
  ok("save_provider",
     bj::object{{"providerName", "comfyui"},
                {"baseUrl", origin()},
                {"apiKey", "comfy-key"},
                {"apiType", "openai-completions"},
                {"models",
                 bj::array{bj::object{{"id", "sd_xl_base_1.0.safetensors"}, {"name", "SDXL"}}}}});
  // The reply is queued before the inspection, because the desktop asks for the catalogue while
  // that command is still running.
  testing::FakeModelReply info;
  info.content_type = "application/json";
  info.pieces = {std::string(kObjectInfo)};
  server_.push(info);
  const bj::value inspected =
      ok("comfyui_workflow_inspect", bj::object{{"workflow", kWorkflow}, {"name", "  My Flow  "}});
  EXPECT_EQ(inspected.at("name"), "My Flow");
  EXPECT_EQ(inspected.at("nodeCount"), 6);
  EXPECT_EQ(inspected.at("serverChecked"), true);
  EXPECT_EQ(bj::serialize(inspected.at("missing")), R"(["sd_xl_base_1.0.safetensors"])");
  EXPECT_EQ(bj::serialize(inspected.at("customNodes")), R"(["KSampler"])");
  EXPECT_EQ(inspected.at("slots").at("prompt").at("node"), "6");
  EXPECT_EQ(inspected.at("slots").at("output"), "9");
  // Two inspections were sent by now, and a single request has arrived: the refused one made no
  // contact, and the accepted one asked for the catalogue once.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/object_info");
  EXPECT_EQ(server_.requests()[0].header("authorization"), "Bearer comfy-key");

  // The slots go back into the save exactly as the inspection answered them, which ties the output
  // of one command to the input of the other.
  const bj::value slots = inspected.at("slots");
  const bj::value saved = ok(
      "comfyui_workflow_save",
      bj::object{
          {"input", bj::object{{"workflow", kWorkflow}, {"name", " My Flow "}, {"slots", slots}}}});
  const std::string id(saved.at("id").as_string());
  // The digit in the id is the number of picture slots, here the two image loaders. After the
  // colon come the slug of the trimmed name and eight characters that also begin the name of the
  // stored file.
  EXPECT_TRUE(id.starts_with("workflow-image-2:my-flow-")) << id;
  EXPECT_EQ(saved.at("name"), "My Flow");
  ASSERT_EQ(files().size(), 1u);
  const std::string digest = id.substr(id.size() - 8);
  EXPECT_TRUE(files().begin()->starts_with(digest));

  const bj::value again =
      ok("comfyui_workflow_save",
         bj::object{{"input",
                     bj::object{{"workflow", kWorkflow}, {"name", "My Flow"}, {"slots", slots}}}});
  // The same name and the same content would give the same id, so the second save gets "-2" behind
  // it. The provider now holds three models, and the listing below shows the two that are
  // workflows.
  EXPECT_EQ(again.at("id").as_string(), id + "-2");
  EXPECT_EQ(files().size(), 1u);  // one content, one file
  const bj::value listed = ok("comfyui_workflow_list", bj::object());
  ASSERT_EQ(listed.as_array().size(), 2u) << bj::serialize(listed);

  // Refused after the file was stored: the new file goes again, the saved one stays.
  const std::string other =
      std::string(kWorkflow).replace(std::string(kWorkflow).find("a cat"), 5, "a dog");
  EXPECT_EQ(refused("comfyui_workflow_save",
                    bj::object{{"input", bj::object{{"workflow", other},
                                                    {"name", "Other"},
                                                    {"slots", slots},
                                                    {"replaceId", "workflow-image-0:gone"}}}}),
            "comfyui_workflow_invalid: 要替换的工作流已经不在了。");
  EXPECT_EQ(files().size(), 1u);

  // Removing both models saves the provider and cleans the file they named.
  ok("comfyui_workflow_remove", bj::object{{"id", id}});
  EXPECT_EQ(files().size(), 1u);
  ok("comfyui_workflow_remove", bj::object{{"id", id + "-2"}});
  EXPECT_TRUE(files().empty());
}

// The address a save takes is one a job can use: one label under ".local" is this network's
// computer, a deeper name or a label starting with "-" is refused at save, not at the first job.
TEST_F(ComfyUiWorkflowChannelTest, SaveTakesOnlyTheLocalNamesAJobCanReach) {
  start_desktop();
  const auto save = [](std::string_view base_url) {
    return bj::object{
        {"providerName", "comfyui"},
        {"baseUrl", base_url},
        {"apiType", "openai-completions"},
        {"models", bj::array{bj::object{{"id", "sd_xl_base_1.0.safetensors"}, {"name", "SDXL"}}}}};
  };
  // The last two hosts break the label rule in other ways: "pc-" ends with a hyphen, and ".local"
  // has an empty label before the suffix.
  for (const char* url : {"http://a.b.local:8188", "http://-pc.local:8188", "http://pc-.local:8188",
                          "http://.local:8188"}) {
    EXPECT_TRUE(refused("save_provider", save(url)).starts_with("provider_endpoint_not_supported"))
        << url;
  }
  // Capital letters and a trailing slash do not stand in the way of an otherwise accepted name.
  EXPECT_EQ(ok("save_provider", save("http://My-PC.local:8188/")), "Provider comfyui 已保存");
}

TEST_F(ComfyUiWorkflowChannelTest, ReplacingKeepsThePlaceAndDropsTheOldRecipeAndFile) {
  std::string stopped;
  {
    // The server lives just for this block. Its address is copied out first, so what remains is an
    // origin that was real a moment ago and has nobody listening any more.
    testing::FakeModelServer gone;
    const std::string base = gone.base_url();
    stopped = base.substr(0, base.size() - 3);
  }
  start_desktop();
  ok("save_provider",
     bj::object{{"providerName", "comfyui"},
                {"baseUrl", stopped},
                {"apiType", "openai-completions"},
                {"models",
                 bj::array{bj::object{{"id", "sd_xl_base_1.0.safetensors"}, {"name", "SDXL"}}}}});
  // The server is not running: the detection alone.
  const bj::value inspected = ok("comfyui_workflow_inspect", bj::object{{"workflow", kWorkflow}});
  EXPECT_EQ(inspected.at("serverChecked"), false);
  EXPECT_EQ(bj::serialize(inspected.at("missing")), "[]");
  EXPECT_EQ(bj::serialize(inspected.at("customNodes")), "[]");
  EXPECT_EQ(inspected.at("name"), "");

  // Builds the slots by hand, with one picture slot for each node passed in. The length of that
  // list decides the digit in the model id: two nodes give "workflow-image-2", none gives
  // "workflow-image-0".
  const auto slots = [](std::initializer_list<std::string_view> image_nodes) {
    bj::array images;
    for (std::string_view node : image_nodes)
      images.push_back(bj::object{{"node", node}, {"input", "image"}});
    return bj::object{{"prompt", bj::object{{"node", "6"}, {"input", "text"}}},
                      {"images", std::move(images)},
                      {"seeds", bj::array{bj::object{{"node", "3"}, {"input", "seed"}}}},
                      {"output", "9"}};
  };
  // Saves a workflow and returns its id. The key "replaceId" is added just when a value is given,
  // so a plain save sends no such key at all.
  const auto save = [&](std::string_view workflow, std::string_view name, bj::object with,
                        std::optional<std::string> replace = std::nullopt) {
    bj::object input{{"workflow", workflow}, {"name", name}, {"slots", std::move(with)}};
    if (replace) input["replaceId"] = *replace;
    const bj::value r = ok("comfyui_workflow_save", bj::object{{"input", input}});
    return std::string(r.at("id").as_string());
  };
  std::string dog(kWorkflow);
  dog.replace(dog.find("a cat"), 5, "a dog");
  std::string owl(kWorkflow);
  owl.replace(owl.find("a cat"), 5, "an owl");
  const std::string edit = save(kWorkflow, "Edit", slots({"10", "11"}));
  const std::string other = save(dog, "Other", slots({}));
  EXPECT_TRUE(edit.starts_with("workflow-image-2:edit-")) << edit;
  EXPECT_TRUE(other.starts_with("workflow-image-0:other-")) << other;
  ASSERT_EQ(files().size(), 2u);
  const std::set<std::string> before = files();

  // A new workflow with one picture in place of the first: same slug, another image count.
  const std::string replaced = save(owl, "Edit again", slots({"10"}), edit);
  // The part behind the colon is taken over from the replaced id, although both the name and the
  // content have changed. An id "workflow-image-2:edit-" plus eight characters becomes
  // "workflow-image-1:edit-" plus the same eight.
  EXPECT_EQ(replaced, "workflow-image-1:" + edit.substr(edit.find(':') + 1));

  // The configuration as the program reads it back, recipes included.
  const bj::value document = commands::config::load_app_config(true).value();
  const bj::value& entry = document.at("models").at("providers").at("comfyui");
  std::vector<std::string> ids;
  for (const bj::value& model : entry.at("models").as_array()) {
    ids.emplace_back(model.at("id").as_string());
  }
  // The replacement stands where the first workflow stood, between the plain checkpoint and the
  // other workflow, and is not appended at the end.
  EXPECT_EQ(ids, (std::vector<std::string>{"sd_xl_base_1.0.safetensors", replaced, other}));
  const bj::object& specs = entry.at("media").at("image").at("modelSpecs").as_object();
  EXPECT_FALSE(specs.contains(edit));
  EXPECT_EQ(specs.at(replaced).at("workflow").at("name"), "Edit again");
  EXPECT_TRUE(specs.contains(other));
  EXPECT_EQ(bj::serialize(ok("comfyui_workflow_list", bj::object())),
            bj::serialize(bj::array{bj::object{{"id", other}, {"name", "Other"}},
                                    bj::object{{"id", replaced}, {"name", "Edit again"}}}));
  // The first workflow's file went with its recipe; the other one's stays.
  const std::set<std::string> after = files();
  ASSERT_EQ(after.size(), 2u);
  const std::string kept_digest(specs.at(other).at("workflow").at("digest").as_string());
  const std::string new_digest(specs.at(replaced).at("workflow").at("digest").as_string());
  // File names come from the digest kept in each recipe and not from the model id, which here
  // still carries the characters of the replaced workflow.
  EXPECT_EQ(after, (std::set<std::string>{kept_digest + ".json", new_digest + ".json"}));
  EXPECT_NE(before, after);
}

// A stored model whose entry names a key twice reads as an entry that does not read: a save
// keeps its id alone, where the parsed document would have handed on the key's last value.
TEST_F(ComfyUiWorkflowChannelTest, AStoredModelNamingAKeyTwiceReadsAsOneThatDoesNotRead) {
  std::string stopped;
  {
    testing::FakeModelServer gone;
    const std::string base = gone.base_url();
    stopped = base.substr(0, base.size() - 3);
  }
  start_desktop();
  ok("save_provider",
     bj::object{
         {"providerName", "comfyui"},
         {"baseUrl", stopped},
         {"apiType", "openai-completions"},
         {"models", bj::array{bj::object{{"id", "sd_xl_base_1.0.safetensors"}, {"name", "SDXL"}},
                              bj::object{{"id", "second"}, {"name", "Second"}}}}});
  const fs::path file = commands::config::nuvra_runtime_config_file();
  std::string text = testing::read_file(file);
  const std::size_t value = text.find("\"SDXL\"");
  ASSERT_NE(value, std::string::npos) << text;
  // Searching backwards from the value finds the key that belongs to it. The insertion then turns
  // the entry into one with "name" twice, first "Doubled" and then "SDXL", which text editing can
  // do and a JSON object in memory cannot.
  const std::size_t key = text.rfind("\"name\"", value);
  ASSERT_NE(key, std::string::npos);
  text.insert(key, "\"name\": \"Doubled\", ");
  testing::write_file(file, text);

  const bj::value saved = ok(
      "comfyui_workflow_save",
      bj::object{
          {"input",
           bj::object{{"workflow", kWorkflow},
                      {"name", "Edit"},
                      {"slots", bj::object{{"prompt", bj::object{{"node", "6"}, {"input", "text"}}},
                                           {"images", bj::array{}},
                                           {"seeds", bj::array{}},
                                           {"output", "9"}}}}}});
  ASSERT_TRUE(saved.is_object());
  const bj::value document = commands::config::load_app_config(true).value();
  const bj::array& models =
      document.at("models").at("providers").at("comfyui").at("models").as_array();
  ASSERT_EQ(models.size(), 3u) << bj::serialize(models);
  // The name equals the id, so neither "Doubled" nor "SDXL" was taken over. The neighbouring entry
  // keeps its own name, which shows that one unreadable entry does not affect the others.
  EXPECT_EQ(models[0].at("name"), "sd_xl_base_1.0.safetensors") << bj::serialize(models[0]);
  EXPECT_EQ(models[1].at("name"), "Second");
}

TEST_F(ComfyUiWorkflowChannelTest, AnAddressTheEndpointCheckRefusesIsNeverContacted) {
  // An address no ComfyUI server may have: the loopback fake under another scheme.
  testing::write_file(commands::config::nuvra_runtime_config_file(),
                      R"({"models":{"providers":{"comfyui":{"baseUrl":"ftp://)" +
                          origin().substr(7) + R"(","models":[]}}}})");
  start_desktop();
  const bj::value inspected = ok("comfyui_workflow_inspect", bj::object{{"workflow", kWorkflow}});
  EXPECT_EQ(inspected.at("serverChecked"), false);
  EXPECT_TRUE(inspected.at("missing").as_array().empty());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(refused("comfyui_workflow_inspect", bj::object{{"workflow", "{}"}}),
            "comfyui_workflow_invalid: 工作流需要 1–500 个节点。");
}

}  // namespace
}  // namespace nuvra
