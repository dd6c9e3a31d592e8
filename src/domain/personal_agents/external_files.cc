/*
 * Turns the reply text of an external assistant into files kept in the role's project. The text is
 * scanned for links and inbox names, and each mention then goes one of two ways by extension:
 * media through the web media helpers, documents through a part file that is verified while it is
 * written. Both ways end in one rename into the external folder, so a document shows up under its
 * final name only after its checks have passed. A failure on one mention becomes a short code in
 * the result and the remaining mentions are still tried. One audit event sums up the call.
 */
#include "domain/personal_agents/external_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "domain/company/company_service.h"
#include "domain/personal_agents/personal_agent_roles.h"
#include "domain/video_editor/web_media/web_media_download.h"
#include "storage/audit_events.h"
#include "storage/read_only_guard.h"
#include "storage_plane/data_dir.h"
#include "utils/ids.h"
#include "utils/logging.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::personal_agents {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
namespace web = video_editor::web_media;

// Decides the route as well as acceptance: names in this list go to the web media helpers, and
// those in the document list go through ExternalFileVerifier.
constexpr std::array<std::string_view, 13> kMediaExtensions = {
    "png", "jpg", "jpeg", "webp", "gif", "mp3", "wav", "flac", "ogg", "m4a", "mp4", "mov", "webm"};
constexpr std::array<std::string_view, 9> kDocumentExtensions = {
    "docx", "xlsx", "pptx", "zip", "md", "txt", "csv", "json", "pdf"};
// Limits are in bytes, 5 MiB for text and 50 MiB for the other documents. A file of exactly the
// limit still passes.
constexpr std::uint64_t kTextLimit = 5'242'880;
constexpr std::uint64_t kDocumentLimit = 52'428'800;
constexpr std::size_t kChunk = 262'144;

bool is_text_extension(std::string_view ext) {
  return ext == "md" || ext == "txt" || ext == "csv" || ext == "json";
}

// The ASCII full stop and comma are absent because they also occur inside names and links;
// trim_trailing drops them only at the end. The full-width and ideographic marks end a mention at
// once.
bool ends_mention(char32_t c) {
  if (is_unicode_white_space(c)) return true;
  switch (c) {
    case U'"': case U'\'': case U')': case U'<': case U'>': case U']': case U'`':
    case U'\u3001': case U'\u3002': case U'\u3011': case U'\uFF09': case U'\uFF0C':
    case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

// From `start` to the first character that ends a mention.
std::string_view mention_at(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size()) {
    // Decoding moves a copy of the index, so the character that ends the mention is left out of
    // the result.
    std::size_t next = i;
    const char32_t c = next_utf8_scalar(text, next);
    if (ends_mention(c)) break;
    i = next;
  }
  return text.substr(start, i - start);
}

std::string_view trim_trailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Keeps the order of first mention, which matters because the caller cuts the lists to their first
// entries.
void add_once(std::vector<std::string>& list, std::string item) {
  if (std::ranges::find(list, item) == list.end()) list.push_back(std::move(item));
}

std::unexpected<Error> code(std::string_view text) { return fail(std::string(text)); }

// Removes the part file unless it reached its final name.
struct PartFile {
  fs::path path;
  // -1 means nothing is open. Whoever closes the descriptor early must set this back, or the
  // destructor would close that number a second time.
  int fd = -1;
  bool keep = false;
  ~PartFile() {
    if (fd >= 0) ::close(fd);
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // A write may take only part of the bytes, so the loop goes on with the rest. A call
    // interrupted by a signal is simply repeated.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return code("external_file_write_failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// ".<uuid>.part" in the destination folder, created.
Status open_part_file(const fs::path& project, PartFile& part) {
  const fs::path folder = project / "Artifacts" / "external";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return code("external_file_write_failed");
  part.path = folder / ("." + new_uuid_v4() + ".part");
  // O_EXCL makes the open fail if the name exists, so the file written to is always a new one. It
  // lies in the destination folder so that the final step can be a plain rename.
  part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (part.fd < 0) {
    // With the path cleared, the destructor does not unlink a file that this call did not create.
    part.path.clear();
    return code("external_file_write_failed");
  }
  return ok();
}

// The verified part file flushed, closed and moved to its final name.
Result<KeptExternalFile> finish_document(const fs::path& project, PartFile& part,
                                         ExternalFileVerifier& verifier, std::string_view ext,
                                         std::string_view source_name) {
  // The bytes are flushed before the rename, so the final name is not given to data the system has
  // yet to write out.
  if (::fsync(part.fd) != 0) return code("external_file_write_failed");
  ::close(part.fd);
  part.fd = -1;
  NUVRA_TRY_LET(const ExternalFileVerifier::Digest digest, verifier.finish());
  NUVRA_TRY_LET(fs::path stored,
                store_external_file(project, part.path, digest.sha256, ext, source_name));
  // Set only once the rename has succeeded. On an earlier return the destructor still removes the
  // part file.
  part.keep = true;
  return KeptExternalFile{std::move(stored), "document", digest.bytes};
}

// A media file already in "Artifacts/web" moved under its external name.
Result<KeptExternalFile> store_media(const fs::path& project, const web::FetchedWebMedia& media,
                                     std::string_view source_name) {
  // The extension comes from the media type the helper reports, not from the source name:
  // photo.jpeg holding PNG data is stored as photo-<digest>.png.
  NUVRA_TRY_LET(fs::path stored,
                store_external_file(project, media.absolute_path, media.digest,
                                    media.media_type.extension, source_name));
  return KeptExternalFile{std::move(stored), std::string(media.media_type.kind), media.bytes};
}

std::optional<fs::path> user_home() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, so the "~/" form is then not searched for.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

}  // namespace

std::optional<std::string> external_file_extension(std::string_view name) {
  // Only what follows the last dot counts: "r/report.PDF" gives "pdf", while "a.tar.gz" gives "gz"
  // and is refused. A dot in an earlier folder does no harm, since "v1.2/about" leaves "2/about",
  // which is in neither list.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string ext = ascii_lowercase(name.substr(dot + 1));
  const bool kept = std::ranges::find(kMediaExtensions, ext) != kMediaExtensions.end() ||
                    std::ranges::find(kDocumentExtensions, ext) != kDocumentExtensions.end();
  if (!kept) return std::nullopt;
  return ext;
}

bool is_media_extension(std::string_view extension) {
  return std::ranges::find(kMediaExtensions, extension) != kMediaExtensions.end();
}

std::vector<std::string> find_external_file_links(std::string_view text) {
  std::vector<std::string> links;
  constexpr std::string_view kScheme = "https://";
  // The search resumes one byte further on rather than after the mention, so a link embedded in
  // another link is looked at as well.
  for (std::size_t at = text.find(kScheme); at != std::string_view::npos;
       at = text.find(kScheme, at + 1)) {
    const std::string_view mention = trim_trailing(mention_at(text, at), ".,;:!?");
    auto url = boost::urls::parse_absolute_uri(mention);
    if (!url) continue;
    const std::string path(url->encoded_path());
    if (!external_file_extension(path)) continue;
    add_once(links, std::string(mention));
  }
  return links;
}

std::vector<std::string> find_inbox_file_names(std::string_view text, const fs::path& inbox,
                                               const std::optional<fs::path>& home) {
  std::vector<std::string> prefixes = {inbox.string() + "/"};
  if (home) {
    // For an inbox at /home/pat/work/Inbox/external-assistants and home /home/pat this is
    // "work/Inbox/external-assistants", which gives the second prefix
    // "~/work/Inbox/external-assistants/". An inbox outside home starts with ".." and gets no such
    // prefix.
    const fs::path relative = inbox.lexically_relative(*home);
    if (!relative.empty() && *relative.begin() != "..") {
      prefixes.push_back("~/" + relative.string() + "/");
    }
  }
  std::vector<std::string> names;
  // Names found by the full path all come before those found by "~/", whatever their order in the
  // text. This decides which ones survive the caller's cap.
  for (const std::string& prefix : prefixes) {
    for (std::size_t at = text.find(prefix); at != std::string_view::npos;
         at = text.find(prefix, at + 1)) {
      const std::string_view name = trim_trailing(mention_at(text, at + prefix.size()), ".,;:");
      // Dot names and names with a separator are passed over without a code, so they never show up
      // as skipped.
      if (name.empty() || name.front() == '.' ||
          name.find_first_of("/\\") != std::string_view::npos) {
        continue;
      }
      add_once(names, std::string(name));
    }
  }
  return names;
}

fs::path external_assistant_inbox_dir() {
  return storage_plane::work_root() / "Inbox" / "external-assistants";
}

ExternalFileVerifier::ExternalFileVerifier(std::string extension)
    : extension_(std::move(extension)) {}

Status ExternalFileVerifier::update(std::string_view chunk) {
  // The type is judged once, on the first non-empty chunk. Chunks must therefore arrive in file
  // order.
  if (!checked_first_ && !chunk.empty()) {
    checked_first_ = true;
    bool matches = false;
    if (extension_ == "pdf") {
      matches = chunk.starts_with("%PDF-");
    } else if (extension_ == "docx" || extension_ == "xlsx" || extension_ == "pptx" ||
               extension_ == "zip") {
      matches = chunk.starts_with(std::string_view("PK\x03\x04", 4));
    } else {
      matches = is_text_extension(extension_);
    }
    if (!matches) return code("external_file_not_that_type");
  }
  // Unlike the signature, this is tested on every chunk, since a NUL may turn up anywhere in the
  // file.
  if (is_text_extension(extension_) && chunk.find('\0') != std::string_view::npos) {
    return code("external_file_not_that_type");
  }
  // The total includes the current chunk before the comparison, so a chunk that crosses the limit
  // is refused before it is hashed, and the callers write a chunk only after it has passed here.
  total_ += chunk.size();
  if (total_ > (is_text_extension(extension_) ? kTextLimit : kDocumentLimit)) {
    return code("external_file_too_large");
  }
  sha_.update(chunk);
  return ok();
}

Result<ExternalFileVerifier::Digest> ExternalFileVerifier::finish() {
  // An empty file never reaches the type check in update, so it is caught here. Called after the
  // last update, because the digest is closed at this point.
  if (total_ == 0) return code("external_file_empty");
  return Digest{total_, sha_.hex_final()};
}

std::string external_file_final_name(std::string_view source_name, std::string_view digest,
                                     std::string_view extension) {
  // Only the last extension is cut off: "a.v2.md" leaves the stem "a.v2", whose dot then becomes a
  // dash.
  const std::size_t dot = source_name.rfind('.');
  const std::string_view stem_source =
      dot == std::string_view::npos ? source_name : source_name.substr(0, dot);
  std::string stem;
  std::size_t i = 0;
  // The limit counts characters, not bytes, so a multi-byte character is never split. Separators,
  // dots and spaces each become a dash, which keeps the stem a single path component.
  for (std::size_t count = 0; i < stem_source.size() && count < 60; ++count) {
    const char32_t c = next_utf8_scalar(stem_source, i);
    if (is_unicode_alphanumeric(c) || c == U'_') {
      append_utf8(stem, c);
    } else {
      stem.push_back('-');
    }
  }
  const std::size_t first = stem.find_first_not_of('-');
  stem = first == std::string::npos ? std::string() : stem.substr(first);
  while (!stem.empty() && stem.back() == '-') stem.pop_back();
  // A stem made up of replaced characters only, as from "!!!.txt", is empty after the dashes are
  // stripped and would otherwise leave a name starting with "-".
  if (stem.empty()) stem = "file";
  return stem + "-" + std::string(digest.substr(0, 8)) + "." + std::string(extension);
}

Result<fs::path> store_external_file(const fs::path& project, const fs::path& source,
                                     std::string_view digest, std::string_view extension,
                                     std::string_view source_name) {
  const fs::path folder = project / "Artifacts" / "external";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return code("external_file_write_failed");
  // Resolving both sides shows whether "Artifacts" or "external" is a symbolic link: the canonical
  // folder would then differ from the expected place below the canonical project, and nothing is
  // moved.
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return code("external_file_path_invalid");
  const fs::path canonical_project = fs::canonical(project, ec);
  if (ec || canonical_folder != canonical_project / "Artifacts" / "external") {
    return code("external_file_path_invalid");
  }
  const fs::path target = folder / external_file_final_name(source_name, digest, extension);
  // The rename replaces a target of the same name. The same content collected again under the same
  // source name thus ends up as one file, not two.
  if (::rename(source.c_str(), target.c_str()) != 0) return code("external_file_write_failed");
  return target;
}

Result<KeptExternalFile> keep_inbox_file(const fs::path& project, const fs::path& inbox,
                                         std::string_view name) {
  const std::optional<std::string> ext = external_file_extension(name);
  if (!ext) return code("external_file_type_not_kept");
  std::error_code ec;
  const fs::path canonical_inbox = fs::canonical(inbox, ec);
  if (ec) return code("external_file_inbox_missing");
  const fs::path candidate = canonical_inbox / std::string(name);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and refused as not
  // plain, even when it points to a regular file.
  if (::lstat(candidate.c_str(), &st) != 0) return code("external_file_missing");
  // A name with a folder part, such as "sub/a.txt", has a parent other than the inbox and is
  // refused too.
  if (!S_ISREG(st.st_mode) || candidate.parent_path() != canonical_inbox) {
    return code("external_file_not_plain");
  }
  // The work runs in a lambda so that its early returns end here and both descriptors are closed
  // before the source is removed.
  Result<KeptExternalFile> kept = [&]() -> Result<KeptExternalFile> {
    if (is_media_extension(*ext)) {
      NUVRA_TRY_LET(const web::FetchedWebMedia media,
                    web::import_local_file_to_web_artifacts(project, candidate));
      return store_media(project, media, name);
    }
    // O_NOFOLLOW makes the open fail if a symbolic link has taken the file's place since the lstat
    // above.
    const int in = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return code("external_file_missing");
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{in};
    PartFile part;
    NUVRA_TRY(open_part_file(project, part));
    ExternalFileVerifier verifier(*ext);
    std::string buffer(kChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return code("external_file_missing");
      if (n == 0) break;
      const std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      // Verification comes before writing, so a refused piece never reaches the part file and the
      // early return discards what was written before it.
      NUVRA_TRY(verifier.update(piece));
      NUVRA_TRY(write_all(part.fd, piece));
    }
    return finish_document(project, part, verifier, *ext, name);
  }();
  if (kept) {
    // Reached only for a stored file; a skipped one stays in the inbox. An error from the removal
    // does not change the result, since the file is already in the project.
    fs::remove(candidate, ec);
  }
  return kept;
}

Result<KeptExternalFile> keep_linked_file(const fs::path& project, std::string_view link) {
  auto url = boost::urls::parse_absolute_uri(link);
  if (!url) return code("external_file_link_invalid");
  // The path stays percent-encoded, which shows in the stored name: "Q3%20plan.pdf" gets the stem
  // "Q3-20plan", because "%" is replaced by a dash.
  const std::string path(url->encoded_path());
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::optional<std::string> ext = external_file_extension(name);
  if (!ext) return code("external_file_type_not_kept");
  if (is_media_extension(*ext)) {
    NUVRA_TRY_LET(const web::FetchedWebMedia media,
                  web::fetch_web_media_to_artifacts(project, link, std::nullopt));
    return store_media(project, media, name);
  }
  PartFile part;
  ExternalFileVerifier verifier(*ext);
  bool opened = false;
  auto streamed = web::stream_web_media_response(link, [&](std::string_view chunk) -> Status {
    // The part file is created on the first chunk, so a request that fails before any body arrives
    // creates no file.
    if (!opened) {
      NUVRA_TRY(open_part_file(project, part));
      opened = true;
    }
    NUVRA_TRY(verifier.update(chunk));
    return write_all(part.fd, chunk);
  });
  if (!streamed) {
    const web::WebStreamFailure& f = streamed.error();
    // A break in the body itself, not a refusal of ours.
    if (f.in_body && f.text == "video_web_media_failed") return code("external_file_download_failed");
    // The text may carry details after a colon; record keeps only the code in front of it.
    return fail(f.text);
  }
  // An empty body never calls the lambda. Opening the file here lets finish_document get past its
  // fsync, so the answer is external_file_empty and not a write failure.
  if (!opened) NUVRA_TRY(open_part_file(project, part));
  return finish_document(project, part, verifier, *ext, name);
}

std::string leading_error_code(std::string_view text) {
  // Without a colon the whole text is taken, trimmed.
  return std::string(trim(text.substr(0, text.find(':'))));
}

Result<CollectExternalFilesResult> collect_external_files(const CollectExternalFilesInput& input) {
  // Both sizes are in bytes. These checks come first, so bad input fails before the role is looked
  // up or the disk touched.
  if (is_blank(input.role_id) || input.role_id.size() > 200 || input.text.size() > 65'536) {
    return code("personal_agent_job_invalid_input");
  }
  NUVRA_TRY(storage::guard_read_only_write("personal_agent.external_files"));
  NUVRA_TRY_LET(const PersonalAgentScope scope, resolve_personal_agent_role(input.role_id));
  std::error_code ec;
  if (!scope.project.workspace_root || is_blank(*scope.project.workspace_root) ||
      !fs::is_directory(*scope.project.workspace_root, ec)) {
    return code(kScopeUnavailable);
  }
  // The fetchers and the stores compare against the project's canonical form.
  const fs::path project = fs::canonical(*scope.project.workspace_root, ec);
  if (ec) return code(kScopeUnavailable);

  CollectExternalFilesResult result;
  std::size_t from_links = 0;
  std::size_t from_folder = 0;
  // Takes one outcome for either source; the counter passed in counts kept files only, while
  // failures from both sources share one skipped list.
  auto record = [&](Result<KeptExternalFile> kept, std::string_view from, std::size_t& count) {
    if (!kept) {
      result.skipped.push_back(leading_error_code(kept.error().text()));
      return;
    }
    result.files.push_back({std::string(from), kept->path.string(), kept->kind, kept->bytes});
    ++count;
  };
  std::vector<std::string> links = find_external_file_links(input.text);
  // Mentions beyond the cap are dropped without a code, so they appear neither in files nor in
  // skipped.
  if (links.size() > kMaxExternalLinks) links.resize(kMaxExternalLinks);
  for (const std::string& link : links) record(keep_linked_file(project, link), "link", from_links);

  const fs::path inbox = external_assistant_inbox_dir();
  std::vector<std::string> names = find_inbox_file_names(input.text, inbox, user_home());
  if (names.size() > kMaxInboxFiles) names.resize(kMaxInboxFiles);
  for (const std::string& name : names) {
    record(keep_inbox_file(project, inbox, name), "folder", from_folder);
  }

  // A text that mentions nothing leaves no audit event, but one where every mention was skipped
  // does.
  if (!result.files.empty() || !result.skipped.empty()) {
    auto tenant = company::resolve_local_tenant_context();
    // Without a tenant there is nothing to attach the event to, yet the result is still returned
    // because the files have already been moved.
    if (!tenant) {
      NUVRA_LOG_WARN("nuvra::personal_agents", "external files audit skipped: {}",
                     tenant.error().text());
      return result;
    }
    storage::AuditEventInput event;
    event.tenant_id = tenant->tenant_id;
    event.project_id = scope.project.id;
    event.actor_type = "system";
    event.actor_id = tenant->owner_user_id;
    event.event_type = "assistant.external_files.collected";
    event.scope_kind = "role";
    event.scope_id = scope.role.id;
    event.severity = "info";
    event.message = "Kept files an external assistant handed back.";
    event.details = bj::object{{"fromLinks", from_links},
                               {"fromFolder", from_folder},
                               {"skipped", result.skipped.size()}};
    event.occurred_at = now_rfc3339();
    // The files are kept already; a lost audit line must not hide them from the caller.
    if (Status audited = storage::record_audit_event(event); !audited) {
      NUVRA_LOG_WARN("nuvra::personal_agents", "external files audit failed: {}",
                     audited.error().text());
    }
  }
  return result;
}

}  // namespace nuvra::domain::personal_agents
