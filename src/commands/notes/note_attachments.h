// Note attachments as files: the roots they live in, the folder of a note and its move when the
// note changes project, and the import of a file or Base64 data into that folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::commands::notes {

struct NuvraNoteImportAttachmentInput {
  std::string note_id;
  std::optional<std::string> source_path, file_name, media_type, data_base64;
};
NUVRA_RECORD(NuvraNoteImportAttachmentInput, "NuvraNoteImportAttachmentInput",
             field("noteId", &T::note_id), field("sourcePath", &T::source_path),
             field("fileName", &T::file_name), field("mediaType", &T::media_type),
             field("dataBase64", &T::data_base64))

struct NuvraNoteAttachmentImport {
  std::string note_id, file_name, path;
  std::optional<std::string> media_type;
  std::string kind, markdown;
};
NUVRA_RECORD(NuvraNoteAttachmentImport, "NuvraNoteAttachmentImport", field("noteId", &T::note_id),
             field("fileName", &T::file_name), field("path", &T::path),
             field("mediaType", &T::media_type), field("kind", &T::kind),
             field("markdown", &T::markdown))

inline constexpr std::uintmax_t kMaxAttachmentBytes = 104857600;
inline constexpr std::size_t kMaxAttachmentBase64 = 139810135;

// The folder key of a note id (the same key browser captures use).
std::string note_folder_key(std::string_view note_id);
bool is_valid_attachment_folder_name(std::string_view key);
std::filesystem::path legacy_note_attachment_root();
std::filesystem::path project_note_attachment_root(const std::optional<std::string>& project_id);
// The first root that holds a real folder named `key`: the note's own project, the default
// root, then every managed project.
std::optional<std::filesystem::path> note_attachment_root(std::string_view key);
// The note's folder in its project's root, after moving an older folder there.
Result<std::filesystem::path> attachment_folder_placement(
    std::string_view key, const std::optional<std::string>& project_id);
std::string note_attachment_uri(std::string_view note_id, std::string_view stored_name);
bool is_image_attachment(std::string_view display_name,
                         const std::optional<std::string>& media_type);
// The display name derived from the request: file name, else the source's last component,
// else "attachment." with an extension from the media type.
std::string requested_attachment_name(const NuvraNoteImportAttachmentInput& input);

Result<NuvraNoteAttachmentImport> import_note_attachment(
    const NuvraNoteImportAttachmentInput& input);

}  // namespace nuvra::commands::notes
