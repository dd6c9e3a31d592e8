/*
 * Downloads the offered package, resuming an earlier partial file where it can, verifies its
 * signature and keeps it in package.cache. download_app_update tries the kept package first;
 * otherwise it opens package.part, lets transfer bring it to full length, reads it back and
 * verifies those bytes before saving them. A checkpoint with size, total, ETag and digest is
 * stored as bytes arrive, so a broken transfer can go on from there. The candidate key is compared
 * under the state lock at the start and at the end, because a check may replace the release
 * meanwhile.
 */
#include "commands/app_update/update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "commands/app_update/update_background.h"
#include "commands/app_update/update_check.h"
#include "commands/app_update/update_coordinator.h"
#include "commands/app_update/update_signature.h"
#include "domain/app_update/update_download_progress.h"
#include "domain/app_update/update_records.h"
#include "domain/shared_helpers/update_cache_files.h"
#include "domain/shared_helpers/update_download.h"
#include "invoke/app_handle.h"
#include "utils/http_client/http_client.h"
#include "utils/logging.h"
#include "utils/product_version.h"
#include "utils/record.h"
#include "utils/runtime.h"

namespace nuvra::commands::app_update {
namespace fs = std::filesystem;
namespace dau = domain::app_update;
namespace dsh = domain::shared_helpers;
namespace hc = utils::http_client;

namespace {

constexpr std::uint64_t kCheckpointEvery = 4194304;
constexpr std::string_view kDownloadFailed =
    "Unable to download or verify the update package. Try downloading again.";

std::atomic<bool>& operation_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

// SHA-256 whose running digest can be read at every checkpoint.
class RunningSha256 {
 public:
  RunningSha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // Finalizing ends an OpenSSL digest context, so it is done on a copy and the running one can
  // take more bytes.
  Sha256Digest digest() const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(),
                                                                 EVP_MD_CTX_free);
    Sha256Digest out{};
    unsigned int length = 0;
    EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
    EVP_DigestFinal_ex(copy.get(), out.data(), &length);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

fs::path update_folder() { return dau::update_receipt_path().parent_path(); }

void remove_partial_files(const fs::path& part) {
  std::error_code ec;
  fs::remove(part, ec);
  fs::remove(dsh::partial_update_metadata_path(part), ec);
}

bool printable(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Takes digits only, and the whole text must be used up: "12a", "+5", an empty string and a number
// past 64 bits give nullopt.
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// One transfer into an open partial download; the text of its failure.
struct Transfer {
  dsh::PartialUpdateDownload& partial;
  dau::Checkpoint checkpoint;
  RunningSha256 hasher;
  std::uint64_t persisted = 0;
  invoke::AppHandle& app;
  std::string key;
  std::string version;
  dau::UpdateDownloadThrottle throttle;
  std::uint64_t started_ms = 0;

  static std::uint64_t steady_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void progress(std::optional<std::uint64_t> total) {
    if (auto p = dau::throttle_update_download_progress(throttle, checkpoint.size, total,
                                                        steady_ms() - started_ms)) {
      dau::publish_app_update_progress(&app, key, version, *p);
    }
  }
  Status save() {
    checkpoint.sha256 = hasher.digest();
    NUVRA_TRY(dsh::save_partial_update_metadata(partial.path(), checkpoint));
    persisted = checkpoint.size;
    return {};
  }
  Status restart(std::optional<std::uint64_t> total, std::optional<std::string> etag) {
    // ftruncate leaves the file offset where it was, so the seek is needed as well. Hash, size,
    // total and tag are then reset and saved together, so the metadata no longer describes the
    // dropped prefix.
    if (::ftruncate(partial.partial_fd(), 0) != 0 || ::lseek(partial.partial_fd(), 0, SEEK_SET) < 0) {
      return fail(std::strerror(errno));
    }
    hasher = RunningSha256();
    checkpoint.size = 0;
    checkpoint.total = total;
    checkpoint.etag = std::move(etag);
    return save();
  }
  Status append(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(partial.partial_fd(), bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return fail(std::strerror(errno));
      done += static_cast<std::size_t>(wrote);
    }
    // Counted only after all bytes are written, so the checkpoint doesn't claim more than the file
    // was given. After a failed write the file may be longer than checkpoint.size.
    hasher.update(bytes);
    checkpoint.size += bytes.size();
    return {};
  }
};

// The hasher of a new transfer starts empty, so the bytes already on disk are fed through it
// before new ones follow. A separate descriptor leaves the write position of the partial file
// alone.
Status rehash_prefix(Transfer& t) {
  const int fd = ::open(t.partial.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  std::string block(1 << 20, '\0');
  std::uint64_t left = t.checkpoint.size;
  while (left > 0) {
    const ssize_t got = ::read(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
    if (got <= 0) {
      ::close(fd);
      return fail("the partial update file ended early");
    }
    t.hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  return {};
}

// Steps after the partial download is open; the failure text is for the log only.
Status transfer(Transfer& t, const PendingUpdate& pending) {
  NUVRA_TRY(rehash_prefix(t));
  if (t.checkpoint.size > 0) {
    const bool complete = t.checkpoint.total && *t.checkpoint.total == t.checkpoint.size;
    // Without a strong tag nothing shows that the server still has the same file, so the prefix is
    // thrown away and the download starts over.
    if (!complete && !parse_strong_etag(t.checkpoint.etag)) {
      NUVRA_TRY(t.restart(std::nullopt, std::nullopt));
    }
    if (complete) return {};
  }
  t.progress(t.checkpoint.total);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::uint64_t offset = t.checkpoint.size;
    hc::HttpRequest request;
    request.url = pending.download_url;
    request.user_agent = "nuvra-updater/" + std::string(kProductVersion);
    request.connect_timeout = std::chrono::seconds(15);
    request.stall_timeout = std::chrono::seconds(60);
    if (pending.proxy) {
      request.http_proxy = *pending.proxy;
      request.https_proxy = *pending.proxy;
    }
    // Work of the shared runtime ends its transfer once the runtime stops, so the program's
    // exit waits for the checkpoint of what has arrived, never for a slow or stalled server.
    if (runtime::Runtime::shared().on_runtime_thread()) {
      request.cancelled = [] { return !runtime::Runtime::shared().running(); };
    }
    // If-Range asks for the rest only if the file is unchanged; otherwise the server sends it
    // whole with a 200. With 4194304 bytes kept, the range is "bytes=4194304-". The tag is present
    // here, since a prefix without one was dropped above.
    if (offset > 0) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      request.headers.emplace_back("If-Range", *t.checkpoint.etag);
    }
    hc::HttpExchange exchange(std::move(request));
    if (auto started = exchange.start(); !started) return fail(started.error().message);
    const long status = exchange.status();
    // The server can't serve that offset. Start over once; the second request carries no range, so
    // another 416 ends as an HTTP error.
    if (status == 416 && offset > 0 && attempt == 0) {
      NUVRA_TRY(t.restart(std::nullopt, std::nullopt));
      t.progress(std::nullopt);
      continue;
    }
    const auto etag = parse_strong_etag(exchange.header("etag"));
    const auto length = exchange.header("content-length")
                            ? decimal(*exchange.header("content-length"))
                            : std::nullopt;
    std::optional<std::uint64_t> expected_total;
    if (status == 200) {
      // A missing length is allowed and leaves the total unknown. One that is present must parse,
      // be above zero and stay within the limit.
      if (exchange.header("content-length") &&
          (!length || *length == 0 || *length > kMaxUpdatePackageBytes)) {
        return fail("Invalid update size");
      }
      // A 200 carries the file from byte 0 even when a range was asked for, so the kept prefix
      // must go before the body is written.
      NUVRA_TRY(t.restart(length, etag));
      t.throttle = {};
      t.progress(length);
      expected_total = length;
    } else if (status == 206) {
      const auto range = parse_content_range(exchange.header("content-range"));
      // The range must start at the offset, run to the end of the file and agree with the known
      // total, tag and length. For offset 100, "bytes 100-199/200" fits: 199 + 1 = 200, and a
      // content-length must be 200 - 100 = 100. The tag isn't compared when the range starts at 0,
      // as no old bytes are joined to it.
      const bool accepted =
          range && std::get<1>(*range) + 1 == std::get<2>(*range) &&
          std::get<0>(*range) == offset &&
          (!t.checkpoint.total || *t.checkpoint.total == std::get<2>(*range)) &&
          (std::get<0>(*range) == 0 || (etag && t.checkpoint.etag && *etag == *t.checkpoint.etag)) &&
          (!exchange.header("content-length") ||
           (length && *length == std::get<2>(*range) - std::get<0>(*range)));
      if (!accepted) {
        remove_partial_files(t.partial.path());
        return fail("Invalid resumed update response");
      }
      t.checkpoint.total = std::get<2>(*range);
      t.checkpoint.etag = etag;
      NUVRA_TRY(t.save());
      expected_total = t.checkpoint.total;
    } else {
      return fail("Update download returned HTTP {}", status);
    }
    while (true) {
      auto piece = exchange.read_some();
      if (!piece) {
        // What has arrived is saved before giving up, so a later try can resume. If that save
        // fails too, its error is the one returned.
        Status saved = t.save();
        return fail(saved ? piece.error().message : saved.error().text());
      }
      if (!*piece) break;
      const std::uint64_t next = t.checkpoint.size + (*piece)->size();
      // Tested before writing. When the server declared no length, the package limit is the only
      // bound.
      if (next > kMaxUpdatePackageBytes || (t.checkpoint.total && next > *t.checkpoint.total)) {
        return fail("Update download exceeded declared size");
      }
      NUVRA_TRY(t.append(**piece));
      if (t.checkpoint.size - t.persisted >= kCheckpointEvery) NUVRA_TRY(t.save());
      t.progress(expected_total);
    }
    NUVRA_TRY(t.save());
    if (expected_total && t.checkpoint.size != *expected_total) {
      return fail("Incomplete update response");
    }
    // The end of the stream settles a total that wasn't declared and marks the partial file as
    // complete. The caller's own save then records it.
    t.checkpoint.total = t.checkpoint.size;
    return {};
  }
  return fail("Unable to resume update download");
}

// If a check has moved on to another release, the state is left alone and no event goes out, but
// the caller still gets the error.
Result<AppSelfUpdateState> fail_candidate(invoke::AppHandle& app, const std::string& key,
                                          std::string text) {
  bool matched = false;
  AppSelfUpdateState copy = dau::update_coordinator_state_cell().with_state([&](auto& s) {
    if (s.candidate_key == key) {
      matched = true;
      s.download.phase = dau::AppSelfUpdatePhase::kFailed;
      s.download.error = text;
      s.revision += 1;
    }
    return s;
  });
  if (matched) (void)app.emit("app-self-update-state", to_json_text(copy));
  return fail(std::move(text));
}

}  // namespace

// Takes the flag without waiting; only a caller that got true may unlock. It is a flag and not a
// mutex because one thread may take it and a worker give it back, which std::mutex forbids.
bool try_lock_update_operation() {
  bool expected = false;
  return operation_flag().compare_exchange_strong(expected, true);
}
void unlock_update_operation() { operation_flag().store(false); }

// Returns the tag with its quotes, ready to send back. A weak tag such as W/"a" fails the
// first-character test, as If-Range needs a strong one.
std::optional<std::string> parse_strong_etag(std::optional<std::string_view> value) {
  if (!value || value->size() < 2 || !printable(*value) || value->front() != '"' ||
      value->back() != '"') {
    return std::nullopt;
  }
  return std::string(*value);
}

std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_content_range(
    std::optional<std::string_view> value) {
  if (!value || !printable(*value) || !value->starts_with("bytes ")) return std::nullopt;
  std::string_view rest = value->substr(6);
  const std::size_t dash = rest.find('-');
  const std::size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto start = decimal(rest.substr(0, dash));
  auto end = decimal(rest.substr(dash + 1, slash - dash - 1));
  auto total = decimal(rest.substr(slash + 1));
  if (!start || !end || !total || *total > kMaxUpdatePackageBytes || *start > *end ||
      *end >= *total) {
    return std::nullopt;
  }
  return std::make_tuple(*start, *end, *total);
}

Result<AppSelfUpdateState> download_app_update(invoke::AppHandle& app, bool explicit_request) {
  const SelfUpdateRestriction restriction = self_update_restriction();
  if (!restriction.install_supported) {
    return fail(restriction.action_hint.value_or("In-place update is unavailable."));
  }
  const AppSelfUpdateState state =
      explicit_request ? run_app_update_check(app, AppSelfUpdateCheckReason::kManual)
                       : update_state_snapshot();
  if (state.download.phase == dau::AppSelfUpdatePhase::kDownloaded && prepared_package()) {
    return state;
  }
  if (state.check_error) {
    NUVRA_TRY(fail_update_download_with(app, *state.check_error));
  }
  const auto pending = prepared_release();
  if (!pending) return fail("There is no available update to download.");
  const ReleaseIdentity identity = release_identity(*pending);
  const std::string key = dau::candidate_key(identity);
  bool begun = false;
  AppSelfUpdateState copy = dau::update_coordinator_state_cell().with_state([&](auto& s) {
    // The release was read outside the state lock, and a check may have replaced it since.
    // Comparing keys under the lock stops the download of an offer that is no longer current.
    if (s.candidate_key == key) {
      begun = true;
      s.download = dau::AppSelfUpdateDownload{};
      s.download.phase = dau::AppSelfUpdatePhase::kDownloading;
      s.download.version = pending->version;
      s.revision += 1;
    }
    return s;
  });
  if (!begun) return fail("The published update changed before download. Check for updates again.");
  set_prepared_package(std::nullopt);
  (void)app.emit("app-self-update-state", to_json_text(copy));
  dau::AppSelfUpdateProgressEvent started = dau::download_started_event(pending->version);
  (void)app.emit("app-self-update-event", to_json_text(started));

  const fs::path part = update_folder() / "package.part";
  const fs::path cache = update_folder() / "package.cache";
  std::string package;
  // A package of this release kept already needs no request; a damaged one is dropped.
  bool cached = false;
  // Three outcomes: an error means a kept file that can't be used, an empty value means none is
  // kept, and otherwise the bytes arrive and their signature is verified again.
  if (auto kept = dsh::read_cached_update_package(cache, identity); !kept) {
    NUVRA_LOG_WARN(kLogTarget, "[AppUpdate] ignoring invalid cached package: {}",
                   kept.error().text());
    dsh::clear_update_cache(cache);
  } else if (*kept) {
    if (Status verified = verify_update_signature(**kept, identity.signature, updater_public_key());
        !verified) {
      NUVRA_LOG_WARN(kLogTarget, "[AppUpdate] ignoring invalid cached package: {}",
                     verified.error().text());
      dsh::clear_update_cache(cache);
    } else {
      package = std::move(**kept);
      cached = true;
      remove_partial_files(part);
    }
  }
  if (!cached) {
    auto partial = dsh::open_partial_update_download(part, identity);
    if (!partial) {
      NUVRA_LOG_WARN(kLogTarget, "[AppUpdate] package download or signature check failed: {}",
                     partial.error().text());
      // Matched by its exact wording, so the text here must stay equal to the one the open call
      // returns. This reason reaches the user; others become the general message.
      if (partial.error().text() == "Another process is downloading this update") {
        return fail_candidate(app, key, partial.error().text());
      }
      return fail_candidate(app, key, std::string(kDownloadFailed));
    }
    Transfer t{*partial, partial->state(), RunningSha256(), partial->state().size, app, key,
               pending->version, {}, Transfer::steady_ms()};
    Status moved = transfer(t, *pending);
    if (moved) moved = t.save();
    if (moved) {
      // Read back through a new descriptor, so the signature is checked on what the file holds,
      // not on what passed through memory. A failed open has discard false and keeps the partial
      // file.
      const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
      auto bytes = fd < 0 ? std::expected<std::string, PackageReadFailure>(std::unexpected(
                                PackageReadFailure{false, std::strerror(errno)}))
                          : read_update_package(fd, t.checkpoint.size);
      if (!bytes) {
        if (bytes.error().discard) remove_partial_files(part);
        moved = fail(bytes.error().text);
      } else if (Status verified =
                     verify_update_signature(*bytes, identity.signature, updater_public_key());
                 !verified) {
        // Complete but wrong bytes can't be mended by resuming, so the next try must start from
        // nothing.
        remove_partial_files(part);
        moved = verified;
      } else {
        package = std::move(*bytes);
      }
    }
    if (!moved) {
      NUVRA_LOG_WARN(kLogTarget, "[AppUpdate] package download or signature check failed: {}",
                     moved.error().text());
      return fail_candidate(app, key, std::string(kDownloadFailed));
    }
  }
  if (!cached) {
    // The partial file is removed only after this save has worked, so on a full disk it stays for
    // another try.
    if (Status saved = dsh::save_app_update_cache(cache, identity, package); !saved) {
      NUVRA_LOG_WARN(kLogTarget, "[AppUpdate] could not keep the verified package: {}",
                     saved.error().text());
      return fail_candidate(
          app, key,
          "Nuvra could not save the update package. Free some disk space and try again.");
    }
    remove_partial_files(part);
  }
  std::error_code ec;
  fs::remove(update_folder() / "package.lock", ec);
  bool still = false;
  const std::uint64_t size = package.size();
  copy = dau::update_coordinator_state_cell().with_state([&](auto& s) {
    // A check during the download may have changed the candidate. The finished package is then not
    // marked as downloaded, and the caller gets an error.
    if (s.candidate_key == key) {
      still = true;
      s.download.phase = dau::AppSelfUpdatePhase::kDownloaded;
      s.download.downloaded_bytes = size;
      s.download.total_bytes = size;
      s.download.percent = 100.0;
      s.download.error.reset();
      s.revision += 1;
    }
    return s;
  });
  if (!still) return fail("The published update changed during download. Download it again.");
  set_prepared_package(identity);
  (void)app.emit("app-self-update-state", to_json_text(copy));
  (void)persist_update_receipt();
  // Reached even if the receipt couldn't be written: that failure is only logged and doesn't undo
  // a finished download.
  run_update_notification_step(app);
  return copy;
}

}  // namespace nuvra::commands::app_update
