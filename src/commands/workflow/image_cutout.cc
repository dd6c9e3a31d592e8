/*
 * Cuts the subject out of an image for a workflow node, by a local flood fill or by a delegated
 * image-edit request. The capability entry point at the end picks the route from the adapter
 * setting, and both routes leave a JSON media record that is annotated with how it was made before
 * the node is finished. The local route decodes the source, marks the background inward from the
 * borders, writes a PNG under the workspace and may copy it to a directory the user named. Small
 * readers at the top turn loosely keyed node input into settled options, so both routes read the
 * background mode and source path alike.
 */
#include "commands/workflow/image_cutout.h"

#include <cmath>
#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "commands/config/config_paths.h"
#include "commands/page_playtest/image_intake.h"
#include "commands/workflow/media_completion.h"
#include "commands/workflow/media_requests.h"
#include "domain/workflow_capabilities/node_inputs.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::commands::workflow {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace caps = domain::workflow_capabilities;

std::optional<std::string> input_string(const bj::value& input,
                                        std::initializer_list<std::string_view> keys) {
  return caps::first_string_field(input, keys);
}

// The first boolean under the keys, the input before the metadata.
std::optional<bool> node_bool(const domain::workflow::WorkflowNode& node, const bj::value& input,
                              std::initializer_list<std::string_view> keys) {
  // Every key is tried in the input before the metadata is looked at, so an input value wins even
  // under a later alias. A key that holds something other than a boolean is passed over, not
  // treated as false.
  for (const bj::value* place : {&input, &node.metadata}) {
    const bj::object* o = place->if_object();
    if (o == nullptr) continue;
    for (std::string_view k : keys) {
      const bj::value* v = o->if_contains(k);
      if (v && v->is_bool()) return v->get_bool();
    }
  }
  return std::nullopt;
}

std::string strip_file_scheme(std::string path) {
  if (path.starts_with("file://")) path.erase(0, 7);
  return path;
}

// Works byte by byte, so each byte of a multi-byte character becomes its own underscore: "run 7/é"
// gives "run_7___". Different inputs can therefore end up as the same segment.
std::string safe_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    out += keep ? c : '_';
  }
  return out;
}

// The size is only reported in records, so a file that cannot be measured counts as 0 instead of
// failing the cut-out.
std::uint64_t size_of(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

// A record id of this millisecond no other cut-out in the folder took yet.
std::string free_record_id(const fs::path& folder) {
  // The clock only gives the starting point; the number is raised until no PNG of that name
  // exists, so two cut-outs in the same millisecond get neighbouring ids.
  std::int64_t ms = static_cast<std::int64_t>(now_epoch_millis());
  std::error_code ec;
  while (fs::exists(folder / fmt::format("media-cutout-{}.png", ms), ec)) ++ms;
  return fmt::format("media-cutout-{}", ms);
}

// Turns a requested name into a single path component in three passes: replace characters, join
// the words with dashes, trim the ends. For example, "a/b: c.png" first becomes "a-b- c.png" and
// then "a-b--c.png". An empty result means nothing usable was left, and the caller then keeps the
// name of the written file.
std::string clean_file_name(std::string_view name) {
  std::string replaced;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t start = i;
    // This call moves i past the character it read, which is what advances the loop; start keeps
    // the beginning so the original bytes can be copied.
    const char32_t c = next_utf8_scalar(name, i);
    // Tested before white space, so a tab or line break, being below 32, turns into a dash and not
    // a space.
    if (c == '/' || c == ':' || c == '\\' || c < 32 || (c >= 127 && c <= 159)) {
      replaced += '-';
    } else if (is_unicode_white_space(c)) {
      replaced += ' ';
    } else {
      replaced.append(name.substr(start, i - start));
    }
  }
  // Splits at spaces and puts one dash between the pieces, so a run of spaces, or one at either
  // end, adds no extra dashes.
  std::string joined;
  std::size_t pos = 0;
  while (pos < replaced.size()) {
    while (pos < replaced.size() && replaced[pos] == ' ') ++pos;
    std::size_t end = replaced.find(' ', pos);
    if (end == std::string::npos) end = replaced.size();
    if (end > pos) {
      if (!joined.empty()) joined += '-';
      joined += replaced.substr(pos, end - pos);
    }
    pos = end;
  }
  // Leading dots and dashes go too, so the result never starts as a hidden file or looks like a
  // command option. A name made only of these characters yields the empty string.
  const std::size_t first = joined.find_first_not_of("-. ");
  if (first == std::string::npos) return {};
  return joined.substr(first, joined.find_last_not_of("-. ") - first + 1);
}

}  // namespace

// Reduces the accepted spellings to exactly "white" or "transparent", which later code compares
// against directly. "Solid_White" gives "white"; a missing or unknown value such as "blue" gives
// "transparent".
std::string read_cutout_background_mode(const bj::value& input) {
  const std::string mode =
      ascii_lowercase(input_string(input, {"backgroundMode", "background_mode", "background",
                                           "outputBackground", "output_background"})
                          .value_or("transparent"));
  for (std::string_view white : {"white", "white-bg", "solid_white", "white_background"})
    if (mode == white) return "white";
  return "transparent";
}

// The result is lower case because is_local_cutout_adapter compares exactly. Without a setting it
// is "ai".
std::string read_cutout_adapter(const domain::workflow::WorkflowNode& node,
                                const bj::value& input) {
  return ascii_lowercase(
      caps::node_param_string(node, input,
                              {"cutoutAdapter", "cutout_adapter", "adapter", "adapterMode",
                               "adapter_mode", "executionMode", "execution_mode"})
          .value_or("ai"));
}

// Any name outside this list, misspelt ones included, sends the node down the AI route.
bool is_local_cutout_adapter(std::string_view adapter) {
  for (std::string_view local :
       {"dev", "local", "offline", "deterministic", "edge-connected", "edge_connected"})
    if (adapter == local) return true;
  return false;
}

// Fallback is allowed unless a flag says otherwise. The disabling flags are read first, so they
// win when both kinds are set.
bool cutout_local_fallback_allowed(const domain::workflow::WorkflowNode& node,
                                   const bj::value& input) {
  // The comparison is with an optional: an absent flag equals neither true nor false, so it falls
  // through here and in the next test.
  if (node_bool(node, input,
                {"disableLocalFallback", "disable_local_fallback", "strictAiCutout",
                 "strict_ai_cutout"}) == true)
    return false;
  if (node_bool(node, input,
                {"allowLocalFallback", "allow_local_fallback", "localFallback", "local_fallback",
                 "fallbackToLocal", "fallback_to_local"}) == false)
    return false;
  return true;
}

// Direct path fields win over reference lists. Among the list keys the first one present decides
// alone: if it is not an array, or none of its entries has a path, the later keys are not tried.
std::optional<std::string> resolve_cutout_source_path(const bj::value& input) {
  if (auto direct = input_string(input, {"imagePath", "image_path", "inputImage", "input_image",
                                         "sourcePath", "source_path"}))
    return strip_file_scheme(*direct);
  const bj::object* o = input.if_object();
  if (o == nullptr) return std::nullopt;
  for (std::string_view key : {"references", "mediaReferences", "media_references"}) {
    const bj::value* refs = o->if_contains(key);
    if (refs == nullptr) continue;
    if (!refs->is_array()) return std::nullopt;
    // Entries without a usable field are skipped, so the source may come from the second or a
    // later reference.
    for (const bj::value& r : refs->get_array())
      if (auto path = input_string(r, {"path", "absolutePath", "uri"}))
        return strip_file_scheme(*path);
    return std::nullopt;
  }
  return std::nullopt;
}

int read_cutout_edge_tolerance(const bj::value& input) {
  const bj::object* o = input.if_object();
  if (o == nullptr) return kDefaultEdgeTolerance;
  for (std::string_view key : {"edgeTolerance", "edge_tolerance", "backgroundTolerance"}) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr) continue;
    std::optional<double> number;
    if (v->is_number()) {
      number = v->to_number<double>();
    } else if (v->is_string()) {
      const std::string text(trim(v->get_string()));
      char* end = nullptr;
      const double parsed = std::strtod(text.c_str(), &end);
      // The whole trimmed text has to be consumed, so "24px" is rejected and not read as 24.
      if (!text.empty() && end == text.c_str() + text.size()) number = parsed;
    }
    if (!number) continue;
    // NaN passes through clamp unchanged, and converting it to int is undefined, so it is caught
    // first. With 0, the fill only crosses between pixels of equal colour or into fully
    // transparent ones.
    if (std::isnan(*number)) return 0;
    return static_cast<int>(std::clamp(*number, 8.0, 96.0));
  }
  return kDefaultEdgeTolerance;
}

// Validates and decodes the source before anything is created on disk, so a bad input leaves no
// folders behind. The mask is completed before pixels are altered, because the fill compares
// original colours.
Result<bj::value> run_media_cutout(const CutoutRequest& r) {
  const auto source = resolve_cutout_source_path(r.input);
  if (!source) return fail("image.cutout 需要 references[0].path 或 imagePath");
  std::error_code ec;
  if (!fs::exists(*source, ec)) return fail("抠图源图片不存在: {}", *source);
  const std::string mode = read_cutout_background_mode(r.input);
  const int tolerance = read_cutout_edge_tolerance(r.input);
  // The braces below close the input stream as soon as the bytes are in memory.
  std::vector<std::uint8_t> bytes;
  {
    std::ifstream in(*source, std::ios::binary);
    if (!in) return fail("打开抠图源图片失败({}): {}", *source, std::strerror(errno));
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto decoded = page_playtest::decode_checked_image(bytes, "unsupported or unreadable image");
  if (!decoded) return fail("读取抠图源图片失败({}): {}", *source, decoded.error().text());
  page_playtest::RgbaImage& image = *decoded;
  const std::uint32_t w = image.width, h = image.height;
  // One byte per pixel, where 1 means background. The product is widened to size_t first, since
  // width times height could overflow 32 bits.
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(w) * h, 0);
  std::deque<std::pair<std::uint32_t, std::uint32_t>> queue;
  auto seed = [&](std::uint32_t x, std::uint32_t y) {
    std::uint8_t& m = mask[static_cast<std::size_t>(y) * w + x];
    // Pixels are marked when queued, not when taken out, so each enters the queue at most once.
    // Corners, which are seeded from both a row and a column, rely on this.
    if (m) return;
    m = 1;
    queue.emplace_back(x, y);
  };
  // With a zero dimension, w - 1 or h - 1 would wrap around to a huge unsigned index.
  if (w > 0 && h > 0) {
    // Every border pixel starts as background whatever its colour, so the fill can enter from any
    // side.
    for (std::uint32_t x = 0; x < w; ++x) {
      seed(x, 0);
      seed(x, h - 1);
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      seed(0, y);
      seed(w - 1, y);
    }
  }
  // Squared so that colour distances can be compared without a square root. A tolerance of 24
  // gives 576: a difference of (20, 10, 8) sums to 564 and joins, while (20, 12, 6) sums to 580
  // and does not.
  const long limit = static_cast<long>(tolerance) * tolerance;
  const std::uint8_t* px = image.pixels.data();
  while (!queue.empty()) {
    const auto [x, y] = queue.front();
    queue.pop_front();
    const std::uint8_t* p = px + (static_cast<std::size_t>(y) * w + x) * 4;
    // Signed coordinates let a step left from column 0 become -1, which the bounds check then
    // rejects. Only the four direct neighbours count, so the fill does not slip through a diagonal
    // gap.
    const std::pair<long, long> neighbours[] = {{long(x) - 1, long(y)},
                                                {long(x) + 1, long(y)},
                                                {long(x), long(y) - 1},
                                                {long(x), long(y) + 1}};
    for (const auto& [nx, ny] : neighbours) {
      if (nx < 0 || ny < 0 || nx >= long(w) || ny >= long(h)) continue;
      const std::size_t at = static_cast<std::size_t>(ny) * w + static_cast<std::size_t>(nx);
      if (mask[at]) continue;
      const std::uint8_t* n = px + at * 4;
      // The distance is measured from the pixel just taken out, not from the border seed. A soft
      // gradient is therefore followed across the image as long as each single step stays within
      // the limit.
      const long dr = long(p[0]) - n[0], dg = long(p[1]) - n[1], db = long(p[2]) - n[2];
      // A fully transparent neighbour joins whatever its stored colour, since that colour is not
      // visible.
      if (n[3] == 0 || dr * dr + dg * dg + db * db <= limit) {
        mask[at] = 1;
        queue.emplace_back(static_cast<std::uint32_t>(nx), static_cast<std::uint32_t>(ny));
      }
    }
  }
  // Counts all masked pixels, including those that were already transparent in the source.
  std::uint64_t removed = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    ++removed;
    std::uint8_t* p = image.pixels.data() + i * 4;
    if (mode == "white") {
      // Alpha is set as well, so background that was transparent in the source turns into opaque
      // white.
      p[0] = p[1] = p[2] = p[3] = 255;
    } else {
      // Only alpha changes; the old colour values stay in the pixel.
      p[3] = 0;
    }
  }
  const fs::path root = r.workspace_root;
  fs::create_directories(root, ec);
  if (ec) return fail("创建抠图 artifact 工作区失败({}): {}", root.string(), ec.message());
  const std::string run_folder = safe_segment(r.run_id);
  const fs::path folder = root / ".nuvra" / "artifacts" / "media" / run_folder;
  fs::create_directories(folder, ec);
  if (ec) return fail("创建抠图输出目录失败({}): {}", folder.string(), ec.message());
  const std::string id = free_record_id(folder);
  // Built with forward slashes on every platform because it becomes part of the URI, while the
  // file itself is reached through the fs::path.
  const std::string relative = fmt::format(".nuvra/artifacts/media/{}/{}.png", run_folder, id);
  const fs::path file = folder / (id + ".png");
  auto png = page_playtest::encode_png(image);
  if (!png) return fail("保存抠图输出失败({}): {}", file.string(), png.error().text());
  {
    // The temporary name keeps a killed write from standing at the final name.
    const fs::path temporary = folder / ("." + id + ".png.tmp");
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()),
              static_cast<std::streamsize>(png->size()));
    // Closing flushes the buffer, so the stream has to be tested afterwards: a full disk may only
    // show up here. The rename stays within one folder and so needs no copy across file systems.
    out.close();
    if (!out) return fail("保存抠图输出失败({}): {}", file.string(), std::strerror(errno));
    fs::rename(temporary, file, ec);
    if (ec) return fail("保存抠图输出失败({}): {}", file.string(), ec.message());
  }
  const std::string uri = "nuvra://workspace/" + relative;
  const std::uint64_t size = size_of(file);
  // The copy is an extra. If it fails, the cut-out still succeeds and the error is kept under
  // outputSync in the metadata.
  const std::optional<bj::value> sync = finish_media_cutout(
      file, input_string(r.input, {"outputDirectory", "output_directory"}),
      input_string(r.input, {"outputFileName", "output_file_name", "fileName"}));
  bj::object provenance{{"bindingId", "local.image.cutout"},
                        {"capabilityId", r.capability_id},
                        {"executionTargetId", "local.image.cutout.edge-connected-v1"},
                        {"providerId", "nuvra-local"},
                        {"routeId", "local.image.cutout.edge-connected-v1"},
                        {"runId", r.run_id}};
  // The optional ids are left out when unset, not written as null.
  if (r.role_id) provenance["roleId"] = *r.role_id;
  if (r.project_id) provenance["projectId"] = *r.project_id;
  return bj::object{
      {"capabilityId", r.capability_id},
      {"createdAt", now_rfc3339()},
      {"displayState", "previewable"},
      {"id", id},
      {"kind", "image"},
      {"message", "已使用本地确定性背景分割生成抠图结果"},
      {"metadata", bj::object{{"adapter", kLocalCutoutAdapter},
                              {"backgroundMode", mode},
                              {"edgeTolerance", tolerance},
                              {"outputSync", sync ? *sync : bj::value(nullptr)},
                              {"removedPixels", removed},
                              {"sourceImage", *source},
                              {"workflowNodeId", r.node.id}}},
      {"preview", bj::object{{"absolutePath", file.string()},
                             {"height", h},
                             {"mediaType", "image/png"},
                             {"mode", "image"},
                             {"title", mode == "white" ? "白底抠图已生成" : "透明抠图已生成"},
                             {"uri", uri},
                             {"width", w}}},
      {"provenance", std::move(provenance)},
      {"schemaVersion", 1},
      {"status", "ready"},
      {"storage", bj::object{{"absolutePath", file.string()},
                             {"mimeType", "image/png"},
                             {"sizeBytes", size},
                             {"uri", uri}}},
  };
}

// Has three outcomes: nullopt when no directory was asked for, an object with success false and an
// error, or one with success true and the final path. It does not touch the written file beyond
// reading it.
std::optional<bj::value> finish_media_cutout(const fs::path& written,
                                             const std::optional<std::string>& directory,
                                             const std::optional<std::string>& file_name) {
  if (!directory || is_blank(*directory)) return std::nullopt;
  const fs::path dir(std::string(trim(*directory)));
  // with_dir is false only for the absolute-path check, so later failures also name the directory
  // they concern.
  auto failed = [&](std::string error, bool with_dir) {
    bj::object o{{"enabled", true}, {"error", std::move(error)}, {"success", false}};
    if (with_dir) o["directory"] = dir.string();
    return bj::value(std::move(o));
  };
  // A relative path would depend on the working directory of the process.
  if (!dir.is_absolute()) return failed("输出目录必须是绝对路径", false);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed(fmt::format("创建输出目录失败({}): {}", dir.string(), ec.message()), true);
  std::string name = written.filename().empty() ? "cutout.png" : written.filename().string();
  if (file_name) {
    std::string cleaned = clean_file_name(*file_name);
    if (!cleaned.empty()) {
      // A name without an extension takes that of the written file, so "hero" becomes "hero.png";
      // a name that has one keeps it.
      if (fs::path(cleaned).extension().empty()) cleaned += written.extension().string();
      name = std::move(cleaned);
    }
  }
  fs::path target = dir / name;
  // A taken name gets a counter before the extension: "hero.png" leads to "hero-1.png", then
  // "hero-2.png", up to 9999. After that the current milliseconds serve as the suffix.
  if (fs::exists(target, ec)) {
    const fs::path n(name);
    const std::string stem = n.stem().empty() ? "output" : n.stem().string();
    const std::string ext = n.extension().string();
    bool found = false;
    for (int i = 1; i <= 9999 && !found; ++i) {
      target = dir / fmt::format("{}-{}{}", stem, i, ext);
      found = !fs::exists(target, ec);
    }
    if (!found) target = dir / fmt::format("{}-{}{}", stem, now_epoch_millis(), ext);
  }
  // Never over another file, even one that appeared since the check.
  fs::copy_file(written, target, fs::copy_options::none, ec);
  if (ec)
    return failed(fmt::format("同步抠图作品到目录失败({}): {}", target.string(), ec.message()),
                  true);
  return bj::object{{"absolutePath", target.string()},
                    {"directory", dir.string()},
                    {"enabled", true},
                    {"fileName", target.filename().string()},
                    {"mimeType", "image/png"},
                    {"sizeBytes", size_of(target)},
                    {"success", true}};
}

// Adds the workflowCutout block in place and keeps the other metadata. A record that is not an
// object is left alone, so readers of the block have to cope with its absence.
void annotate_workflow_cutout(bj::value& record, std::string_view requested_capability,
                              std::string_view adapter, std::string_view background_mode,
                              const std::optional<std::string>& fallback_reason) {
  if (!record.is_object()) return;
  bj::object& o = record.as_object();
  // The index operator inserts a null when the key is missing, so a missing value and one of
  // another type both end up as an empty object.
  if (!o["metadata"].is_object()) o["metadata"] = bj::object();
  // Looked up only after the metadata key exists, because inserting into the object can move its
  // storage and leave an earlier pointer dangling.
  const bj::value* delegated = o.if_contains("capabilityId");
  o["metadata"].as_object()["workflowCutout"] = bj::object{
      {"adapter", adapter},
      {"backgroundMode", background_mode},
      {"delegatedCapabilityId", delegated ? *delegated : bj::value(requested_capability)},
      {"fallbackReason", fallback_reason ? bj::value(*fallback_reason) : bj::value(nullptr)},
      {"localFallbackUsed", fallback_reason.has_value()},
      {"requestedCapabilityId", requested_capability}};
}

// Starts from an ordinary image.generate request and then overrides the profile and prompt, and
// fills in mode and references where they are missing. On failure the returned text may become the
// fallback reason of a local run.
std::expected<caps::MediaGenerationRequest, std::string> build_ai_cutout_request(
    const domain::workflow::WorkflowNode& node, std::string_view run_id,
    std::string_view capability_id, const bj::value& input,
    const std::optional<std::string>& role_id, const std::optional<std::string>& project_id) {
  auto request =
      build_workflow_media_request(node, run_id, "image.generate", input, role_id, project_id);
  if (!request) return std::unexpected(request.error());
  request->profile_id = caps::node_param_string(node, input,
                                                {"cutoutProfileId", "cutout_profile_id",
                                                 "imageEditProfileId", "image_edit_profile_id"})
                            .value_or("image_edit");
  // The user's text does not replace the cut-out instructions; it is appended after them at the
  // end.
  const std::string user_prompt =
      input_string(input, {"prompt", "brief", "description"}).value_or("");
  std::string prompt = capability_id == "image.background_remove"
                           ? "移除参考图背景，只保留主商品或人物主体。"
                           : "精准抠出参考图里的主商品或人物主体，用于电商商品图后续美化。";
  prompt +=
      read_cutout_background_mode(input) == "white"
          ? "输出干净白色背景。"
          : "输出透明背景 PNG；如果当前 provider 不支持透明通道，则输出干净纯色浅背景并保持主体边缘"
            "自然。";
  prompt +=
      "保留主体真实外观、材质、颜色、纹理、比例和可识别细节；不要新增文字、水印、logo、肢体或无关物"
      "体。";
  if (!user_prompt.empty()) prompt += "\n用户补充要求：" + user_prompt;
  request->prompt = std::move(prompt);
  if (!request->customization) request->customization.emplace();
  // A mode the node already set is kept; only a missing or blank one becomes image-to-image.
  if (!request->customization->mode || trim(*request->customization->mode).empty())
    request->customization->mode = "image-to-image";
  // References already in the request are kept. The source path is resolved only when there are
  // none, and the request fails if that finds nothing either.
  if (!request->references || request->references->empty()) {
    const auto source = resolve_cutout_source_path(input);
    if (!source)
      return std::unexpected(fmt::format(
          "{} 需要 references[0].path/url 或 imagePath 作为 AI image-edit 参考图", capability_id));
    caps::MediaGenerationReferenceInput reference;
    reference.kind = "image";
    reference.role = "reference_image";
    reference.ref_id = "cutout-reference";
    if (source->starts_with("http://") || source->starts_with("https://") ||
        source->starts_with("nuvra://"))
      reference.url = *source;
    else
      reference.path = *source;
    request->references = std::vector<caps::MediaGenerationReferenceInput>{std::move(reference)};
  }
  return request;
}

namespace {

// The capability run moved to "failed" with the cut-out's code; the step error for the engine.
caps::CapabilityStepError fail_cutout(const caps::CapabilityCallContext& ctx,
                                      const std::string& error) {
  (void)caps::move_capability_run(
      ctx, {.status = "failed",
            .error_message = error,
            .event_type = "workflow.node.failed",
            .event_message = "workflow image cutout capability node failed",
            .output = bj::object{{"capabilityId", ctx.capability_id},
                                 {"capabilityRunId", ctx.capability_run_id},
                                 {"status", "failed"},
                                 {"error", error},
                                 {"errorCode", "WORKFLOW_IMAGE_CUTOUT_FAILED"}},
            .event_payload = bj::object{{"workflowRunId", ctx.run.id},
                                        {"nodeId", ctx.node.id},
                                        {"capabilityFamily", ctx.capability_family}}});
  // The result of the status move is discarded above, so the caller gets the cut-out's own error
  // whether or not the move succeeded.
  return caps::CapabilityStepError{"image_cutout_failed", error};
}

}  // namespace

// A local adapter runs the fill directly. Otherwise the AI request is built, and only a failure to
// build it can lead to the local fallback; once the request has been handed on, an error there
// fails the node.
std::expected<caps::CapabilityRouteOutcome, caps::CapabilityStepError> run_image_cutout_capability(
    const caps::CapabilityCallContext& ctx) {
  const std::string mode = read_cutout_background_mode(ctx.input);
  const std::string adapter = read_cutout_adapter(ctx.node, ctx.input);
  // Filled by whichever route succeeds. run_local writes it through its capture and returns the
  // error text, so an empty optional means success.
  bj::value media;
  auto run_local =
      [&](const std::optional<std::string>& fallback_reason) -> std::optional<std::string> {
    const CutoutRequest request{ctx.node,     ctx.run.id,         ctx.capability_id,      ctx.input,
                                std::nullopt, ctx.run.project_id, config::workspace_dir()};
    auto record = run_media_cutout(request);
    if (!record) return record.error().text();
    annotate_workflow_cutout(*record, ctx.capability_id, kLocalCutoutAdapter, mode,
                             fallback_reason);
    media = std::move(*record);
    return std::nullopt;
  };
  // The request declared in the second condition stays in scope for the later branches, which read
  // its error to report it or pass it on as the fallback reason. Reordering the branches would
  // break that.
  if (is_local_cutout_adapter(adapter)) {
    if (auto failed = run_local(std::nullopt)) return std::unexpected(fail_cutout(ctx, *failed));
  } else if (auto request = build_ai_cutout_request(ctx.node, ctx.run.id, ctx.capability_id,
                                                    ctx.input, std::nullopt, ctx.run.project_id)) {
    auto artifact = complete_workflow_media_node(ctx, *request);
    if (!artifact) return std::unexpected(fail_cutout(ctx, artifact.error()));
    media = caps::media_artifact_to_json(*artifact);
    annotate_workflow_cutout(media, ctx.capability_id, kAiCutoutAdapter, mode, std::nullopt);
  } else if (!cutout_local_fallback_allowed(ctx.node, ctx.input)) {
    return std::unexpected(fail_cutout(ctx, request.error()));
  } else if (auto failed = run_local(request.error())) {
    return std::unexpected(fail_cutout(ctx, *failed));
  }
  // Reads back what annotate_workflow_cutout stored, so the output fields agree with the record.
  // The pointers lead into media, which must not be changed before the finishing call has used
  // them.
  const bj::object* block = nullptr;
  if (const auto* metadata =
          media.is_object() ? media.get_object().if_contains("metadata") : nullptr;
      metadata && metadata->is_object())
    if (const auto* found = metadata->get_object().if_contains("workflowCutout");
        found && found->is_object())
      block = &found->get_object();
  const bj::value* adapter_used = block ? block->if_contains("adapter") : nullptr;
  const bj::value* delegated = block ? block->if_contains("delegatedCapabilityId") : nullptr;
  // If the record has no annotation, the adapter is reported as "unknown" and the delegated
  // capability as null.
  return finish_workflow_media_node(
      ctx, media, "workflow image cutout capability node succeeded",
      bj::object{{"cutoutAdapter",
                  adapter_used && adapter_used->is_string() ? *adapter_used : bj::value("unknown")},
                 {"delegatedCapabilityId", delegated ? *delegated : bj::value(nullptr)}});
}

}  // namespace nuvra::commands::workflow
