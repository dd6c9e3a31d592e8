// ComfyUI workflow import and the stored workflow files.
#include "commands/config/comfyui_workflows.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "commands/config/comfyui_model_discovery.h"
#include "commands/config/comfyui_models.h"
#include "storage/atomic_file.h"
#include "storage_plane/roots.h"
#include "utils/hash.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::config {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Starts every message built by invalid(), and the tests compare the complete text, so changing it
// changes what callers see.
constexpr std::string_view kInvalid = "comfyui_workflow_invalid: ";
// Compared with text that was already lower-cased, so a new entry must be lower case and include
// its dot.
constexpr std::array<std::string_view, 8> kModelExtensions = {
    ".safetensors", ".ckpt", ".pt", ".pth", ".bin", ".gguf", ".sft", ".onnx"};
// Matched exactly, including case. These classes choose the error when no image output exists, and
// they are refused as the output slot.
constexpr std::array<std::string_view, 5> kVideoClasses = {
    "SaveVideo", "SaveWEBM", "SaveAnimatedWEBP", "SaveAnimatedPNG", "VHS_VideoCombine"};
// Counts distinct visited nodes per search, not links or depth.
constexpr std::size_t kUpstreamLimit = 64;
// In bytes, 1 MiB. A larger stored file is reported as changed rather than read.
constexpr std::size_t kLoadLimit = 1048576;

Error invalid(std::string_view message) { return Error(std::string(kInvalid) + std::string(message)); }

bool is_video_class(std::string_view c) {
  return std::find(kVideoClasses.begin(), kVideoClasses.end(), c) != kVideoClasses.end();
}

// Looks only at the ending and ignores case, so "SDXL.SafeTensors" counts while
// "model.safetensors.txt" does not.
bool is_model_file(std::string_view text) {
  const std::string lower = ascii_lowercase(text);
  return std::any_of(kModelExtensions.begin(), kModelExtensions.end(),
                     [&](std::string_view e) { return std::string_view(lower).ends_with(e); });
}

// The JSON library holds integers as signed or unsigned, so both kinds are accepted. A null
// pointer, a float such as 1.0 and a linked input all give false, which lets callers pass a lookup
// result straight in.
bool is_non_negative_integer(const bj::value* v) {
  return v != nullptr && ((v->is_int64() && v->as_int64() >= 0) || v->is_uint64());
}

// Code points below 32 and 127 to 159.
bool has_control(std::string_view text) {
  // Works on bytes: U+0085 arrives as C2 85 and is found, while U+00A0 arrives as C2 A0 and
  // passes. Other multi-byte characters pass because their bytes are all 128 or above.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 32 || c == 127) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto n = static_cast<unsigned char>(text[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return true;
    }
  }
  return false;
}

// An unsigned decimal with an optional leading "+".
std::optional<std::uint64_t> plus_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With 1844674407370955161 so far, a next
    // digit 5 gives exactly the 64-bit maximum and is accepted, while 6 gives nullopt.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// A JSON object iterates in stored order, so sorting makes results and the first reported error
// independent of how the file was written.
std::vector<std::string> sorted_keys(const bj::object& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object) keys.emplace_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

const bj::object* node_of(const ComfyUiNodeMap& nodes, std::string_view id) {
  auto it = nodes.find(std::string(id));
  return it == nodes.end() ? nullptr : &it->second;
}

// Returns null when the node, its inputs object or the named input is absent. The pointer refers
// into the node map and lives only as long as that node does.
const bj::value* input_of(const ComfyUiNodeMap& nodes, std::string_view id, std::string_view name) {
  const bj::object* inputs = comfyui_node_inputs(nodes, id);
  return inputs ? inputs->if_contains(name) : nullptr;
}

SlotCandidate slot_candidate(const ComfyUiNodeMap& nodes, const std::string& id,
                             const std::string& input) {
  SlotCandidate c{id, input, comfyui_node_class_type(nodes, id), comfyui_node_title(nodes, id),
                  std::nullopt};
  // Only literal text gets a preview, cut by truncate_chars at 80. A linked input, as the images
  // of a save node usually are, leaves it unset.
  if (const bj::value* v = input_of(nodes, id, input); v && v->is_string()) {
    c.preview = std::string(truncate_chars(std::string_view(v->as_string()), 80));
  }
  return c;
}

// Breadth-first up the links of `input` of `start` to the first node (of at most
// kUpstreamLimit distinct ones) with a prompt input; each node's inputs are followed in key
// order when `by_key`, else in their stored order.
std::optional<Slot> upstream_search(const ComfyUiNodeMap& nodes, std::string_view start,
                                    std::string_view input, bool by_key) {
  const bj::value* v = input_of(nodes, start, input);
  if (v == nullptr) return std::nullopt;
  auto link = comfyui_link_ref(*v);
  if (!link) return std::nullopt;
  // The search begins at the link's target, so the start node itself is not tested unless a cycle
  // leads back to it.
  std::deque<std::string> queue{link->first};
  std::set<std::string> seen;
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    // Skipping visited ids is what ends the loop on a cyclic graph. Once 64 nodes were visited,
    // the rest of the queue is drained without being looked at.
    if (seen.contains(id) || seen.size() >= kUpstreamLimit) continue;
    seen.insert(id);
    // Tested before the node's own links are followed, so the nearest text wins. A node whose text
    // is itself a link has no literal here, and the search goes on through it.
    if (auto text = comfyui_node_text_input(nodes, id)) return Slot{id, *text};
    const bj::object* inputs = comfyui_node_inputs(nodes, id);
    if (inputs == nullptr) continue;
    if (by_key) {
      for (const std::string& key : sorted_keys(*inputs)) {
        if (auto next = comfyui_link_ref(inputs->at(key))) queue.push_back(next->first);
      }
    } else {
      for (const auto& member : *inputs) {
        if (auto next = comfyui_link_ref(member.value())) queue.push_back(next->first);
      }
    }
  }
  return std::nullopt;
}

// The one result of the upstream search over every node, consecutive repeats counted once.
std::optional<Slot> single_upstream(const ComfyUiNodeMap& nodes,
                                    const std::vector<std::string>& order, std::string_view input) {
  std::vector<Slot> found;
  for (const std::string& id : order) {
    if (auto slot = upstream_search(nodes, id, input, true)) {
      // Two samplers in a row that both lead to node 6 add one entry. The sequence 6, 7, 6 keeps
      // three, because only the last entry is compared.
      if (found.empty() || !(found.back() == *slot)) found.push_back(std::move(*slot));
    }
  }
  // Several different results are treated like none, so an ambiguous graph leaves the slot empty
  // instead of picking one.
  if (found.size() == 1) return found.front();
  return std::nullopt;
}

}  // namespace

// Checks the text from cheap to costly: size, JSON syntax, overall shape, then each node with its
// links. A returned map therefore has non-empty ids, a class_type and an inputs object in every
// node, and no link to an absent node.
Result<ComfyUiNodeMap> parse_comfyui_api_workflow(std::string_view text) {
  if (text.size() > kComfyUiWorkflowMaxBytes) return std::unexpected(invalid("工作流文件超过 512 KB。"));
  Result<bj::value> parsed = json::parse(text);
  if (!parsed) return std::unexpected(invalid("这不是有效的 JSON 文件。"));
  if (!parsed->is_object()) return std::unexpected(invalid("这不是 ComfyUI 的 API 格式工作流。"));
  const bj::object& top = parsed->as_object();
  // The interface export has nodes and links at the top level. It is detected before the node
  // checks so the user is told to export again rather than given a general format error.
  if (top.contains("nodes") && top.contains("links")) {
    return std::unexpected(
        invalid("这是界面格式的工作流。请在 ComfyUI 里用「导出（API）」重新导出。"));
  }
  if (top.empty() || top.size() > kComfyUiWorkflowMaxNodes) {
    return std::unexpected(invalid("工作流需要 1–500 个节点。"));
  }
  ComfyUiNodeMap nodes;
  // Every id is entered first and filled in by the second loop, so which bad node is reported
  // follows the order of the map and not that of the file.
  for (const auto& [key, value] : top) nodes.emplace(std::string(key), bj::object());
  for (auto& [id, node] : nodes) {
    if (id.empty() || id.size() > 32 || has_control(id)) {
      return std::unexpected(invalid("节点编号无效。"));
    }
    const bj::value& v = top.at(id);
    const bj::value* klass = v.is_object() ? v.as_object().if_contains("class_type") : nullptr;
    const bj::value* inputs = v.is_object() ? v.as_object().if_contains("inputs") : nullptr;
    if (klass == nullptr || !klass->is_string() || inputs == nullptr || !inputs->is_object()) {
      return std::unexpected(
          invalid("这不是 ComfyUI 的 API 格式工作流。请在 ComfyUI 里用「导出（API）」导出。"));
    }
    if (klass->as_string().empty() || klass->as_string().size() > 200) {
      return std::unexpected(invalid("节点类型无效。"));
    }
    for (const std::string& name : sorted_keys(inputs->as_object())) {
      // An input such as ["4", 0] is a link and needs a top-level node "4". Arrays of any other
      // shape are plain values and are not checked.
      if (auto link = comfyui_link_ref(inputs->as_object().at(name));
          link && !top.contains(link->first)) {
        return std::unexpected(invalid(fmt::format("节点 {} 连到了不存在的节点 {}。", id, link->first)));
      }
    }
    // The whole node is copied, including _meta, from which titles and markers are read later.
    node = v.as_object();
  }
  return nodes;
}

// Orders by number, so "9" comes before "10". Ids that are not plain decimals, such as "12:3", get
// the largest key and go last, and equal keys are ordered by their text.
std::vector<std::string> sorted_comfyui_node_ids(const ComfyUiNodeMap& nodes) {
  std::vector<std::pair<std::uint64_t, std::string>> keyed;
  for (const auto& [id, node] : nodes) {
    keyed.emplace_back(plus_decimal(id).value_or(std::numeric_limits<std::uint64_t>::max()), id);
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::string> out;
  for (auto& [n, id] : keyed) out.push_back(std::move(id));
  return out;
}

std::string comfyui_node_class_type(const ComfyUiNodeMap& nodes, std::string_view id) {
  const bj::object* node = node_of(nodes, id);
  const bj::value* c = node ? node->if_contains("class_type") : nullptr;
  return c && c->is_string() ? std::string(c->as_string()) : std::string();
}

const bj::object* comfyui_node_inputs(const ComfyUiNodeMap& nodes, std::string_view id) {
  const bj::object* node = node_of(nodes, id);
  const bj::value* inputs = node ? node->if_contains("inputs") : nullptr;
  return inputs && inputs->is_object() ? &inputs->as_object() : nullptr;
}

std::string comfyui_node_title(const ComfyUiNodeMap& nodes, std::string_view id) {
  const bj::object* node = node_of(nodes, id);
  const bj::value* meta = node ? node->if_contains("_meta") : nullptr;
  const bj::value* title = meta && meta->is_object() ? meta->as_object().if_contains("title") : nullptr;
  return title && title->is_string() ? std::string(trim(std::string_view(title->as_string())))
                                     : std::string();
}

// A title " Nuvra: Image2 " is trimmed and lower-cased, then gives "image2". A bare "nuvra:" gives
// an empty string, which is a marker that matches no known word, while any other title gives
// nullopt.
std::optional<std::string> comfyui_node_marker(const ComfyUiNodeMap& nodes, std::string_view id) {
  const std::string title = ascii_lowercase(comfyui_node_title(nodes, id));
  if (title.size() < 6 || !title.starts_with("nuvra:")) return std::nullopt;
  return std::string(trim(std::string_view(title).substr(6)));
}

std::optional<std::string> comfyui_node_text_input(const ComfyUiNodeMap& nodes, std::string_view id) {
  const std::string klass = comfyui_node_class_type(nodes, id);
  // Loading, saving and preview nodes carry strings such as file names and prefixes, which the
  // single-string rule below would otherwise take for a prompt.
  if (klass.find("Load") != std::string::npos || klass.starts_with("Save") ||
      klass.starts_with("Preview")) {
    return std::nullopt;
  }
  const bj::object* inputs = comfyui_node_inputs(nodes, id);
  if (inputs == nullptr) return std::nullopt;
  // The order is a priority: a node with literal text in both "text" and "prompt" yields "text". A
  // linked input is passed over because there is no string to replace.
  for (std::string_view name : {"text", "prompt", "positive", "text_g"}) {
    if (const bj::value* v = inputs->if_contains(name); v && v->is_string()) return std::string(name);
  }
  std::optional<std::string> only;
  int count = 0;
  // Without a well-known name, the node counts only if exactly one input is a string that is not a
  // model file. Two strings, such as a sampler and a scheduler name, give nullopt.
  for (const std::string& name : sorted_keys(*inputs)) {
    const bj::value& v = inputs->at(name);
    if (v.is_string() && !is_model_file(std::string_view(v.as_string()))) {
      only = name;
      ++count;
    }
  }
  return count == 1 ? only : std::nullopt;
}

// "seed" wins when both names hold an integer. A seed that arrives through a link is no integer,
// so such a node reports none.
std::optional<std::string> comfyui_node_seed_input(const ComfyUiNodeMap& nodes, std::string_view id) {
  for (std::string_view name : {"seed", "noise_seed"}) {
    if (is_non_negative_integer(input_of(nodes, id, name))) return std::string(name);
  }
  return std::nullopt;
}

bool comfyui_node_has_size_inputs(const ComfyUiNodeMap& nodes, std::string_view id) {
  return is_non_negative_integer(input_of(nodes, id, "width")) &&
         is_non_negative_integer(input_of(nodes, id, "height"));
}

// A link is an array of exactly a node id string and an output index: ["4", 0] gives the pair "4"
// and 0, while [512, 512] is refused because its first element is not a string.
std::optional<std::pair<std::string, std::uint64_t>> comfyui_link_ref(const bj::value& v) {
  if (!v.is_array() || v.as_array().size() != 2) return std::nullopt;
  const bj::value& target = v.as_array()[0];
  const bj::value& index = v.as_array()[1];
  if (!target.is_string() || !is_non_negative_integer(&index)) return std::nullopt;
  const std::uint64_t n =
      index.is_uint64() ? index.as_uint64() : static_cast<std::uint64_t>(index.as_int64());
  return std::make_pair(std::string(target.as_string()), n);
}

Error comfyui_workflow_changed_error() { return Error(std::string(kComfyUiWorkflowChanged)); }

// Relies on the python_module that the server's object info gives for a class. An unknown class or
// a missing module gives false, so false does not prove that the node is built in.
bool is_custom_node(const bj::value& object_info, std::string_view class_name) {
  const bj::object* info = object_info.if_object();
  const bj::value* node = info ? info->if_contains(class_name) : nullptr;
  const bj::value* module = node && node->is_object() ? node->as_object().if_contains("python_module") : nullptr;
  if (!module || !module->is_string()) return false;
  const std::string_view text = module->as_string();
  return text.starts_with("custom_nodes");
}

// Both width and height must be literal integers, so an empty latent that gets its size through
// links does not qualify.
bool is_empty_latent_node(const ComfyUiNodeMap& nodes, std::string_view id) {
  const std::string klass = comfyui_node_class_type(nodes, id);
  return klass.starts_with("Empty") && klass.find("Latent") != std::string::npos &&
         comfyui_node_has_size_inputs(nodes, id);
}

// A linked "positive" input is enough whatever the class is. The two class names are accepted even
// when that input is missing.
bool is_guider_node(const ComfyUiNodeMap& nodes, std::string_view id) {
  const bj::object* inputs = comfyui_node_inputs(nodes, id);
  const bj::value* positive = inputs ? inputs->if_contains("positive") : nullptr;
  if (positive && comfyui_link_ref(*positive)) return true;
  const std::string klass = comfyui_node_class_type(nodes, id);
  return klass == "CFGGuider" || klass == "BasicGuider";
}

std::optional<std::pair<std::string, std::string>> find_upstream_node(const ComfyUiNodeMap& nodes,
                                                                      std::string_view start,
                                                                      std::string_view input) {
  // Follows inputs in stored order, whereas slot detection uses key order, so the two may settle
  // on different nodes when several texts are equally near.
  auto slot = upstream_search(nodes, start, input, false);
  if (!slot) return std::nullopt;
  return std::make_pair(std::move(slot->node), std::move(slot->input));
}

// Collects candidates first, then applies title markers, and fills by search only what no marker
// settled. Ambiguous slots stay empty for the user to choose, so the result still has to pass
// validate_comfyui_workflow_slots.
Result<ComfyUiSlotDetection> detect_comfyui_workflow_slots(const ComfyUiNodeMap& nodes) {
  const std::vector<std::string> order = sorted_comfyui_node_ids(nodes);
  ComfyUiSlotDetection out;
  SlotCandidates& candidates = out.candidates;
  for (const std::string& id : order) {
    if (auto text = comfyui_node_text_input(nodes, id)) {
      candidates.texts.push_back(slot_candidate(nodes, id, *text));
    }
    const std::string klass = comfyui_node_class_type(nodes, id);
    if (const bj::value* image = input_of(nodes, id, "image");
        klass == "LoadImage" && image && image->is_string()) {
      candidates.images.push_back(slot_candidate(nodes, id, "image"));
    }
    // An output marker makes a node of any class a candidate, so a workflow without SaveImage can
    // still be imported.
    if (klass == "SaveImage" || comfyui_node_marker(nodes, id) == "output") {
      candidates.outputs.push_back(slot_candidate(nodes, id, "images"));
    }
  }
  // Video classes matter only when there is no image output; a workflow with both SaveImage and
  // SaveVideo continues.
  if (candidates.outputs.empty()) {
    const bool video = std::any_of(order.begin(), order.end(), [&](const std::string& id) {
      return is_video_class(comfyui_node_class_type(nodes, id));
    });
    if (video) {
      return std::unexpected(invalid("出视频的工作流还不能导入，这一版只支持出图（SaveImage）。"));
    }
    return std::unexpected(invalid("工作流里没有保存图片的节点（SaveImage）。"));
  }
  Slots& slots = out.slots;
  std::vector<std::string>& marked = out.marked;
  std::vector<Slot> marked_seeds;
  std::vector<std::pair<std::uint64_t, Slot>> image_marks;
  const auto has = [&](std::string_view word) {
    return std::find(marked.begin(), marked.end(), word) != marked.end();
  };
  for (const std::string& id : order) {
    std::optional<std::string> marker = comfyui_node_marker(nodes, id);
    if (!marker) continue;
    // A marker counts only when its node has a fitting input. Otherwise the word is not added to
    // marked, and the automatic choice below still applies.
    if (*marker == "seed") {
      if (auto seed = comfyui_node_seed_input(nodes, id)) {
        marked_seeds.push_back({id, *seed});
        marked.emplace_back("seed");
      }
    } else if (*marker == "size") {
      if (comfyui_node_has_size_inputs(nodes, id)) {
        // Size, prompt, negative and output hold one node each, so with several markers the last
        // in node order wins. Seeds are collected instead.
        slots.size = id;
        marked.emplace_back("size");
      }
    } else if (*marker == "prompt" || *marker == "negative") {
      if (auto text = comfyui_node_text_input(nodes, id)) {
        (*marker == "prompt" ? slots.prompt : slots.negative) = Slot{id, *text};
        marked.push_back(*marker);
      }
    } else if (*marker == "output") {
      slots.output = id;
      marked.emplace_back("output");
    } else if (marker->starts_with("image") && comfyui_node_class_type(nodes, id) == "LoadImage") {
      const std::string_view suffix = std::string_view(*marker).substr(5);
      // "image" alone means 1, and "image2" means 2. "image5" is out of range and "images" leaves
      // the suffix "s", so both are ignored.
      const std::optional<std::uint64_t> n = suffix.empty() ? 1 : plus_decimal(suffix);
      if (n && *n >= 1 && *n <= 4) image_marks.emplace_back(*n, Slot{id, "image"});
    }
  }
  if (!has("prompt")) {
    // The "conditioning" input is tried only when following "positive" gave no single answer.
    slots.prompt = single_upstream(nodes, order, "positive");
    if (!slots.prompt) slots.prompt = single_upstream(nodes, order, "conditioning");
  }
  if (!has("negative")) {
    std::optional<Slot> negative = single_upstream(nodes, order, "negative");
    // If both branches end at the same text, the prompt keeps it and negative stays empty, since
    // validation refuses one place for both.
    if (negative && !(slots.prompt && *slots.prompt == *negative)) slots.negative = negative;
  }
  if (!image_marks.empty()) {
    // The numbers only set the order: marks 3 and 1 become the first and second image without a
    // gap. Equal numbers keep node order because the sort is stable.
    std::stable_sort(image_marks.begin(), image_marks.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [n, slot] : image_marks) slots.images.push_back(std::move(slot));
    marked.emplace_back("image");
  } else {
    for (std::size_t i = 0; i < candidates.images.size() && i < kComfyUiWorkflowMaxImages; ++i) {
      slots.images.push_back({candidates.images[i].node, "image"});
    }
  }
  // One usable seed marker limits the seeds to marked nodes. Without any, every node with a
  // literal seed is included.
  if (has("seed")) {
    slots.seeds = std::move(marked_seeds);
  } else {
    for (const std::string& id : order) {
      if (auto seed = comfyui_node_seed_input(nodes, id)) slots.seeds.push_back({id, *seed});
    }
  }
  if (!has("size")) {
    std::vector<std::string> latents;
    for (const std::string& id : order) {
      if (is_empty_latent_node(nodes, id) && (latents.empty() || latents.back() != id)) {
        latents.push_back(id);
      }
    }
    // With two or more empty latents the size stays unset rather than resting on a guess.
    if (latents.size() == 1) slots.size = latents.front();
  }
  // With several candidates and no marker, output stays empty. No parsed node has an empty id, so
  // validation then asks for a choice.
  if (!has("output") && candidates.outputs.size() == 1) slots.output = candidates.outputs[0].node;
  return out;
}

// Checks slots against the nodes again, because they may differ from what detection proposed. It
// stops at the first problem, and unset optional slots pass.
Status validate_comfyui_workflow_slots(const ComfyUiNodeMap& nodes, const Slots& slots) {
  const auto check_text = [&](const std::optional<Slot>& slot, std::string_view label) -> Status {
    if (!slot) return ok();
    const bj::value* v = input_of(nodes, slot->node, slot->input);
    if (v == nullptr || !v->is_string()) {
      return std::unexpected(
          invalid(fmt::format("{}指向的节点 {} 没有文字输入 {}。", label, slot->node, slot->input)));
    }
    return ok();
  };
  NUVRA_TRY(check_text(slots.prompt, "提示词"));
  NUVRA_TRY(check_text(slots.negative, "反向提示词"));
  if (slots.prompt && slots.negative && *slots.prompt == *slots.negative) {
    return std::unexpected(invalid("提示词和反向提示词不能是同一个地方。"));
  }
  if (slots.images.size() > kComfyUiWorkflowMaxImages) {
    return std::unexpected(invalid(fmt::format("最多 {} 张参考图。", kComfyUiWorkflowMaxImages)));
  }
  std::set<std::string> used;
  for (const Slot& image : slots.images) {
    const bj::value* v = input_of(nodes, image.node, "image");
    if (comfyui_node_class_type(nodes, image.node) != "LoadImage" || image.input != "image" ||
        v == nullptr || !v->is_string()) {
      return std::unexpected(
          invalid(fmt::format("参考图要接在 LoadImage 节点上（节点 {}）。", image.node)));
    }
    // Uniqueness is by node, since two references on one LoadImage would have to share its single
    // image input.
    if (!used.insert(image.node).second) {
      return std::unexpected(invalid("同一个 LoadImage 节点只能用一次。"));
    }
  }
  for (const Slot& seed : slots.seeds) {
    if ((seed.input != "seed" && seed.input != "noise_seed") ||
        !is_non_negative_integer(input_of(nodes, seed.node, seed.input))) {
      return std::unexpected(invalid(fmt::format("节点 {} 没有种子输入。", seed.node)));
    }
  }
  if (slots.size && !comfyui_node_has_size_inputs(nodes, *slots.size)) {
    return std::unexpected(invalid(fmt::format("节点 {} 没有宽高输入。", *slots.size)));
  }
  if (node_of(nodes, slots.output) == nullptr) {
    return std::unexpected(invalid("请选择交回结果的输出节点。"));
  }
  if (is_video_class(comfyui_node_class_type(nodes, slots.output))) {
    return std::unexpected(invalid("出视频的工作流还不能导入，这一版只支持出图。"));
  }
  return ok();
}

// The length is measured after trimming, so a name of spaces counts as empty, and the trimmed form
// is what callers receive.
Result<std::string> validate_comfyui_workflow_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  const std::size_t length = char_count(trimmed);
  if (length == 0 || length > 60) {
    return std::unexpected(invalid(fmt::format("名字不能为空，最多 {} 个字。", 60)));
  }
  return std::string(trimmed);
}

// The set removes duplicates and sorts, so the list does not depend on node order.
std::vector<std::string> comfyui_node_types(const ComfyUiNodeMap& nodes) {
  std::set<std::string> classes;
  for (const auto& [id, node] : nodes) classes.insert(comfyui_node_class_type(nodes, id));
  return {classes.begin(), classes.end()};
}

// Lists absent node classes first, then absent model files. A catalog that is not an object makes
// every node type missing.
std::vector<std::string> comfyui_workflow_missing_parts(const bj::value& catalog,
                                                        const std::vector<std::string>& node_types,
                                                        const std::vector<ModelFile>& files) {
  std::vector<std::string> missing;
  const bj::object* entries = catalog.if_object();
  for (const std::string& type : node_types) {
    if (entries == nullptr || !entries->contains(type)) missing.push_back(type);
  }
  for (const ModelFile& file : files) {
    // The choices of the loader input: "required" then "optional".
    std::vector<std::string> choices =
        comfyui_input_choices(catalog, file.class_type, "required", file.input);
    for (std::string& c : comfyui_input_choices(catalog, file.class_type, "optional", file.input)) {
      choices.push_back(std::move(c));
    }
    // An empty list means the catalog offers no choices for this input, which says nothing about
    // the file. If the class itself is absent, it was already listed above.
    if (choices.empty() || std::find(choices.begin(), choices.end(), file.file) != choices.end()) {
      continue;
    }
    if (missing.empty() || missing.back() != file.file) missing.push_back(file.file);
  }
  return missing;
}

std::vector<ModelFile> comfyui_model_file_refs(const ComfyUiNodeMap& nodes) {
  std::vector<ModelFile> out;
  for (const std::string& id : sorted_comfyui_node_ids(nodes)) {
    const bj::object* inputs = comfyui_node_inputs(nodes, id);
    if (inputs == nullptr) continue;
    for (const std::string& name : sorted_keys(*inputs)) {
      const bj::value& v = inputs->at(name);
      if (!v.is_string() || !is_model_file(std::string_view(v.as_string()))) continue;
      out.push_back({id, comfyui_node_class_type(nodes, id), name, std::string(v.as_string())});
      // The cut-off follows node number and input name, so the same workflow always keeps the same
      // references.
      if (out.size() == kComfyUiWorkflowMaxModelFiles) return out;
    }
  }
  return out;
}

fs::path comfyui_workflows_dir() { return storage_plane::state_dir() / "comfyui-workflows"; }

std::string comfyui_workflow_canonical_bytes(const ComfyUiNodeMap& nodes) {
  bj::object object;
  for (const auto& [id, node] : nodes) object[id] = node;
  return json::write(object);  // compact, keys in byte order at every level
}

Result<std::string> store_imported_comfyui_workflow(const fs::path& folder, std::string_view bytes) {
  // The file is named after its content, so equal bytes share one file and an existing one needs
  // no rewrite. Several models may therefore name the same file.
  const std::string digest = sha256_hex_of_bytes(bytes);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("无法保存工作流：" + ec.message());
  const fs::path file = folder / (digest + ".json");
  if (fs::status(file, ec).type() != fs::file_type::not_found && !ec) return digest;
  // A temporary file of its own beside it, renamed in: two saves of one content both succeed.
  if (Status written = storage::write_file_atomic(file, bytes); !written) {
    return fail("无法保存工作流：" + written.error().text());
  }
  return digest;
}

Result<bj::object> load_imported_comfyui_workflow(const fs::path& folder, std::string_view digest) {
  const auto changed = [] { return std::unexpected(comfyui_workflow_changed_error()); };
  // Requiring 64 hexadecimal digits also keeps path separators out of the file name built from the
  // digest.
  if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return changed();
  }
  const fs::path file = folder / (std::string(digest) + ".json");
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // The size is checked before reading so a huge file is not loaded, and again on the bytes read
  // because the file may have grown in between.
  if (ec || size > kLoadLimit) return changed();
  auto bytes = storage::read_file_if_exists(file);
  if (!bytes || !*bytes || (*bytes)->size() > kLoadLimit) return changed();
  // Any edit to the stored file changes its hash, so the definition is returned only if it is
  // still the one the record names.
  if (sha256_hex_of_bytes(**bytes) != digest) return changed();
  Result<bj::value> parsed = json::parse(**bytes);
  if (!parsed || !parsed->is_object()) return changed();
  return std::move(parsed->as_object());
}

// A folder that cannot be opened, often because nothing was imported yet, simply ends the cleanup.
// The names in keep are digests without a suffix.
void clean_comfyui_workflow_folder(const fs::path& folder, const std::set<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    // A name such as "d2.json.partial" ends differently and is left in place, so a write in
    // progress under that suffix is not disturbed.
    if (!name.ends_with(".json")) continue;
    std::string_view stem = name;
    while (stem.ends_with(".partial")) stem.remove_suffix(8);
    while (stem.ends_with(".json")) stem.remove_suffix(5);
    if (keep.contains(std::string(stem))) continue;
    // Only files go: a folder that happens to carry the suffix is left alone.
    ::unlink(it->path().c_str());
  }
}

// Accepts 1 to 48 lower-case letters, digits and dashes, with no dash at either end.
bool is_comfyui_workflow_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 48 || slug.front() == '-' || slug.back() == '-') return false;
  return std::all_of(slug.begin(), slug.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Turns "My Flow (2)" into "my-flow-2" and appends a dash and the first eight digest characters. A
// name without usable characters, such as one all in Chinese, becomes "wf-" and those eight.
std::string comfyui_workflow_slug(std::string_view name, std::string_view digest) {
  std::string text;
  const auto append = [&](char c) {
    // At most 39 characters, a dash and 8 digest characters make 48, the longest slug accepted by
    // is_comfyui_workflow_slug.
    if (text.size() >= 39) return;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      text.push_back(c);
    } else if (!text.empty() && text.back() != '-') {
      text.push_back('-');
    }
  };
  for (std::size_t i = 0; i < name.size() && text.size() < 39;) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // The lead byte gives the UTF-8 length; clipping it keeps a sequence cut off at the end of the
    // name within bounds.
    len = std::min(len, name.size() - i);
    const std::string_view ch = name.substr(i, len);
    i += len;
    if (len == 1) {
      append(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (ch == "\u0130") {  // lower-cases to "i" and a combining dot
      append('i');
      append('-');
    } else if (ch == "\u212A") {  // the Kelvin sign lower-cases to "k"
      append('k');
    } else {
      append('-');
    }
  }
  while (!text.empty() && text.back() == '-') text.pop_back();
  const std::string_view head = digest.substr(0, std::min<std::size_t>(8, digest.size()));
  return text.empty() ? fmt::format("wf-{}", head) : fmt::format("{}-{}", text, head);
}

// For example two images and slug "c" give "workflow-image-2:c". Adding an image slot therefore
// changes the id.
std::string comfyui_workflow_model_id(std::size_t image_count, std::string_view slug) {
  return fmt::format("workflow-image-{}:{}", image_count, slug);
}

// Ties a stored record to the id it is saved under: the id is rebuilt from the slug and the number
// of images and must match exactly. Every failed condition gives the same incomplete error.
Status validate_user_workflow_record(const UserWorkflow& workflow, std::string_view model_id) {
  const bool digest_ok =
      workflow.digest.size() == 64 &&
      std::all_of(workflow.digest.begin(), workflow.digest.end(),
                  [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  const std::size_t name_length = char_count(trim(workflow.name));
  const bool valid = is_comfyui_workflow_slug(workflow.slug) && name_length >= 1 &&
                     name_length <= 60 && digest_ok &&
                     workflow.slots.images.size() <= kComfyUiWorkflowMaxImages &&
                     !workflow.slots.output.empty() && workflow.node_types.size() <= 500 &&
                     workflow.model_files.size() <= kComfyUiWorkflowMaxModelFiles &&
                     comfyui_workflow_model_id(workflow.slots.images.size(), workflow.slug) ==
                         model_id;
  if (!valid) return fail(std::string(kComfyUiWorkflowIncomplete));
  return ok();
}

}  // namespace nuvra::commands::config
