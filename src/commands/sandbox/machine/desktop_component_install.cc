/*
 * Installs a sandbox image into a store from a release index on the download host. Control runs
 * from index to entry to manifest to signature, each fetched into memory under its own limit. The
 * install job then verifies the manifest, streams the archive to disk, unpacks it as a candidate
 * and promotes it through a smoke test. Transport, progress and the smoke runner are passed in as
 * callbacks, so the steps share no state beyond the store directory. A store in the earlier form
 * has to be converted before its current release is read, because that release sets the lowest
 * sequence accepted.
 */
#include "commands/sandbox/machine/desktop_component_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "commands/sandbox/machine/vm_storage.h"
#include "domain/connectors/records/release_entry.h"
#include "domain/sandbox/image_guards.h"
#include "domain/sandbox/image_smoke.h"
#include "domain/sandbox/image_store.h"
#include "domain/sandbox/image_verification.h"
#include "platform/file_handle.h"
#include "platform/volume_info.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::commands::sandbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace http = utils::http_client;
namespace records = domain::connectors::records;
namespace sb = nuvra::sandbox;

constexpr std::string_view kSourceInvalid = "sandbox_desktop_component_source_invalid";
constexpr std::string_view kDownloadFailed = "sandbox_desktop_component_download_failed";
constexpr std::string_view kUnpublished = "sandbox_desktop_component_unpublished";
constexpr std::string_view kTooLarge = "sandbox_desktop_component_too_large";
constexpr std::string_view kWriteFailed = "sandbox_desktop_component_write_failed";
constexpr std::string_view kSignatureInvalid = "sandbox_desktop_component_signature_invalid";
constexpr std::string_view kBundleMismatch = "sandbox_desktop_component_bundle_mismatch";
constexpr std::string_view kSpace = "sandbox_desktop_component_space";
constexpr std::string_view kNotDesktop = "sandbox_desktop_component_not_desktop";
constexpr std::string_view kActivationFailed = "sandbox_desktop_component_activation_failed";

Status code(std::string_view text) { return fail(std::string(text)); }

// Small files held in memory report no progress of their own.
Result<std::string> fetch_to_memory(const DesktopComponentDownloader& download,
                                    const std::string& url, std::uint64_t limit) {
  std::string bytes;
  NUVRA_TRY(download(
      url, limit,
      [&](std::string_view piece) -> Status {
        // The held size never passes the limit, so the subtraction cannot wrap, while adding the
        // two sizes first could. With a limit of 10 and 7 bytes held, a piece of 3 fits and a
        // piece of 4 is refused.
        if (piece.size() > limit - bytes.size()) return code(kTooLarge);
        bytes.append(piece);
        return ok();
      },
      [](std::uint64_t) {}));
  return bytes;
}

// The SBOM of the candidate names the image kind the install asked for.
bool sbom_names(const fs::path& image_dir, std::string_view expected) {
  // A missing, oversized or malformed SBOM gives the same false as a wrong name, so the caller
  // treats an unreadable one as a different kind of image.
  auto pin = sb::open_pinned_file(image_dir / "image" / "sbom.spdx.json");
  if (!pin) return false;
  auto bytes = pin->last().read_all(sb::kMaxSbomBytes);
  if (!bytes) return false;
  auto parsed = json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return false;
  const bj::value* name = parsed->get_object().if_contains("name");
  return name != nullptr && name->is_string() && name->get_string() == expected;
}

// Boost.JSON stores a parsed integer as int64 when it fits and as uint64 only above that range, so
// both forms are read. 7 arrives signed and is accepted; -1, 7.0 and "7" give nothing.
std::optional<std::uint64_t> unsigned_member(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v && v->is_uint64()) return v->get_uint64();
  if (v && v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The earlier store form: {"images": [{"id", "path", "signature", "releaseSequence"}, ...]},
// the first entry being the installed image.
std::optional<InstalledSandboxImage> earlier_form_image(const fs::path& store_dir) {
  // The state is read twice: the shared reader supplies the id, and the raw JSON below supplies
  // the sequence. If the second read fails or the member is absent, the image is still returned,
  // just without a sequence.
  auto images = read_sandbox_store_images(store_dir);
  if (!images || images->empty()) return std::nullopt;
  InstalledSandboxImage out{images->front().id, std::nullopt};
  std::ifstream in(store_dir / "state.json", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto state = json::parse(text); state && state->is_object()) {
    const bj::value* list = state->get_object().if_contains("images");
    if (list && list->is_array() && !list->get_array().empty() &&
        list->get_array().front().is_object())
      out.release_sequence =
          unsigned_member(list->get_array().front().get_object(), "releaseSequence");
  }
  return out;
}

// Ids from the earlier state become path components only after passing this test. Lowercase hex of
// fixed length leaves no room for a separator or a parent reference.
bool is_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A store still in the earlier form is brought into the slot form before anything is installed
// into it: its installed image, when it verifies, moves into its architecture's folder and
// becomes the current slot; the other images the earlier state listed go. The folder moves
// before the state is replaced, and a move that a kill interrupted is found at either place.
void adopt_earlier_form_store(const sb::SandboxImageStore& store) {
  // The lock is taken before the state is looked at and kept until return, so two installs cannot
  // both convert. A store that already has a readable slot state is left untouched.
  auto lock = sb::lock_sandbox_image_store(store);
  if (!lock || sb::read_sandbox_image_store_state(store)) return;
  const auto earlier = earlier_form_image(store.dir);
  auto listed = read_sandbox_store_images(store.dir);
  if (!earlier || !listed) return;
  // The state starts with no current slot and is written that way if the image fails a check
  // below. The store then counts as converted but empty, and the next install downloads afresh.
  sb::SandboxImageStoreState state;
  const auto architecture = sb::SandboxImageArchitecture::kX86_64;
  if (is_digest(earlier->identity) && earlier->release_sequence.value_or(0) > 0) {
    const fs::path placed = sb::sandbox_image_dir(store, architecture, earlier->identity);
    const fs::path old = store.dir / "images" / earlier->identity;
    std::error_code ec;
    // An existing target means an earlier run moved the folder but stopped before writing the
    // state, so the move is skipped. Errors in ec are not examined, since the verification that
    // follows decides whether the folder is usable.
    if (!fs::exists(fs::symlink_status(placed, ec))) {
      fs::create_directories(placed.parent_path(), ec);
      fs::rename(old, placed, ec);
    }
    if (sb::verify_installed_sandbox_image(store.verifier, earlier->identity, architecture,
                                           *earlier->release_sequence, placed))
      state.current =
          sb::SandboxImageSlot{architecture, earlier->identity, *earlier->release_sequence};
  }
  // The new state has to be written before anything is deleted. If the write fails, the listed
  // images stay where they are and a later run can try again.
  if (!sb::write_sandbox_image_store_state(store, state)) return;
  const fs::path images = store.dir / "images";
  for (const auto& entry : *listed)
    if (is_digest(entry.id)) (void)sb::remove_store_entry(images, images / entry.id);
}

}  // namespace

// A blank override counts as unset. Trailing slashes go so that paths can be joined to the base
// uniformly: a base ending in "//" and one ending in none give the same result.
std::string sandbox_download_base() {
  const char* set = std::getenv("NUVRA_ENDPOINT_SANDBOX_DOWNLOAD");
  std::string_view base =
      set != nullptr && !is_blank(set) ? trim(set) : "https://download.nuvra.app";
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

bool is_sandbox_download_url(std::string_view url, std::string_view download_base) {
  // The host is reached over HTTPS; plain HTTP only on this machine, where test hosts run.
  const bool secure = download_base.starts_with("https://") ||
                      (download_base.starts_with("http://") && http::is_loopback_url(download_base));
  return secure && records::is_release_download_url(url, download_base);
}

DesktopComponentDownloader http_desktop_component_downloader() {
  return [](const std::string& url, std::uint64_t limit, const DownloadSink& sink,
            const std::function<void(std::uint64_t)>& received) -> Status {
    // The base is read again on each call, and each URL is held to it, including those taken from
    // a downloaded index or manifest entry.
    if (!is_sandbox_download_url(url, sandbox_download_base())) return code(kSourceInvalid);
    http::HttpRequest request;
    request.url = url;
    request.connect_timeout = std::chrono::seconds(20);
    request.timeout = std::chrono::seconds(3600);
    http::HttpExchange exchange(std::move(request));
    if (!exchange.start()) return code(kDownloadFailed);
    // Redirects are not followed: only the host's own answer counts.
    if (exchange.status() == 404) return code(kUnpublished);
    if (exchange.status() < 200 || exchange.status() > 299) return code(kDownloadFailed);
    std::uint64_t count = 0;
    for (;;) {
      auto piece = exchange.read_some();
      if (!piece) return code(kDownloadFailed);
      // Two levels are tested: an empty result is a transport failure, while a result holding no
      // piece is the normal end of the body.
      if (!*piece) return ok();
      // Checked before the piece is taken, so no more than the limit is ever held or written.
      if ((*piece)->size() > limit - count) return code(kTooLarge);
      count += (*piece)->size();
      NUVRA_TRY(sink(**piece));
      received(count);
    }
  };
}

Result<std::uint64_t> copy_download_to_file(const fs::path& path, const DownloadFeed& feed,
                                            std::uint64_t cap,
                                            const std::function<void(std::uint64_t)>& progress) {
  // O_EXCL makes the open fail if anything is already at the path, so the caller has to clear
  // leftovers first. The file is not removed here on failure; that is also left to the caller.
  platform::FileHandle out(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.is_open()) return fail(std::string(kWriteFailed));
  std::uint64_t total = 0;
  NUVRA_TRY(feed([&](std::string_view chunk) -> Status {
    if (chunk.empty()) return ok();
    if (chunk.size() > cap - total) return code(kTooLarge);
    total += chunk.size();
    if (!out.write_all(chunk)) return code(kWriteFailed);
    progress(total);
    return ok();
  }));
  // The size is returned only once the data has been flushed, so a write error that surfaces late
  // still fails the copy.
  if (::fsync(out.fd()) != 0) return fail(std::string(kWriteFailed));
  return total;
}

Result<std::uint64_t> run_sandbox_image_install_job(
    const fs::path& store_root, std::string_view manifest_bytes, std::string_view signature_bytes,
    const std::string& archive_url, std::uint64_t max_archive_bytes,
    std::string_view expected_sbom_name, const DesktopComponentDownloader& download,
    const DesktopComponentReporter& report, const sb::SmokeRunner& smoke) {
  // An unusable built-in key verifies nothing.
  const auto verifier = sb::sandbox_image_verifier();
  if (!verifier) return fail(std::string(kSignatureInvalid));
  const fs::path store_dir = sb::sandbox_image_store_dir(store_root);
  const sb::SandboxImageStore store = sb::open_sandbox_image_store(store_dir);
  // Conversion comes before the state is read. Otherwise an image installed under the earlier form
  // would not show up as current, and the minimum sequence below would fall back to 1.
  adopt_earlier_form_store(store);
  const auto state = sb::read_sandbox_image_store_state(store);
  const std::optional<sb::SandboxImageSlot> current = state ? state->current : std::nullopt;
  // Never a release older than the current one, however well it is signed.
  auto image = sb::verify_sandbox_image_manifest(*verifier, manifest_bytes, signature_bytes,
                                                 current ? current->release_sequence : 1);
  if (!image) return fail(std::string(kSignatureInvalid));
  const std::uint64_t sequence = image->manifest.release_sequence;
  // The same image is already current, so the job succeeds with its sequence and without
  // downloading or reporting progress.
  if (current && current->identity == image->identity) return sequence;
  // This size comes from the verified manifest and serves as download limit, file cap and progress
  // total, so it is bounded before any of those uses. Zero is refused too.
  const std::uint64_t size = image->manifest.archive.compressed_size;
  if (size < 1 || size > max_archive_bytes) return fail(std::string(kTooLarge));

  std::error_code ec;
  const fs::path downloads = store_root / "download";
  fs::create_directories(store_dir, ec);
  if (!ec) fs::create_directories(downloads, ec);
  if (ec) return fail(std::string(kWriteFailed));
  // The archive is only needed until it is unpacked, whatever the outcome.
  struct DropArchive {
    fs::path file;
    ~DropArchive() {
      std::error_code ignored;
      fs::remove(file, ignored);
    }
  } archive{downloads / (image->identity + ".tar.gz")};
  // An archive left by a killed run would make the exclusive open fail. The error is ignored
  // because that open reports any file still in the way.
  fs::remove(archive.file, ec);

  NUVRA_TRY_LET(std::uint64_t written,
                copy_download_to_file(
                    archive.file,
                    [&](const DownloadSink& sink) {
                      // The downloader's own count is dropped; progress is reported from the copy
                      // instead, after each chunk has been written.
                      return download(archive_url, size, sink, [](std::uint64_t) {});
                    },
                    size, [&](std::uint64_t received) { report({"downloading", received, size}); }));
  // Excess bytes were already refused during the copy, so this catches a body that ended early,
  // such as 990 bytes received for a declared 1000.
  if (written != size) return fail(std::string(kBundleMismatch));
  report({"checking", size, size});

  // Measured after the download, so the space taken by the archive itself is already deducted from
  // what unpacking may use.
  const auto free_bytes = platform::volume_info().free_bytes(store_root);
  if (!free_bytes) return fail(std::string(kSpace));
  if (auto installed = sb::install_sandbox_image_candidate(store, *image, archive.file, *free_bytes);
      !installed) {
    return fail("sandbox_desktop_component_stage_failed:{}",
                sb::image_error_kind_name(installed.error()));
  }
  const fs::path image_dir =
      sb::sandbox_image_dir(store, image->manifest.architecture, image->identity);
  // The SBOM can be read only once the image is unpacked, and it is checked before the smoke test
  // so that an image of another kind is never started. The candidate is resolved with false first,
  // so it does not stay pending.
  if (!sbom_names(image_dir, expected_sbom_name)) {
    (void)sb::resolve_sandbox_image_candidate(store, image->identity, false);
    return fail(std::string(kNotDesktop));
  }
  report({"starting", size, size});
  NUVRA_TRY_LET(std::string promoted, sb::run_sandbox_image_smoke_test(store_root, smoke));
  // The smoke test is given the store and not an identity, so its answer is compared with the
  // image this job installed before success is returned.
  if (promoted != image->identity) return fail(std::string(kActivationFailed));
  return sequence;
}

Result<std::uint64_t> install_from_release_index(const fs::path& store_root,
                                                 const DesktopComponentDownloader& download,
                                                 const DesktopComponentReporter& report,
                                                 std::string_view download_base,
                                                 const SandboxImageKind& kind,
                                                 const sb::SmokeRunner& smoke) {
  // No sizes are known at this stage, hence the zeros; a reporter has to cope with a total of 0.
  report({"index", 0, 0});
  const std::string index_url = records::release_index_url(download_base, kind.release_path);
  NUVRA_TRY_LET(std::string index, fetch_to_memory(download, index_url, kReleaseIndexLimit));
  NUVRA_TRY_LET(records::ReleaseEntry entry,
                records::read_release_index_entry(download_base, index_url, index));
  // The entry is checked before any of its URLs is fetched, and the manifest is checked against
  // the entry before the signature is requested. The signature itself is verified later, inside
  // the install job.
  NUVRA_TRY(records::check_release_entry(entry, download_base, kind.release_path));
  NUVRA_TRY_LET(std::string manifest,
                fetch_to_memory(download, entry.manifest_url, kReleaseManifestLimit));
  NUVRA_TRY(records::check_release_manifest(entry, manifest));
  NUVRA_TRY_LET(std::string signature,
                fetch_to_memory(download, entry.manifest_signature_url, sb::kMaxSignatureBytes));
  return run_sandbox_image_install_job(store_root, manifest, signature, entry.bundle_url,
                                       kMaxSandboxArchiveBytes, kind.sbom_name, download, report,
                                       smoke);
}

// Only reads: a store in the earlier form is reported as it stands and not converted, so its
// sequence may be absent. A slot state without a current image means nothing is installed, and the
// earlier form is not consulted then.
std::optional<InstalledSandboxImage> installed_sandbox_image(const fs::path& store_root) {
  const fs::path store_dir = sb::sandbox_image_store_dir(store_root);
  if (auto summary = sb::read_sandbox_image_store_summary(store_dir)) {
    if (!summary->current) return std::nullopt;
    return InstalledSandboxImage{summary->current->identity, summary->current->release_sequence};
  }
  return earlier_form_image(store_dir);
}

}  // namespace nuvra::commands::sandbox
