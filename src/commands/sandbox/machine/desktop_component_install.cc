#include "commands/sandbox/machine/desktop_component_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/sandbox/machine/vm_storage.h"
#include "domain/connectors/records/release_entry.h"
#include "domain/sandbox/image_archive.h"
#include "domain/sandbox/image_guards.h"
#include "domain/sandbox/image_smoke.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/image_verification.h"
#include "storage/atomic_file.h"
#include "platform/file_handle.h"
#include "utils/http_client/http_client.h"
#include "utils/json_writer.h"
#include "utils/text.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;
namespace records = domain::connectors::records;

constexpr std::string_view kDownloadFailed = "sandbox_desktop_component_download_failed";
constexpr std::string_view kTooLarge = "sandbox_desktop_component_too_large";
constexpr std::string_view kWriteFailed = "sandbox_desktop_component_write_failed";
constexpr std::uint64_t kIndexLimit = 65'536;
constexpr std::uint64_t kManifestFetchLimit = 262'144;

// "ArchitectureMismatch" -> "sandbox_image_architecture_mismatch"; write failures of the
// desktop component's store are the component's own write failure.
std::string image_error_code(nuvra::sandbox::SandboxImageErrorKind kind, bool component = true) {
  if (component && kind == nuvra::sandbox::SandboxImageErrorKind::kStoreIo)
    return std::string(kWriteFailed);
  std::string code = "sandbox_image";
  for (char c : nuvra::sandbox::image_error_kind_name(kind)) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      code += '_';
      code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      code += c;
    }
  }
  return code;
}

// Small files held in memory report no progress of their own.
Result<std::string> fetch_text(const DesktopComponentDownloader& download, const std::string& url,
                               std::uint64_t limit) {
  std::string bytes;
  NUVRA_TRY(download(
      url, limit,
      [&](std::string_view piece) -> Status {
        bytes.append(piece);
        return ok();
      },
      [](std::uint64_t) {}));
  return bytes;
}

// Leftovers of an interrupted install: staging folders, partial downloads, and image folders
// the state no longer names.
void clear_leftovers(const fs::path& store, const std::vector<SandboxImageEntry>& kept) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".staging-")) fs::remove_all(entry.path(), ec);
  }
  fs::remove_all(store / "downloads", ec);
  for (const auto& entry : fs::directory_iterator(store / "images", ec)) {
    bool named = false;
    for (const auto& image : kept) named = named || same_folder(entry.path(), store / image.path);
    if (!named) fs::remove_all(entry.path(), ec);
  }
}

Status write_store_state(const fs::path& store, const std::string& identity,
                         const std::string& signature, std::uint64_t release_sequence) {
  bj::object image{{"id", identity},
                   {"path", "images/" + identity},
                   {"signature", signature},
                   {"releaseSequence", release_sequence}};
  const bj::object state{{"images", bj::array{std::move(image)}}};
  if (auto written = storage::write_file_atomic(store / "state.json", bj::serialize(state));
      !written)
    return fail("{}: {}", kWriteFailed, written.error().text());
  return ok();
}

}  // namespace

std::string sandbox_download_base() {
  const char* set = std::getenv("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD");
  std::string_view base = set != nullptr && !is_blank(set) ? trim(set) : "https://download.nuvra.app";
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

DesktopComponentDownloader http_desktop_component_downloader() {
  return [](const std::string& url, std::uint64_t limit,
            const std::function<Status(std::string_view)>& sink,
            const std::function<void(std::uint64_t)>& received) -> Status {
    http::HttpRequest request;
    request.url = url;
    request.connect_timeout = std::chrono::seconds(15);
    request.stall_timeout = std::chrono::seconds(60);
    http::HttpExchange exchange(std::move(request));
    if (auto started = exchange.start(); !started)
      return fail("{}: {}", kDownloadFailed, started.error().message);
    if (exchange.status() != 200)
      return fail("{}: {}", kDownloadFailed, http::http_status_text(exchange.status()));
    if (auto length = exchange.header("content-length")) {
      std::uint64_t declared = 0;
      for (char c : *length) {
        if (c < '0' || c > '9' || declared > limit) break;
        declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (declared > limit) return fail(std::string(kTooLarge));
    }
    std::uint64_t count = 0;
    for (;;) {
      auto piece = exchange.read_some();
      if (!piece) return fail("{}: {}", kDownloadFailed, piece.error().message);
      if (!*piece) return ok();
      count += (*piece)->size();
      if (count > limit) return fail(std::string(kTooLarge));
      NUVRA_TRY(sink(**piece));
      received(count);
    }
  };
}

namespace {

// A release whose manifest was fetched, checked against its index entry and verified.
struct FetchedRelease {
  std::string bundle_url;
  nuvra::sandbox::VerifiedSandboxImage image;
};

Result<FetchedRelease> fetch_verified_release(const DesktopComponentDownloader& download,
                                              std::string_view download_base,
                                              std::string_view index_url,
                                              std::string_view release_path,
                                              const DesktopComponentReporter& report,
                                              std::uint64_t minimum_release_sequence = 1) {
  report({"index", 0, 0});
  NUVRA_TRY_LET(std::string index, fetch_text(download, std::string(index_url), kIndexLimit));
  NUVRA_TRY_LET(records::ReleaseEntry entry,
                records::read_release_index_entry(download_base, index_url, index));
  NUVRA_TRY(records::check_release_entry(entry, download_base, release_path));
  NUVRA_TRY_LET(std::string manifest,
                fetch_text(download, entry.manifest_url, kManifestFetchLimit));
  NUVRA_TRY(records::check_release_manifest(entry, manifest));
  NUVRA_TRY_LET(std::string signature,
                fetch_text(download, entry.manifest_signature_url,
                           nuvra::sandbox::kMaxSignatureBytes));
  const auto verifier = nuvra::sandbox::sandbox_image_verifier();
  if (!verifier) return fail("sandbox_image_verifier_unavailable");
  auto image = nuvra::sandbox::verify_sandbox_image_manifest(*verifier, manifest, signature,
                                                             minimum_release_sequence);
  if (!image) return fail(image_error_code(image.error()));
  return FetchedRelease{std::move(entry.bundle_url), std::move(*image)};
}

// A new file only (a leftover or a link in its place is refused), flushed to disk at the end.
Status download_release_archive(const DesktopComponentDownloader& download,
                                const FetchedRelease& release, const fs::path& archive,
                                const DesktopComponentReporter& report,
                                std::string_view write_failed) {
  const std::uint64_t size = release.image.manifest.archive.compressed_size;
  platform::FileHandle out(
      ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return fail("{}: cannot create {}", write_failed, archive.string());
  NUVRA_TRY(download(
      release.bundle_url, size,
      [&](std::string_view piece) -> Status {
        if (!out.write_all(piece)) return fail("{}: cannot write {}", write_failed, archive.string());
        return ok();
      },
      [&](std::uint64_t received) { report({"downloading", received, size}); }));
  if (::fsync(out.fd()) != 0) return fail("{}: cannot write {}", write_failed, archive.string());
  return ok();
}

}  // namespace

// The release sequence its store recorded for the first image, when it recorded one.
std::optional<std::uint64_t> recorded_release_sequence(const fs::path& desktop) {
  std::ifstream in(desktop / "runtime" / "sandbox-vm" / "state.json");
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return std::nullopt;
  const bj::value* images = v.is_object() ? v.get_object().if_contains("images") : nullptr;
  if (!images || !images->is_array() || images->get_array().empty()) return std::nullopt;
  const bj::value& first = images->get_array().front();
  const bj::value* seq =
      first.is_object() ? first.get_object().if_contains("releaseSequence") : nullptr;
  if (seq && seq->is_uint64()) return seq->get_uint64();
  if (seq && seq->is_int64() && seq->get_int64() >= 0) {
    return static_cast<std::uint64_t>(seq->get_int64());
  }
  return std::nullopt;
}

Result<std::uint64_t> install_desktop_component_from_index(
    const fs::path& desktop_dir, const DesktopComponentDownloader& download,
    std::string_view download_base, std::string_view index_url, std::string_view release_path,
    std::string_view image_prefix, const DesktopComponentReporter& report) {
  const fs::path store = nuvra::sandbox::sandbox_image_store_dir(desktop_dir);
  // Never a release older than the one installed, however well it is signed.
  NUVRA_TRY_LET(FetchedRelease release,
                fetch_verified_release(download, download_base, index_url, release_path, report,
                                       recorded_release_sequence(desktop_dir).value_or(1)));
  const auto* image = &release.image;
  const std::uint64_t sequence = image->manifest.release_sequence;

  auto current = read_sandbox_store_images(store);
  if (!current) return fail(current.error());
  std::error_code ec;
  fs::create_directories(store / "images", ec);
  if (ec) return fail("{}: {}", kWriteFailed, ec.message());
  clear_leftovers(store, *current);
  fs::create_directories(store / "downloads", ec);
  if (ec) return fail("{}: {}", kWriteFailed, ec.message());

  const fs::path archive =
      store / "downloads" / fmt::format("{}-{}.tar.gz", image_prefix, sequence);
  // The archive is only needed until it is unpacked, whatever the outcome.
  struct DropDownloads {
    fs::path folder;
    ~DropDownloads() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } drop_downloads{store / "downloads"};
  NUVRA_TRY(download_release_archive(download, release, archive, report, kWriteFailed));

  const std::uint64_t size = image->manifest.archive.compressed_size;
  report({"checking", size, size});
  const fs::path staging = store / (".staging-" + image->identity);
  const fs::path placed = store / "images" / image->identity;
  const bool reinstall = !current->empty() && current->front().id == image->identity &&
                         fs::is_directory(placed, ec);
  if (auto unpacked = nuvra::sandbox::extract_sandbox_image_archive(*image, archive, staging);
      !unpacked) {
    fs::remove_all(staging, ec);
    return fail(image_error_code(unpacked.error()));
  }
  if (reinstall) {
    // The same release again: the files in place are the ones just verified.
    fs::remove_all(staging, ec);
  } else {
    fs::remove_all(placed, ec);
    fs::rename(staging, placed, ec);
    if (ec) {
      fs::remove_all(staging, ec);
      return fail("{}: {}", kWriteFailed, ec.message());
    }
  }
  auto folder_signature = sandbox_image_signature(placed);
  if (!folder_signature) return fail(folder_signature.error());
  // The state's replacement is the moment the new component becomes the installed one.
  NUVRA_TRY(write_store_state(store, image->identity, *folder_signature, sequence));
  clear_leftovers(store, {{image->identity, "images/" + image->identity, *folder_signature}});
  return sequence;
}

Result<std::uint64_t> install_sandbox_image_from_release_index(
    const fs::path& storage_root, const DesktopComponentDownloader& download,
    std::string_view download_base, std::string_view index_url,
    const DesktopComponentReporter& report, const nuvra::sandbox::SmokeRunner& smoke) {
  const fs::path store_dir = nuvra::sandbox::sandbox_image_store_dir(storage_root);
  const auto store = nuvra::sandbox::open_sandbox_image_store(store_dir);
  // An unreadable state counts as no current image. An older release than the current one is
  // never taken, however well it is signed.
  const auto state = nuvra::sandbox::read_sandbox_image_store_state(store);
  const std::optional<nuvra::sandbox::SandboxImageSlot> current =
      state ? state->current : std::nullopt;
  NUVRA_TRY_LET(FetchedRelease release,
                fetch_verified_release(download, download_base, index_url,
                                       kChatImageReleasePath, report,
                                       current ? current->release_sequence : 1));
  const std::uint64_t sequence = release.image.manifest.release_sequence;
  if (current && current->identity == release.image.identity) return sequence;
  // Write failures are the image store's own, not the desktop component's.
  const std::string write_failed =
      image_error_code(nuvra::sandbox::SandboxImageErrorKind::kStoreIo, false);
  const fs::path downloads = store_dir / "downloads";
  std::error_code ec;
  fs::create_directories(downloads, ec);
  if (ec) return fail("{}: {}", write_failed, ec.message());
  // The archive is only needed until it is unpacked, whatever the outcome.
  struct DropArchive {
    fs::path file;
    ~DropArchive() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } drop_archive{downloads / fmt::format("{}-{}.tar.gz", kChatImagePrefix, sequence)};
  NUVRA_TRY(download_release_archive(download, release, drop_archive.file, report, write_failed));

  const std::uint64_t size = release.image.manifest.archive.compressed_size;
  report({"checking", size, size});
  const auto space = fs::space(store_dir, ec);
  const std::uint64_t free_bytes = ec ? 0 : space.available;
  if (auto installed = nuvra::sandbox::install_sandbox_image_candidate(store, release.image,
                                                                        drop_archive.file, free_bytes);
      !installed) {
    return fail(image_error_code(installed.error(), false));
  }
  // The candidate becomes the current image only once it has booted and run.
  report({"starting", size, size});
  NUVRA_TRY(nuvra::sandbox::run_sandbox_image_smoke_test(storage_root, smoke));
  return sequence;
}

}  // namespace nuvra::commands::sandbox
