// The ComfyUI recipe and imported-workflow records and the model entry: both forms, refused
// keys, defaults that a null does not take, and what is written reading back equal.
#include "commands/config/media_records.h"
#include "commands/config/model_routing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/record_cases.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::config {
namespace {

// Feeds JSON texts to the record reader and compares the outcome with an exact error message,
// where an empty message means the text must read. The two shared texts are valid records on their
// own, and the recipe cases splice the workflow into larger texts to reach nested reading. Each
// table goes through expect_reads, which picks the record type and hands the row to the shared
// record helper. After the recipe, slot and model entry tables, separate checks look at the values
// read and at what the writers give back.
const std::string kSlots = R"({"output":"9"})";
// Holds every key UserWorkflow requires, with slots cut down to the one key that has no default.
// It ends without a comma, so it fits both as an array element and as a member's value.
const std::string kWorkflow =
    R"({"slug":"s","name":"N","digest":"d","slots":{"output":"9"},"nodeTypes":["KSampler"],)"
    R"("modelFiles":[{"node":"4","classType":"CheckpointLoaderSimple","input":"ckpt_name","file":"m.safetensors"}]})";

// The type cannot be deduced from the arguments, so each call names it. The rows that pass
// text_error are arrays with too many elements: they expect "trailing characters" beside the
// length message.
template <class T>
void expect_reads(const std::string& text, const std::string& error,
                  const std::string& text_error = {}) {
  testing::expect_record_case<T>(text, error, text_error);
}

TEST(ComfyUiRecordsTest, RecipeReadsAndRefuses) {
  struct Case {
    std::string text, error, text_error = {};
  };
  // The recipe's array may stop early, so one element is enough, but an empty array still lacks
  // the kind and reports length 0. A null is fine for the optional workflow, yet refused for vae,
  // because a default replaces a missing key and not a null. The incomplete workflow names `name`
  // since slug, the field before it, is present.
  const std::vector<Case> cases = {
      {R"({"kind":"wan22_ti2v_5b_v1"})", ""},
      {R"(["wan22_ti2v_5b_v1"])", ""},
      {R"(["k","d","t","v","a","l",)" + kWorkflow + "]", ""},
      {R"({"kind":"user_workflow_v1","workflow":null})", ""},
      {R"({"kind":"user_workflow_v1","workflow":)" + kWorkflow + "}", ""},
      {R"({"kind":"k","vae":null})", "invalid type: null, expected a string"},
      {R"({"kind":"k","model":"x"})",
       "unknown field `model`, expected one of `kind`, `diffusionModel`, `textEncoder`, `vae`, "
       "`audioVae`, `turboLora`, `workflow`"},
      {R"({"vae":"v"})", "missing field `kind`"},
      {R"([])", "invalid length 0, expected struct ComfyUiModelSpec with 7 elements"},
      {R"(["k","d","t","v","a","l",null,1])", "invalid length 8, expected fewer elements in array",
       "trailing characters"},
      {R"({"kind":"user_workflow_v1","workflow":{"slug":"s"}})", "missing field `name`"},
      {R"("k")", "invalid type: string \"k\", expected struct ComfyUiModelSpec"},
  };
  for (const Case& c : cases) expect_reads<ComfyUiModelSpec>(c.text, c.error, c.text_error);

  // The one-element array leaves the three file names empty and the optional members absent, so
  // writing gives an object with the kind alone. The array form is not kept.
  const ComfyUiModelSpec bare = from_json_text<ComfyUiModelSpec>(R"(["wan22_ti2v_5b_v1"])").value();
  EXPECT_EQ(bare, ComfyUiModelSpec{.kind = "wan22_ti2v_5b_v1"});
  EXPECT_EQ(json::write(to_json_value(bare)), R"({"kind":"wan22_ti2v_5b_v1"})");
  const auto imported = from_json_text<ComfyUiModelSpec>(
                            R"({"kind":"user_workflow_v1","workflow":)" + kWorkflow + "}")
                            .value();
  // The value writer puts keys in alphabetical order, so digest comes before modelFiles here
  // although slug is declared first. The recipe's empty members disappear, but the slots have no
  // omission rule and appear in full, with null and [] for what the input left out.
  EXPECT_EQ(
      json::write(to_json_value(imported)),
      R"({"kind":"user_workflow_v1","workflow":{"digest":"d","modelFiles":[{"classType":"CheckpointLoaderSimple","file":"m.safetensors","input":"ckpt_name","node":"4"}],)"
      R"("name":"N","nodeTypes":["KSampler"],"slots":{"images":[],"negative":null,"output":"9","prompt":null,"seeds":[],"size":null},"slug":"s"}})");
}

TEST(ComfyUiRecordsTest, WorkflowSlotsAndFilesReadAndRefuse) {
  struct Case {
    std::string text, error, text_error = {};
  };
  // Slots must reach the output even in array form, which is its sixth element. With one element
  // given, the next four are filled by defaults and the failure is still counted at length 5, not
  // 1. The third row mixes forms: an object whose images list holds a slot written as an array.
  const std::vector<Case> slots = {
      {kSlots, ""},
      {R"([null,null,[],[],null,"9"])", ""},
      {R"({"prompt":{"node":"6","input":"text"},"images":[["10","image"]],"size":"5","output":"9"})",
       ""},
      {R"({"prompt":null})", "missing field `output`"},
      {R"({"images":null,"output":"9"})", "invalid type: null, expected a sequence"},
      {R"({"output":"9","extra":1})",
       "unknown field `extra`, expected one of `prompt`, `negative`, `images`, `seeds`, `size`, "
       "`output`"},
      {R"([null,null,[],[],null])", "invalid length 5, expected struct Slots with 6 elements"},
      // Everything before the output has a default, so a short array misses the output.
      {R"([])", "invalid length 5, expected struct Slots with 6 elements"},
      {R"([{"node":"6","input":"text"}])", "invalid length 5, expected struct Slots with 6 elements"},
  };
  for (const Case& c : slots) expect_reads<Slots>(c.text, c.error, c.text_error);
  // The same value is written twice to pin both key orders: alphabetical through a JSON value
  // here, declared order through direct text below.
  EXPECT_EQ(json::write(to_json_value(from_json_text<Slots>(kSlots).value())),
            R"({"images":[],"negative":null,"output":"9","prompt":null,"seeds":[],"size":null})");
  EXPECT_EQ(to_json_text(from_json_text<Slots>(kSlots).value()),
            R"({"prompt":null,"negative":null,"images":[],"seeds":[],"size":null,"output":"9"})");

  // With just two known keys the message says "`node` or `input`" in place of the "expected one
  // of" list. Neither field has a default, so the short array stops at its real length, 1.
  const std::vector<Case> others = {
      {R"({"node":"1","input":"a","x":0})", "unknown field `x`, expected `node` or `input`"},
      {R"(["1"])", "invalid length 1, expected struct Slot with 2 elements"},
  };
  for (const Case& c : others) expect_reads<Slot>(c.text, c.error, c.text_error);
  expect_reads<ModelFile>(R"({"node":"1","input":"a","file":"f"})", "missing field `classType`");
  expect_reads<ModelFile>(R"({"node":"1","classType":"c","input":"a","file":"f","size":1})",
                          "unknown field `size`, expected one of `node`, `classType`, `input`, "
                          "`file`");
  // Array elements follow the order of the field list: node, classType, input, file. Reordering
  // that list would change what stored arrays mean.
  expect_reads<ModelFile>(R"(["1","c","a","f"])", "");
  expect_reads<UserWorkflow>(kWorkflow, "");
  // Nothing in a workflow defaults, so empty lists must be given. Leaving out the last one, as the
  // next case does, is refused at length 5.
  expect_reads<UserWorkflow>(R"(["s","N","d",{"output":"9"},[],[]])", "");
  expect_reads<UserWorkflow>(R"(["s","N","d",{"output":"9"},[]])",
                             "invalid length 5, expected struct UserWorkflow with 6 elements");
  // A failure deep inside fails the whole recipe.
  expect_reads<ComfyUiModelSpec>(
      R"({"kind":"user_workflow_v1","workflow":["s","N","d",{"output":"9","prompt":{"node":"1"}},[],[]]})",
      "missing field `input`");
}

TEST(ModelEntryRecordsTest, EntryAndCostReadAndRefuse) {
  struct Case {
    std::string text, error, text_error = {};
  };
  // Unlike the recipe, the model entry and its cost skip unknown keys. The context window is a
  // 32-bit unsigned number: 4294967295 reads, while 4294967296, -1 and 128000.5 are refused. A
  // cost array may be short, as in [1.5,2], but five elements are too many.
  const std::vector<Case> cases = {
      {R"({"id":"m","name":"M"})", ""},
      {R"(["m","M"])", ""},
      {R"({"id":"m","name":"M","provider":"p","cost":{"extra":1}})", ""},
      {R"({"id":"m","name":"M","cost":{"input":3},"reasoning":null,"contextWindow":4294967295})",
       ""},
      {R"(["m","M","openai-completions",["text"],1,2,true,[1.5,2]])", ""},
      {R"({"id":"m"})", "missing field `name`"},
      {R"(["m"])", "invalid length 1, expected struct ModelConfig with 8 elements"},
      {R"(["m","M",null,[],null,null,null,null,1])",
       "invalid length 9, expected fewer elements in array", "trailing characters"},
      {R"({"id":"m","name":"M","input":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"m","name":"M","cost":{"input":null}})", "invalid type: null, expected f64"},
      {R"({"id":"m","name":"M","contextWindow":128000.5})",
       "invalid type: floating point `128000.5`, expected u32"},
      {R"({"id":"m","name":"M","contextWindow":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id":"m","name":"M","contextWindow":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","name":"M","cost":[1,2,3,4,5]})",
       "invalid length 5, expected fewer elements in array", "trailing characters"},
  };
  for (const Case& c : cases) expect_reads<ModelConfig>(c.text, c.error, c.text_error);

  const ModelConfig bare = from_json_text<ModelConfig>(R"(["m","M"])").value();
  EXPECT_EQ(bare, (ModelConfig{.id = "m", .name = "M"}));
  // The entry omits nothing: each absent member is written as null or [], so the output shows the
  // full field list in declared order.
  EXPECT_EQ(to_json_text(bare),
            R"({"id":"m","name":"M","api":null,"input":[],"contextWindow":null,"maxTokens":null,)"
            R"("reasoning":null,"cost":null})");
  const ModelConfig priced =
      from_json_text<ModelConfig>(R"({"id":"m","name":"M","cost":{"input":3}})").value();
  // Prices that are not given become 0, and the integer 3 is held as a double, which is why the
  // text below has 3.0.
  EXPECT_EQ(priced.cost, (ModelCostConfig{3.0, 0, 0, 0}));
  EXPECT_NE(to_json_text(priced).find(
                R"("cost":{"input":3.0,"output":0.0,"cacheRead":0.0,"cacheWrite":0.0})"),
            std::string::npos);
  // An empty cost object yields a cost with all prices zero, which differs from the null written
  // when there is no cost.
  EXPECT_EQ(from_json_text<ModelConfig>(R"({"id":"m","name":"M","cost":{}})")->cost,
            ModelCostConfig{});
}

}  // namespace
}  // namespace nuvra::commands::config
