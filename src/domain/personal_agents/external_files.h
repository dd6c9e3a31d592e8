// Files an external assistant hands back: the web links and inbox names its reply text
// mentions, each kept only when its type is one of the known ones and its content matches,
// stored in the agent's project under "Artifacts/external" by stem and digest. Per-file
// problems never fail the call; they come back as short codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/hash.h"
#include "utils/record.h"

namespace nuvra::domain::personal_agents {

struct CollectExternalFilesInput {
  std::string role_id;
  std::string text;
};
NUVRA_RECORD(CollectExternalFilesInput, "CollectExternalFilesInput", field("roleId", &T::role_id),
             field("text", &T::text), deny_unknown_fields())

struct CollectedExternalFile {
  std::string from;  // "link" or "folder"
  std::string path;
  std::string kind;  // "document", "image", "audio" or "video"
  std::uint64_t bytes = 0;
};
NUVRA_RECORD(CollectedExternalFile, "CollectedExternalFile", field("from", &T::from),
             field("path", &T::path), field("kind", &T::kind), field("bytes", &T::bytes))

struct CollectExternalFilesResult {
  std::vector<CollectedExternalFile> files;
  std::vector<std::string> skipped;
};
NUVRA_RECORD(CollectExternalFilesResult, "CollectExternalFilesResult", field("files", &T::files),
             field("skipped", &T::skipped))

inline constexpr std::size_t kMaxExternalLinks = 6;
inline constexpr std::size_t kMaxInboxFiles = 6;

// The lower-cased extension after the last "." when it is one of the 22 kept ones.
std::optional<std::string> external_file_extension(std::string_view name);
bool is_media_extension(std::string_view extension);

// "https://" mentions whose path has a kept extension, trailing punctuation trimmed, each once.
std::vector<std::string> find_external_file_links(std::string_view text);
// Names mentioned right after the inbox folder's path (or its "~/" form under `home`), each once.
std::vector<std::string> find_inbox_file_names(std::string_view text,
                                               const std::filesystem::path& inbox,
                                               const std::optional<std::filesystem::path>& home);

// <work root>/Inbox/external-assistants
std::filesystem::path external_assistant_inbox_dir();

// Checks a document while it streams: its first bytes against the extension, no NUL in text,
// the size limit of its kind, and the SHA-256 of everything seen.
class ExternalFileVerifier {
 public:
  explicit ExternalFileVerifier(std::string extension);
  Status update(std::string_view chunk);
  struct Digest {
    std::uint64_t bytes = 0;
    std::string sha256;
  };
  Result<Digest> finish();

 private:
  std::string extension_;
  std::uint64_t total_ = 0;
  bool checked_first_ = false;
  Sha256Hasher sha_;
};

// "<stem>-<8 digest digits>.<extension>" with the stem made safe for a file name.
std::string external_file_final_name(std::string_view source_name, std::string_view digest,
                                     std::string_view extension);

// Moves `source` into "<project>/Artifacts/external" under its final name.
Result<std::filesystem::path> store_external_file(const std::filesystem::path& project,
                                                  const std::filesystem::path& source,
                                                  std::string_view digest,
                                                  std::string_view extension,
                                                  std::string_view source_name);

struct KeptExternalFile {
  std::filesystem::path path;
  std::string kind;
  std::uint64_t bytes = 0;
};
// One inbox file stored and then removed from the inbox.
Result<KeptExternalFile> keep_inbox_file(const std::filesystem::path& project,
                                         const std::filesystem::path& inbox, std::string_view name);
// One link fetched and stored.
Result<KeptExternalFile> keep_linked_file(const std::filesystem::path& project,
                                          std::string_view link);

// The text before the first ":", trimmed.
std::string leading_error_code(std::string_view text);

// The whole command body: checks, the role's project, links then inbox files, the audit event.
Result<CollectExternalFilesResult> collect_external_files(const CollectExternalFilesInput& input);

}  // namespace nuvra::domain::personal_agents
