// Video reference media preparation.
#include "commands/config/video_references.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "commands/config/media_route_kinds.h"
#include "utils/hash.h"
#include "utils/text.h"

namespace nuvra::commands::config {

namespace fs = std::filesystem;

namespace {

// Missing and blank text both give nullopt, so callers can fall through to the next source of a
// value. Other text comes back as a trimmed copy.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

// Folds the accepted spellings, whatever their case or outer spaces, into four kinds: " Draft-Task
// " becomes "draft_task". The later branches and counts compare against these four names alone.
std::optional<std::string> normalized_kind(std::string_view given) {
  const std::string k = ascii_lowercase(trim(given));
  for (std::string_view v :
       {"image", "image_url", "first_frame", "last_frame", "reference_image"}) {
    if (k == v) return "image";
  }
  for (std::string_view v : {"video", "video_url", "base_video", "reference_video"}) {
    if (k == v) return "video";
  }
  for (std::string_view v : {"audio", "audio_url", "reference_audio"}) {
    if (k == v) return "audio";
  }
  for (std::string_view v : {"draft", "draft_task", "draft-task"}) {
    if (k == v) return "draft_task";
  }
  return std::nullopt;
}

// A missing or blank role takes the kind's fallback, so an image without one counts as the first
// frame. Any other role must be on its own kind's list: "reference_image" is refused for a video.
Result<std::string> normalized_role(const std::string& kind,
                                    const std::optional<std::string>& given) {
  struct Roles {
    std::string_view fallback;
    std::vector<std::string_view> accepted;
    std::string_view refusal;
  };
  static const Roles kImage{
      "first_frame", {"first_frame", "last_frame", "reference_image"}, "不支持的图片素材 role: {}"};
  static const Roles kVideo{
      "reference_video", {"reference_video", "base_video"}, "不支持的视频素材 role: {}"};
  static const Roles kAudio{"reference_audio", {"reference_audio"}, "不支持的音频素材 role: {}"};
  // Whatever is not image or video gets the audio roles, so a draft task must not be passed in;
  // the caller handles that kind before it gets here.
  const Roles& roles = kind == "image" ? kImage : kind == "video" ? kVideo : kAudio;
  if (!given || is_blank(*given)) return std::string(roles.fallback);
  const std::string role = ascii_lowercase(trim(*given));
  for (std::string_view a : roles.accepted) {
    if (role == a) return role;
  }
  // The format text is picked at run time, hence fmt::runtime, which gives up the compile-time
  // check. A new refusal text must keep exactly one placeholder for the role.
  return fail(fmt::format(fmt::runtime(roles.refusal), role));
}

// A local reference film or sound: a file under its limit, typed by its MIME type or its
// extension, read whole into a data URL.
Result<PreparedVideoReference> local_media(const std::string& kind, const MediaInputAsset& asset,
                                           const std::string& path) {
  const bool video = kind == "video";
  const std::string_view noun = video ? "影片" : "音频";
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) return fail("读取视频参考{}元数据失败({}): {}", noun, path, ec.message());
  if (!fs::is_regular_file(status)) return fail("视频参考{}不是文件: {}", noun, path);
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return fail("读取视频参考{}元数据失败({}): {}", noun, path, ec.message());
  const std::uint64_t limit = video ? kMaxReferenceVideoBytes : kMaxReferenceAudioBytes;
  if (size > limit) {
    // The megabyte figures here are literals, apart from the constants compared above, so changing
    // a limit means changing both.
    return fail("视频参考{}过大({}): 单个不能超过 {} MB", noun, path, video ? 90 : 15);
  }
  std::string mime;
  const std::string_view prefix = video ? "video/" : "audio/";
  // A given type is used only if it fits the kind. For clip.mp4 sent as "application/octet-stream"
  // the extension decides, giving "video/mp4".
  if (asset.mime_type && trim(*asset.mime_type).starts_with(prefix)) {
    mime = ascii_lowercase(trim(*asset.mime_type));
  } else {
    std::string ext = ascii_lowercase(fs::path(path).extension().string());
    // extension() includes the dot, so ".mp4" becomes "mp4". A file without an extension leaves
    // this empty and ends in the refusal below.
    if (!ext.empty()) ext.erase(0, 1);
    if (video && ext == "mp4") {
      mime = "video/mp4";
    } else if (video && ext == "mov") {
      mime = "video/quicktime";
    } else if (!video && ext == "wav") {
      mime = "audio/wav";
    } else if (!video && ext == "mp3") {
      mime = "audio/mp3";
    } else {
      return fail("不支持的视频参考{}格式: {}", noun, path);
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (!in && !in.eof()) {
    return fail("读取视频参考{}失败({}): {}", noun, path,
                std::error_code(errno, std::generic_category()).message());
  }
  PreparedVideoReference out;
  out.kind = kind;
  out.source_kind = "path";
  // Base64 writes 4 characters for every 3 bytes, so the text is a third longer than the file, and
  // both are in memory here. The size check above bounds that.
  out.value = "data:" + mime + ";base64," + base64_encode(bytes);
  out.mime_type = mime;
  out.local_path = path;
  return out;
}

}  // namespace

// A hint that names an image type wins over the extension, and comes back trimmed and in lower
// case: " Image/PNG " gives "image/png" even for a .jpg path. Otherwise the extension decides, and
// nullopt means that neither did.
std::optional<std::string> image_mime_for_reference(std::string_view path,
                                                    const std::optional<std::string>& hint) {
  if (hint) {
    std::string type = ascii_lowercase(trim(*hint));
    if (char_count(type) > 5 && type.starts_with("image/")) return type;
  }
  std::string ext = ascii_lowercase(fs::path(path).extension().string());
  if (!ext.empty()) ext.erase(0, 1);
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"jpeg", "image/jpeg"}, {"jpg", "image/jpeg"},  {"webp", "image/webp"},
      {"png", "image/png"},   {"gif", "image/gif"},   {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},   {"tiff", "image/tiff"}, {"tif", "image/tiff"}};
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return std::nullopt;
}

Result<InlineReferenceImage> inline_reference_image(const MediaInputAsset& asset,
                                                    std::string_view path) {
  // The checks, the read and the error texts below all use the canonical path, which is also
  // returned to the caller.
  NUVRA_TRY_LET(std::string canonical, canonicalize_existing_local_path(path));
  std::error_code ec;
  const fs::file_status status = fs::status(canonical, ec);
  if (ec) return fail("读取视频参考图元数据失败({}): {}", canonical, ec.message());
  if (!fs::is_regular_file(status)) return fail("视频参考图不是文件: {}", canonical);
  const std::uintmax_t size = fs::file_size(canonical, ec);
  if (ec) return fail("读取视频参考图元数据失败({}): {}", canonical, ec.message());
  // Refused unread: the whole file and its Base64 text would be held at once.
  if (size > kMaxReferenceImageBytes) {
    return fail("视频参考图过大({}): 单张不能超过 {} MB", canonical, 30);
  }
  std::optional<std::string> mime = image_mime_for_reference(canonical, asset.mime_type);
  if (!mime) return fail("不支持的视频参考图格式: {}", canonical);
  std::ifstream in(canonical, std::ios::binary);
  if (!in) {
    return fail("读取视频参考图失败({}): {}", canonical,
                std::error_code(errno, std::generic_category()).message());
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) {
    return fail("读取视频参考图失败({}): {}", canonical,
                std::error_code(errno, std::generic_category()).message());
  }
  std::string data_url = "data:" + *mime + ";base64," + base64_encode(bytes);
  return InlineReferenceImage{std::move(canonical), std::move(*mime), std::move(data_url)};
}

// Works in two passes: each asset is first turned into a URL, an id or a data URL, then the whole
// set is counted and checked. The first failure ends the call, so the caller gets every asset or
// none. A request that is not for video gives an empty list, even when it has assets.
Result<std::vector<PreparedVideoReference>> prepare_video_reference_inputs(
    bool is_video, const GenerateMediaArtifactInput& request) {
  std::vector<PreparedVideoReference> prepared;
  if (!is_video || !request.media_assets || request.media_assets->empty()) return prepared;
  for (const MediaInputAsset& asset : *request.media_assets) {
    std::optional<std::string> kind = normalized_kind(asset.kind);
    if (!kind) return fail("暂不支持的视频素材类型: {}", ascii_lowercase(trim(asset.kind)));
    PreparedVideoReference ref;
    // A draft task is named by its asset id or, failing that, by the url field. It gets no role,
    // so it adds nothing to the counts below.
    if (*kind == "draft_task") {
      std::optional<std::string> id = non_blank(asset.asset_id);
      if (!id) id = non_blank(asset.url);
      if (!id) return fail("样片任务素材需要 draft task id");
      ref.kind = *kind;
      ref.source_kind = "id";
      ref.value = *id;
      ref.label = asset.label.value_or(*id);
      ref.mime_type = asset.mime_type;
    } else {
      NUVRA_TRY_LET(std::string role, normalized_role(*kind, asset.role));
      // The sources have a fixed order: url, then asset id, then path. An asset with both a url
      // and a path is sent by url and its file is not opened.
      if (auto url = non_blank(asset.url)) {
        ref.kind = *kind;
        ref.source_kind = "url";
        ref.value = *url;
        ref.label = asset.label.value_or(*url);
        ref.mime_type = asset.mime_type;
      } else if (auto id = non_blank(asset.asset_id)) {
        std::string_view bare = *id;
        while (bare.starts_with("asset://")) bare.remove_prefix(8);
        ref.kind = *kind;
        ref.source_kind = "id";
        ref.value = "asset://" + std::string(bare);
        ref.label = asset.label.value_or(*id);
        ref.mime_type = asset.mime_type;
      } else if (auto path = non_blank(asset.path)) {
        NUVRA_TRY_LET(std::string canonical, canonicalize_existing_local_path(*path));
        if (*kind == "image") {
          NUVRA_TRY_LET(InlineReferenceImage image, inline_reference_image(asset, canonical));
          ref.kind = *kind;
          ref.source_kind = "path";
          ref.value = std::move(image.data_url);
          ref.mime_type = std::move(image.mime_type);
          ref.local_path = canonical;
        } else {
          // This replaces the whole of ref, so the label, role and source ids have to be set after
          // it; anything set earlier would be lost.
          NUVRA_TRY_ASSIGN(ref, local_media(*kind, asset, canonical));
        }
        ref.label = asset.label.value_or(fs::path(canonical).filename().string());
      } else {
        return fail("视频素材需要 path、url 或 id");
      }
      ref.role = std::move(role);
    }
    ref.source_job_id = asset.source_job_id;
    ref.source_artifact_id = asset.source_artifact_id;
    prepared.push_back(std::move(ref));
  }

  // The counting starts after the files have been read and encoded, so an unreadable file is
  // reported before an excess of assets. The boolean sums below add 1 for each match.
  std::size_t images = 0, videos = 0, audios = 0, multimodal = 0, first = 0, last = 0;
  for (const PreparedVideoReference& r : prepared) {
    images += r.kind == "image";
    videos += r.kind == "video";
    audios += r.kind == "audio";
    const std::string role = r.role.value_or("");
    multimodal += role == "reference_image" || role == "reference_video" ||
                  role == "reference_audio" || role == "base_video";
    first += role == "first_frame";
    last += role == "last_frame";
  }
  if (images > 9) return fail("Seedance 2.0 参考图最多支持 9 张");
  if (videos > 3) return fail("Seedance 2.0 参考视频最多支持 3 个");
  if (audios > 3) return fail("Seedance 2.0 参考音频最多支持 3 段");
  // A sound needs a picture or film beside it, and a draft task does not count as one.
  if (audios > 0 && images == 0 && videos == 0) {
    return fail("Seedance 2.0 不能单独输入参考音频，需要至少 1 张参考图或 1 个参考视频。");
  }
  // The separate limits would allow 9 + 3 + 3 = 15, so the total needs its own check: 9 reference
  // images, 3 videos and 1 sound make 13 and are refused. First and last frames are not in this
  // sum.
  if (multimodal > 12) return fail("Seedance 2.0 参考素材总数最多支持 12 个");
  // Two images without a role both fall back to the first frame and are refused here, so reference
  // images must state their role.
  if (first > 1 || last > 1) return fail("首帧/尾帧素材各最多 1 张");
  constexpr std::string_view kMixing = "Seedance 的首尾帧图生视频与多模态参考生视频不可混用。";
  if (first == 1) {
    // A board recording sent to ComfyUI keeps its first frame beside the recorded video.
    const std::optional<boost::json::value>& previs = request.previs_production_source;
    // The presence of the "recording" member is enough; its value is not read. The exception also
    // needs a request without a last frame: with first, last and multimodal all 1, the mix is
    // refused even for a recording.
    const bool recording = request.provider_id == std::optional<std::string>("comfyui") && previs &&
                           previs->is_object() && previs->as_object().contains("recording");
    if (multimodal > 0 && !(last == 0 && recording)) return fail(std::string(kMixing));
  } else if (last == 1) {
    // No first frame is present here. A last frame beside reference media is reported as a mix,
    // and one without them as lacking its first frame.
    if (multimodal > 0) return fail(std::string(kMixing));
    return fail("尾帧生视频需要同时提供首帧图片。");
  }
  return prepared;
}

}  // namespace nuvra::commands::config
