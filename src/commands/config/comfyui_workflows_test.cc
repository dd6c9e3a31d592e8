// ComfyUI workflow import: format checks, node order, detection with markers and upstream
// search, slot validation, names, and the stored files named by their digest.
#include "commands/config/comfyui_workflows.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <fmt/format.h>

#include "testing/files.h"
#include "testing/test_environment.h"
#include "utils/hash.h"
#include "commands/config/comfyui_models.h"

namespace nuvra::commands::config {
namespace {

// Checkpoint, prompt and negative text, sampler, latent and save.
constexpr std::string_view kGraph = R"({
  "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "sd_xl_base_1.0.safetensors"}},
  "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
  "7": {"class_type": "CLIPTextEncode", "inputs": {"text": "blurry", "clip": ["4", 1]}},
  "5": {"class_type": "EmptyLatentImage", "inputs": {"width": 1024, "height": 1024, "batch_size": 1}},
  "3": {"class_type": "KSampler", "inputs": {"seed": 7, "model": ["4", 0], "positive": ["6", 0],
        "negative": ["7", 0], "latent_image": ["5", 0]}},
  "8": {"class_type": "VAEDecode", "inputs": {"samples": ["3", 0], "vae": ["4", 2]}},
  "10": {"class_type": "LoadImage", "inputs": {"image": "a.png"}, "_meta": {"title": "NUVRA: Image2"}},
  "11": {"class_type": "LoadImage", "inputs": {"image": "b.png"}, "_meta": {"title": "nuvra:image1"}},
  "12": {"class_type": "LoadImage", "inputs": {"image": "c.png"}, "_meta": {"title": "nuvra:image5"}},
  "9": {"class_type": "SaveImage", "inputs": {"images": ["8", 0]}}
})";

// Returns a value, so it cannot use ASSERT_*, which needs a void function. A failed parse is
// recorded as a non-fatal failure carrying the parser's message, and the empty map lets the
// calling test run on without reading a missing result.
ComfyUiNodeMap parsed(std::string_view text) {
  auto nodes = parse_comfyui_api_workflow(text);
  EXPECT_TRUE(nodes) << nodes.error().text();
  return nodes ? *nodes : ComfyUiNodeMap();
}

TEST(ComfyUiGraphInspectionTest, NodePredicates) {
  const ComfyUiNodeMap nodes = parsed(R"({
    "1": {"class_type": "EmptySD3LatentImage", "inputs": {"width": 1024, "height": 576}},
    "2": {"class_type": "EmptySD3LatentImage", "inputs": {"width": ["9", 0], "height": 576}},
    "3": {"class_type": "EmptyImage", "inputs": {"width": 8, "height": 8}},
    "4": {"class_type": "SamplerCustom", "inputs": {"positive": ["6", 0]}},
    "5": {"class_type": "CFGGuider", "inputs": {"positive": "text"}},
    "6": {"class_type": "KSampler", "inputs": {"positive": "text"}},
    "9": {"class_type": "PrimitiveInt", "inputs": {"value": 3}}
  })");
  // Node 1 passes on class name and integer sizes. Node 2 has the right class but takes its width
  // from a link, node 3 has plain sizes but no "Latent" in its class, and "404" is not in the
  // graph, which gives false rather than an error.
  EXPECT_TRUE(is_empty_latent_node(nodes, "1"));
  EXPECT_FALSE(is_empty_latent_node(nodes, "2"));
  EXPECT_FALSE(is_empty_latent_node(nodes, "3"));
  EXPECT_FALSE(is_empty_latent_node(nodes, "404"));
  // Node 4 qualifies by its linked "positive" input alone, node 5 by its class alone, since its
  // "positive" is plain text. Node 6 has neither, so a plain "positive" value is not enough.
  EXPECT_TRUE(is_guider_node(nodes, "4"));
  EXPECT_TRUE(is_guider_node(nodes, "5"));
  EXPECT_FALSE(is_guider_node(nodes, "6"));

  // "Short" is one letter short of the module prefix, "Core" is a built-in module, and the entry
  // of "Odd" is a string where an object is expected. Together with the absent "Missing" they must
  // all give false without throwing.
  const boost::json::value info = boost::json::parse(R"({
    "Custom": {"python_module": "custom_nodes.x"}, "Short": {"python_module": "custom_node"},
    "Core": {"python_module": "nodes"}, "Odd": "custom_nodes.x"})");
  EXPECT_TRUE(is_custom_node(info, "Custom"));
  for (const char* name : {"Short", "Core", "Odd", "Missing"}) EXPECT_FALSE(is_custom_node(info, name)) << name;
  EXPECT_EQ(comfyui_workflow_changed_error().text(), kComfyUiWorkflowChanged);
}

TEST(ComfyUiGraphInspectionTest, UpstreamSearchIsBreadthFirstAndBounded) {
  // The sampler's positive input leads through a guider to two encoders; the nearer one wins.
  const ComfyUiNodeMap graph = parsed(R"({
    "s": {"class_type": "SamplerCustom", "inputs": {"guider": ["g", 0], "seed": 1}},
    "g": {"class_type": "BasicGuider", "inputs": {"conditioning": ["c", 0], "model": ["m", 0]}},
    "c": {"class_type": "ConditioningCombine", "inputs": {"a": ["deep", 0], "b": ["near", 0]}},
    "near": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat"}},
    "deep": {"class_type": "Wrapper", "inputs": {"inner": ["far", 0]}},
    "far": {"class_type": "CLIPTextEncode", "inputs": {"prompt": "a dog"}},
    "m": {"class_type": "UNETLoader", "inputs": {"text": "not a prompt"}}
  })");
  // From "g" the links lead to "c" and "m", then from "c" to "deep" and "near". "far" lies one
  // level below "deep", so a depth-first walk would reach it first and answer with its "prompt".
  // "m" is nearer than both encoders and has a "text" input, yet it must not be taken for a
  // prompt.
  EXPECT_EQ(find_upstream_node(graph, "s", "guider"), std::make_pair(std::string("near"), std::string("text")));
  // "seed" holds a plain number and "missing" does not exist, so neither gives a link to start
  // from and the result is empty.
  EXPECT_FALSE(find_upstream_node(graph, "s", "seed"));
  EXPECT_FALSE(find_upstream_node(graph, "s", "missing"));

  // A cycle ends the search.
  const ComfyUiNodeMap cycle = parsed(R"({
    "a": {"class_type": "Pass", "inputs": {"x": ["b", 0]}},
    "b": {"class_type": "Pass", "inputs": {"x": ["a", 0]}}
  })");
  EXPECT_FALSE(find_upstream_node(cycle, "a", "x"));

  // A chain whose prompt sits at node n is found only while n is among the first 64 examined.
  const auto chain = [](int prompt_at) {
    // Builds n0 to n70, each linked to the next through "x". The prompt node has no link, so the
    // nodes after it cannot be reached but still have to parse.
    std::string text = "{";
    for (int i = 0; i <= 70; ++i) {
      if (i > 0) text += ",";
      if (i == prompt_at) {
        text += fmt::format(R"("n{}": {{"class_type": "CLIPTextEncode", "inputs": {{"text": "p"}}}})", i);
      } else if (i == 70) {
        // The last node gets no input, because a link to n71 would name a node that does not exist
        // and the parser would refuse the whole graph.
        text += R"("n70": {"class_type": "Pass", "inputs": {}})";
      } else {
        // The doubled braces are fmt's escape for literal ones; only the single pairs are filled
        // with i and i + 1.
        text += fmt::format(R"("n{}": {{"class_type": "Pass", "inputs": {{"x": ["n{}", 0]}}}})", i, i + 1);
      }
    }
    return text + "}";
  };
  // The start node is not counted: the search begins at the target of n0's "x", so n1 is the first
  // node examined and n64 the 64th. With the prompt at n65 the limit is used up one node too
  // early.
  EXPECT_EQ(find_upstream_node(parsed(chain(64)), "n0", "x"), std::make_pair(std::string("n64"), std::string("text")));
  EXPECT_FALSE(find_upstream_node(parsed(chain(65)), "n0", "x"));
}

TEST(ComfyUiWorkflowImportTest, FormatChecks) {
  const std::string prefix = "comfyui_workflow_invalid: ";
  const std::pair<std::string, std::string> cases[] = {
      {"nope", "这不是有效的 JSON 文件。"},
      {"[1]", "这不是 ComfyUI 的 API 格式工作流。"},
      {R"({"nodes":[],"links":[]})", "这是界面格式的工作流。请在 ComfyUI 里用「导出（API）」重新导出。"},
      {R"({"nodes":[]})", "这不是 ComfyUI 的 API 格式工作流。请在 ComfyUI 里用「导出（API）」导出。"},
      {"{}", "工作流需要 1–500 个节点。"},
      {R"({"a\u0085":{"class_type":"X","inputs":{}}})", "节点编号无效。"},
      {R"({"1":{"class_type":"","inputs":{}}})", "节点类型无效。"},
      {R"({"1":{"class_type":"X","inputs":{"a":["2",0]}}})", "节点 1 连到了不存在的节点 2。"},
  };
  for (const auto& [text, message] : cases) {
    auto nodes = parse_comfyui_api_workflow(text);
    ASSERT_FALSE(nodes) << text;
    EXPECT_EQ(nodes.error().text(), prefix + message) << text;
  }
  // The size limit is inclusive.
  std::string exact = R"({"1":{"class_type":"X","inputs":{"t":")";
  const std::string tail = R"("}}})";
  // Fills the text value so that head, filler and tail add up to exactly 524288 bytes. The space
  // appended below is legal JSON whitespace, so the 524289th byte can only fail for its size.
  exact += std::string(kComfyUiWorkflowMaxBytes - exact.size() - tail.size(), 'x') + tail;
  EXPECT_TRUE(parse_comfyui_api_workflow(exact));
  EXPECT_EQ(parse_comfyui_api_workflow(exact + " ").error().text(),
            prefix + "工作流文件超过 512 KB。");
}

TEST(ComfyUiWorkflowImportTest, NodeOrderIsNumericThenText) {
  const ComfyUiNodeMap nodes = parsed(
      R"({"a":{"class_type":"X","inputs":{}},"10":{"class_type":"X","inputs":{}},)"
      R"("2":{"class_type":"X","inputs":{}},"+3":{"class_type":"X","inputs":{}}})");
  // "+3" is read as the number 3 and sorts between 2 and 10; "a" is no number and comes last. The
  // map's own byte order would be "+3", "10", "2", "a", so callers that want this order cannot
  // just iterate the map.
  EXPECT_EQ(sorted_comfyui_node_ids(nodes), (std::vector<std::string>{"2", "+3", "10", "a"}));
}

TEST(ComfyUiWorkflowImportTest, DetectionWithMarkersAndUpstreamSearch) {
  const ComfyUiNodeMap nodes = parsed(kGraph);
  auto detected = detect_comfyui_workflow_slots(nodes);
  ASSERT_TRUE(detected) << detected.error().text();
  const Slots& s = detected->slots;
  // No title marks a text slot, so both come from the links of sampler 3: "positive" leads to node
  // 6 and "negative" to node 7. The two encoders have the same class, and only the link tells them
  // apart.
  EXPECT_EQ(s.prompt, (Slot{"6", "text"}));
  EXPECT_EQ(s.negative, (Slot{"7", "text"}));
  // image1 before image2; image5 is no marker.
  EXPECT_EQ(s.images, (std::vector<Slot>{{"11", "image"}, {"10", "image"}}));
  EXPECT_EQ(s.seeds, (std::vector<Slot>{{"3", "seed"}}));
  EXPECT_EQ(s.size, "5");
  EXPECT_EQ(s.output, "9");
  // Two nodes carry a valid image marker, but the kind is listed once; slots found without a
  // marker are not listed.
  EXPECT_EQ(detected->marked, (std::vector<std::string>{"image"}));
  // Candidates include node 12, although its marker number 5 is above the limit of 4 images and
  // gives it no slot. They start with node 10, while the slots above follow the marker numbers and
  // start with node 11. Titles keep their original letter case.
  ASSERT_EQ(detected->candidates.images.size(), 3u);
  EXPECT_EQ(detected->candidates.images[0].title, "NUVRA: Image2");
  EXPECT_EQ(detected->candidates.texts.size(), 2u);  // no Load/Save node, no linked text
  // Types are not in node order, where KSampler (node 3) would lead. By bytes "CL" comes before
  // "Ch", which puts CLIPTextEncode ahead of CheckpointLoaderSimple.
  EXPECT_EQ(comfyui_node_types(nodes).front(), "CLIPTextEncode");
  // Only the checkpoint counts as a model file; the pictures named by the LoadImage nodes do not.
  // The assertion stops the test before index 0 is read from an empty list.
  ASSERT_EQ(comfyui_model_file_refs(nodes).size(), 1u);
  EXPECT_EQ(comfyui_model_file_refs(nodes)[0].file, "sd_xl_base_1.0.safetensors");
  // Whatever detection proposes has to pass the check applied to chosen slots, so unedited
  // proposals can be accepted as they are.
  EXPECT_TRUE(validate_comfyui_workflow_slots(nodes, s));
}

TEST(ComfyUiWorkflowImportTest, LinkedTextIsFoundUpstreamAndAmbiguityStaysEmpty) {
  // The encoder's "text" is itself a link, so node 2 has no text to replace and the search goes on
  // to the "value" of node 1. Both samplers arrive there, and equal results count as one.
  const ComfyUiNodeMap linked = parsed(R"({
    "1": {"class_type": "PrimitiveString", "inputs": {"value": "hello"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"text": ["1", 0]}},
    "3": {"class_type": "KSampler", "inputs": {"positive": ["2", 0], "seed": 1}},
    "4": {"class_type": "KSampler", "inputs": {"positive": ["2", 0], "seed": 2}},
    "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0]}}})");
  auto d = detect_comfyui_workflow_slots(linked);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->slots.prompt, (Slot{"1", "value"}));  // two samplers, one result
  const ComfyUiNodeMap two = parsed(R"({
    "1": {"class_type": "CLIPTextEncode", "inputs": {"text": "a"}},
    "2": {"class_type": "CLIPTextEncode", "inputs": {"text": "b"}},
    "3": {"class_type": "KSampler", "inputs": {"positive": ["1", 0]}},
    "4": {"class_type": "KSampler", "inputs": {"positive": ["2", 0]}},
    "5": {"class_type": "KSampler", "inputs": {"positive": ["1", 0]}},
    "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0]}}})");
  // Samplers 3 and 5 lead to node 1 and sampler 4 to node 2. There is no majority vote: two
  // different results leave the slot empty, while detection as a whole still succeeds.
  EXPECT_EQ(detect_comfyui_workflow_slots(two)->slots.prompt, std::nullopt);
}

TEST(ComfyUiWorkflowImportTest, VideoWorkflowsAndValidation) {
  const std::string prefix = "comfyui_workflow_invalid: ";
  EXPECT_EQ(detect_comfyui_workflow_slots(parsed(
                R"({"1":{"class_type":"SaveVideo","inputs":{}}})")).error().text(),
            prefix + "出视频的工作流还不能导入，这一版只支持出图（SaveImage）。");
  EXPECT_EQ(detect_comfyui_workflow_slots(parsed(
                R"({"1":{"class_type":"PreviewImage","inputs":{}}})")).error().text(),
            prefix + "工作流里没有保存图片的节点（SaveImage）。");
  // A video node does not spoil a workflow that also has a SaveImage node, so detection succeeds
  // here. Picking the video node as the output is then refused by the slot check, whose message is
  // worded differently from the one of detection.
  const ComfyUiNodeMap both = parsed(
      R"({"1":{"class_type":"SaveVideo","inputs":{}},"2":{"class_type":"SaveImage","inputs":{}}})");
  ASSERT_TRUE(detect_comfyui_workflow_slots(both));
  Slots video;
  video.output = "1";
  EXPECT_EQ(validate_comfyui_workflow_slots(both, video).error().text(),
            prefix + "出视频的工作流还不能导入，这一版只支持出图。");

  const ComfyUiNodeMap nodes = parsed(kGraph);
  Slots five;
  five.output = "9";
  // These slots name a node that does not exist, yet the expected error is the one about the
  // count, so the limit of 4 has to be tested before the single slots are looked up.
  five.images.assign(5, Slot{"nope", "x"});
  EXPECT_EQ(validate_comfyui_workflow_slots(nodes, five).error().text(), prefix + "最多 4 张参考图。");
  Slots same;
  same.output = "9";
  same.prompt = Slot{"6", "text"};
  same.negative = Slot{"6", "text"};
  EXPECT_EQ(validate_comfyui_workflow_slots(nodes, same).error().text(),
            prefix + "提示词和反向提示词不能是同一个地方。");
  Slots twice;
  twice.output = "9";
  // Node 10 is a valid image slot by itself; only its second use is the error.
  twice.images = {{"10", "image"}, {"10", "image"}};
  EXPECT_EQ(validate_comfyui_workflow_slots(nodes, twice).error().text(),
            prefix + "同一个 LoadImage 节点只能用一次。");
  Slots no_output;
  EXPECT_EQ(validate_comfyui_workflow_slots(nodes, no_output).error().text(),
            prefix + "请选择交回结果的输出节点。");

  // Each character takes three bytes in UTF-8, so the name is 180 bytes long but 60 characters.
  // The limit counts characters, after the surrounding spaces are removed; the 61st is refused,
  // and so is a name that is empty once trimmed.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "图";
  EXPECT_EQ(validate_comfyui_workflow_name(" " + sixty + " ").value(), sixty);
  EXPECT_FALSE(validate_comfyui_workflow_name(sixty + "图"));
  EXPECT_FALSE(validate_comfyui_workflow_name("   "));
}

class ComfyUiWorkflowFilesTest : public nuvra::testing::TestEnvironment {};

TEST_F(ComfyUiWorkflowFilesTest, StoredOnceLoadedOnlyUnchanged) {
  const auto folder = temp_path() / "wf";
  const std::string bytes = comfyui_workflow_canonical_bytes(parsed(kGraph));
  EXPECT_EQ(bytes.find("\n"), std::string::npos);  // compact
  // "10" sorts before "3" as text, and "_meta" before "class_type" because "_" has a lower byte
  // value than "c". A fixed key order gives the same bytes, and so the same digest, however the
  // export ordered its keys.
  EXPECT_TRUE(bytes.starts_with(R"({"10":{"_meta":)"));  // keys in byte order
  auto digest = store_imported_comfyui_workflow(folder, bytes);
  ASSERT_TRUE(digest) << digest.error().text();
  EXPECT_EQ(*digest, sha256_hex_of_bytes(bytes));
  const auto file = folder / (*digest + ".json");
  // Taken before the second store, so that an unchanged time shows the existing file was left
  // alone and not written again.
  const auto written = std::filesystem::last_write_time(file);
  EXPECT_EQ(store_imported_comfyui_workflow(folder, bytes).value(), *digest);
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  EXPECT_TRUE(load_imported_comfyui_workflow(folder, *digest));

  // A digest is accepted in lower case only, even where the file system would find the file under
  // either spelling. The condition covers a digest made of digits alone, which has no other
  // spelling.
  std::string upper = *digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != *digest) {
    EXPECT_EQ(load_imported_comfyui_workflow(folder, upper).error().text(), kComfyUiWorkflowChanged);
  }
  std::string changed = bytes;
  // Flips one bit in the middle, so the length stays the same and only the recomputed hash can
  // reveal the change.
  changed[changed.size() / 2] ^= 1;
  nuvra::testing::write_file(file, changed);
  EXPECT_EQ(load_imported_comfyui_workflow(folder, *digest).error().text(), kComfyUiWorkflowChanged);

  // One byte more than 1 MiB (1048576). The file is stored under its true digest, so the refusal
  // cannot come from a digest mismatch.
  const std::string big(1048577, ' ');
  const std::string big_digest = sha256_hex_of_bytes(big);
  nuvra::testing::write_file(folder / (big_digest + ".json"), big);
  EXPECT_EQ(load_imported_comfyui_workflow(folder, big_digest).error().text(),
            kComfyUiWorkflowChanged);

  nuvra::testing::write_file(folder / "keep.json", "{}");
  nuvra::testing::write_file(folder / "x.json.partial", "{}");
  nuvra::testing::write_file(folder / "note.txt", "");
  // The folder also holds the altered workflow and the big file at this point. Neither digest is
  // in the keep set, so both go, while "x.json.partial" and "note.txt" stay although nothing keeps
  // them.
  clean_comfyui_workflow_folder(folder, {"keep"});
  EXPECT_EQ(nuvra::testing::names_in(folder),
            (std::set<std::string>{"keep.json", "note.txt", "x.json.partial"}));
}

TEST_F(ComfyUiWorkflowFilesTest, CleanupKeepsWhatADigestInUseNames) {
  const auto folder = temp_path() / "clean";
  for (const char* name : {"a1.json", "b2.json", "c3.json", "c3.json.partial", "notes.txt",
                           "c3.json.json", "a1.json.json", "a1.partial.json"}) {
    // "c3.json.json" reduces to "c3" and is deleted, "a1.json.json" reduces to the kept "a1" and
    // stays. "a1.partial.json" ends in ".json" and reduces to "a1.partial", which is not kept, so
    // it goes, unlike "c3.json.partial".
    nuvra::testing::write_file(folder / name, "{}");
  }
  // A folder whose name looks like a stored workflow that is not kept; it has to survive because
  // only files are deleted.
  std::filesystem::create_directories(folder / "c3dir.json");
  clean_comfyui_workflow_folder(folder, {"a1", "b2"});
  EXPECT_EQ(nuvra::testing::names_in(folder),
            (std::set<std::string>{"a1.json", "b2.json", "c3.json.partial", "notes.txt",
                                   "a1.json.json", "c3dir.json"}));
  // A folder that cannot be listed is no error.
  clean_comfyui_workflow_folder(folder / "missing", {});
}

TEST(ComfyUiWorkflowSlugTest, NamesLowerCasedCharacterByCharacter) {
  // 64 hex characters like a real SHA-256, of which only the first eight appear in a slug.
  const std::string digest = "a1b2c3d4" + std::string(56, '0');
  const std::pair<std::string, std::string> cases[] = {
      // Capital I with dot lower-cases to "i" and a combining dot, which is no letter.
      {"\u0130stanbul", "i-stanbul-a1b2c3d4"},
      // The Kelvin sign lower-cases to an ASCII "k".
      {"\u212Aelvin 2", "kelvin-2-a1b2c3d4"},
      {"--Lead  and   trail--", "lead-and-trail-a1b2c3d4"},
      {"Émile Zola", "mile-zola-a1b2c3d4"},
      {"图 A", "a-a1b2c3d4"},
      // Cut at 39 characters, a trailing "-" then removed.
      {std::string(38, 'b') + " c", std::string(38, 'b') + "-a1b2c3d4"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(comfyui_workflow_slug(name, digest), want) << name;
    // Whatever the builder returns must also satisfy the slug check, so changing the rules of one
    // means changing the other.
    EXPECT_TRUE(is_comfyui_workflow_slug(want)) << want;
  }
}

TEST(ComfyUiWorkflowSlugTest, SlugsAndRecords) {
  const std::string digest = "a1b2c3d4" + std::string(56, '0');
  EXPECT_EQ(comfyui_workflow_slug("My Flow!", digest), "my-flow-a1b2c3d4");
  // No character of this name survives, so "wf" takes the place of the empty name part.
  EXPECT_EQ(comfyui_workflow_slug("只有中文", digest), "wf-a1b2c3d4");
  const std::string slug = comfyui_workflow_slug(std::string(50, 'Q'), digest);
  // The name part is cut from 50 to 39 characters; with the hyphen and eight digest characters
  // that makes 39 + 1 + 8 = 48.
  EXPECT_EQ(slug, std::string(39, 'q') + "-a1b2c3d4");
  EXPECT_EQ(slug.size(), 48u);
  EXPECT_TRUE(is_comfyui_workflow_slug(slug));

  UserWorkflow w{"my-flow-a1b2c3d4", " My Flow ", digest, {}, {}, {}};
  w.slots.output = "9";
  w.slots.images = {{"10", "image"}};
  // The model id has to agree with the record: one image slot gives "workflow-image-1", followed
  // by the slug. With 0 in its place the same record is refused. The spaces around the name are no
  // obstacle.
  EXPECT_TRUE(validate_user_workflow_record(w, "workflow-image-1:my-flow-a1b2c3d4"));
  EXPECT_FALSE(validate_user_workflow_record(w, "workflow-image-0:my-flow-a1b2c3d4"));
  // Only the letter case changes, so the hex value is the same, but a record must hold its digest
  // in lower case.
  w.digest[0] = 'A';
  EXPECT_EQ(validate_user_workflow_record(w, "workflow-image-1:my-flow-a1b2c3d4").error().text(),
            kComfyUiWorkflowIncomplete);
}

}  // namespace
}  // namespace nuvra::commands::config
