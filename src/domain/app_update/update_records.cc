#include "domain/app_update/update_records.h"

#include <array>

namespace nuvra::domain::app_update {

namespace {

template <class T>
Result<std::string> bounded_text(const T& record, std::size_t limit, std::string_view refusal) {
  std::string text = to_json_text(record);
  if (text.size() > limit) return fail(std::string(refusal));
  return text;
}

void append_field(Sha256Hasher& hasher, std::string_view text) {
  std::array<std::uint8_t, 8> length{};
  std::uint64_t n = text.size();
  for (auto& byte : length) {
    byte = static_cast<std::uint8_t>(n & 0xff);
    n >>= 8;
  }
  hasher.update(std::string_view(reinterpret_cast<const char*>(length.data()), length.size()));
  hasher.update(text);
}

}  // namespace

Result<std::string> checkpoint_text(const Checkpoint& checkpoint) {
  return bounded_text(checkpoint, kMaxCheckpointBytes, "Partial update metadata too large");
}

Result<std::string> cache_header_text(const Header& header) {
  return bounded_text(header, kMaxCacheHeaderBytes, "Update cache header too large");
}

Result<Checkpoint> read_checkpoint(std::string_view text) {
  if (text.size() > kMaxCheckpointBytes) return fail("Partial update metadata too large");
  auto checkpoint = from_json_text<Checkpoint>(text);
  if (!checkpoint) return checkpoint;
  if (checkpoint->schema_version != 1) return fail("Unsupported update checkpoint version");
  return checkpoint;
}

Result<Header> read_cache_header(std::string_view text) {
  if (text.size() > kMaxCacheHeaderBytes) return fail("Update cache header too large");
  auto header = from_json_text<Header>(text);
  if (!header) return header;
  if (header->size == 0 || header->size > kMaxCachedPackageBytes) {
    return fail("Update package cache header has an invalid size");
  }
  return header;
}

AppSelfUpdateProgressEvent download_started_event(std::optional<std::string> version) {
  AppSelfUpdateProgressEvent event;
  event.phase = "started";
  event.version = std::move(version);
  event.downloaded_bytes = 0;
  event.percent = 0.0;
  event.message = "Downloading update package...";
  return event;
}

std::string candidate_key(const ReleaseIdentity& identity) {
  Sha256Hasher hasher;
  append_field(hasher, identity.version);
  append_field(hasher, identity.current_version);
  append_field(hasher, identity.target);
  append_field(hasher, identity.signature);
  return hasher.hex_final();
}

std::optional<std::string> state_candidate_key(const std::optional<ReleaseIdentity>& pending,
                                               const std::optional<AppSelfUpdateInfo>& info) {
  if (pending) return candidate_key(*pending);
  if (info && info->update_available) return "portable:" + info->latest_version.value_or("");
  return std::nullopt;
}

}  // namespace nuvra::domain::app_update
