// The staging folder is named by sanitised segments only, so a channel's ids can never reach
// outside it; the manifest records no content, only where the content went.
#include "commands/chat_attachments/channel_media_download.h"

#include <filesystem>
#include <system_error>

#include <boost/json.hpp>

#include "domain/channel_runtime/wechat_accounts.h"
#include "runtime_payload/paths.h"
#include "storage/atomic_file.h"
#include "utils/hash.h"
#include "utils/json_writer.h"
#include "utils/json_helpers.h"

namespace nuvra::commands::chat_attachments {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Serves as both allowlist and size table: a kind with no entry yields nullopt, which the caller
// turns into a refusal. Matching is exact, so "Image" is not accepted.
std::optional<std::uint64_t> kind_limit(std::string_view kind) {
  if (kind == "image" || kind == "voice" || kind == "audio") return 20ull * 1024 * 1024;
  if (kind == "video") return 30ull * 1024 * 1024;
  if (kind == "file" || kind == "attachment") return 100ull * 1024 * 1024;
  return std::nullopt;
}

}  // namespace

Result<ChannelRuntimeMediaDownloadResult> stage_channel_media_download(
    const ChannelRuntimeMediaDownloadInput& input) {
  const ChannelRuntimeMediaPlaceholder& p = input.placeholder;
  if (p.channel_id != "wechat" && p.channel_id != "qqbot") {
    return fail("Channel media download only supports qqbot/wechat.");
  }
  const std::optional<std::uint64_t> limit = kind_limit(p.media_kind);
  if (!limit) return fail("Channel media kind is not allowlisted.");
  // The announced size is optional and comes from the placeholder, so without one this check is
  // skipped; fixture bytes are measured again after decoding. A size equal to the limit passes.
  if (p.size_bytes && *p.size_bytes > *limit) {
    return fail("Channel media placeholder exceeds size limit.");
  }
  // One folder per channel and message. Staging the same message again lands in the same folder,
  // since create_directories reports no error for a directory that already exists.
  const fs::path dir = runtime_payload::gateway_runtime_dir() / "channel-media" /
                       domain::channel_runtime::safe_file_stem(p.channel_id) /
                       domain::channel_runtime::safe_file_stem(p.message_id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("Create channel media staging dir failed: {}", ec.message());

  std::optional<std::string> file_path;
  // Without a fixture no content is written: file_path stays empty, the manifest carries a null
  // filePath, and the call can still be accepted.
  if (input.fixture_content_base64) {
    auto bytes = base64_decode(*input.fixture_content_base64);
    if (!bytes) return fail("Media fixture content is not base64: {}", bytes.error().text());
    if (bytes->size() > *limit) return fail("Channel media download exceeds size limit.");
    // A missing name falls back to the kind, for example "image.bin". Either way the name passes
    // through safe_file_stem, so "../../etc" becomes the single segment "..-..-etc".
    const fs::path file =
        dir / domain::channel_runtime::safe_file_stem(p.file_name ? *p.file_name
                                                                 : p.media_kind + ".bin");
    if (Status written = storage::write_file_atomic(file, *bytes); !written) {
      return fail("Write channel media failed: {}", written.error().text());
    }
    file_path = file.string();
  }
  // Members in ascending key order, as the file and the answer both carry them.
  bj::object manifest;
  manifest["artifactKind"] = "channel_media";
  manifest["channelId"] = p.channel_id;
  manifest["fileName"] = text_or_null(p.file_name);
  manifest["filePath"] = text_or_null(file_path);
  manifest["mediaKind"] = p.media_kind;
  manifest["messageId"] = p.message_id;
  manifest["mimeType"] = text_or_null(p.mime_type);
  manifest["redacted"] = true;
  manifest["schemaVersion"] = 1;
  // This is the size the placeholder announced, not the length of the decoded fixture; null when
  // none was announced.
  manifest["sizeBytes"] = p.size_bytes ? bj::value(*p.size_bytes) : bj::value(nullptr);
  manifest["stagingDir"] = dir.string();
  ChannelRuntimeMediaDownloadResult result;
  result.artifact_manifest = OrderedJson(bj::value(std::move(manifest)));
  const fs::path manifest_path = dir / "manifest.json";
  // Written after the content, so this manifest never names a file that is still to be written.
  // The text is made from the result's own copy because the local object has been moved from.
  if (Status written =
          storage::write_file_atomic(manifest_path, json::write(static_cast<const bj::value&>(result.artifact_manifest),
                                                               json::Style::kPretty));
      !written) {
    return fail("Write media manifest failed: {}", written.error().text());
  }
  // Set once the writes have succeeded; every earlier exit returns a failure instead of a result
  // with accepted false.
  result.accepted = true;
  result.manifest_path = manifest_path.string();
  result.file_path = std::move(file_path);
  result.diagnostic.classification = "clean_exit";
  result.diagnostic.message = "Channel media manifest created in Nuvra-owned staging directory.";
  return result;
}

}  // namespace nuvra::commands::chat_attachments
