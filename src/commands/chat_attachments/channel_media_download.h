// A media item a messaging channel announced, staged in a folder of ours under the runtime
// payload's "runtime" folder with a redacted manifest beside it (the content only when a fixture
// carries it); qqbot and wechat only, within the kind's size limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/channel_runtime/inbound_message.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::chat_attachments {

using domain::channel_runtime::ChannelRuntimeMediaPlaceholder;

struct ChannelRuntimeMediaDownloadInput {
  ChannelRuntimeMediaPlaceholder placeholder;
  std::optional<std::string> fixture_content_base64;
  friend bool operator==(const ChannelRuntimeMediaDownloadInput&,
                         const ChannelRuntimeMediaDownloadInput&) = default;
};
NUVRA_RECORD(ChannelRuntimeMediaDownloadInput, "ChannelRuntimeMediaDownloadInput",
             field("placeholder", &T::placeholder),
             field("fixtureContentBase64", &T::fixture_content_base64), optional_tail())

struct ChannelMediaDownloadDiagnostic {
  std::string classification;
  std::string message;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
  std::optional<std::string> stderr_preview;
};
NUVRA_RECORD(ChannelMediaDownloadDiagnostic, "ChannelMediaDownloadDiagnostic",
             field("classification", &T::classification), field("message", &T::message),
             field("exitCode", &T::exit_code), field("signal", &T::signal),
             field("stderrPreview", &T::stderr_preview))

struct ChannelRuntimeMediaDownloadResult {
  bool accepted = false;
  OrderedJson artifact_manifest;
  std::string manifest_path;
  std::optional<std::string> file_path;
  ChannelMediaDownloadDiagnostic diagnostic;
};
NUVRA_RECORD(ChannelRuntimeMediaDownloadResult, "ChannelRuntimeMediaDownloadResult",
             field("accepted", &T::accepted), field("artifactManifest", &T::artifact_manifest),
             field("manifestPath", &T::manifest_path), field("filePath", &T::file_path),
             field("diagnostic", &T::diagnostic))

Result<ChannelRuntimeMediaDownloadResult> stage_channel_media_download(
    const ChannelRuntimeMediaDownloadInput& input);

}  // namespace nuvra::commands::chat_attachments
