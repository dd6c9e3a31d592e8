// The video editor's ingest commands: one ingest run to its end, the ingest job read (its
// finished proxy granted to the web view for preview) and cancelled, and the source
// intelligence index read from the governed ingest cache.
#pragma once

#include <filesystem>
#include <optional>

#include "domain/shared_helpers/video_editor_jobs.h"
#include "invoke/command_family.h"
#include "utils/error.h"

namespace nuvra::commands::video_editor {

// The canonical proxy file when `proxy` is a proxy of the governed ingest cache: exactly
// "<24 hex>/<24 hex>/proxy.mp4" below the canonical `root`.
std::optional<std::filesystem::path> resolve_proxy_preview_file(const std::filesystem::path& root,
                                                                const std::filesystem::path& proxy);
// Grants that file to the web view; a path that does not resolve is left ungranted without an
// error; only a refused grant fails ("video_proxy_preview_scope_failed").
Status allow_proxy_preview_file(const std::filesystem::path& root,
                                const std::filesystem::path& proxy);
// The proxy of a succeeded ingest job, under the ingest cache, allowed for preview.
Status allow_ingest_proxy_preview(const domain::shared_helpers::VideoEditorIngestJobRecord& job);

// video_editor_ingest_local_media, video_editor_get_ingest_job, video_editor_cancel_ingest_job
// and video_editor_read_source_intelligence_index.
Status register_ingest_commands(invoke::CommandTable& table);
invoke::CommandFamily ingest_command_family();

}  // namespace nuvra::commands::video_editor
