// The files an assistant produced in a conversation, as the phone sees them: an artifact id
// resolved through the conversation's assistant messages to a file on the desktop, its display
// name, media type and format, and its bytes read in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/link_v2_protocol.h"
#include "storage/sqlite.h"
#include "utils/record.h"

namespace nuvra::domain::nuvra_link {

inline constexpr std::uint64_t kPhoneArtifactMaxBytes = 26214400;
inline constexpr std::size_t kPhoneArtifactChunkBytes = 32768;

struct PhoneArtifact {
  std::string path;
  std::string name;
  std::string mime;
  std::string format;
  std::uint64_t size = 0;
};

struct ArtifactInfo {
  std::string name;
  std::string mime;
  std::string format;
  std::uint64_t size = 0;
};
NUVRA_RECORD(ArtifactInfo, "ArtifactInfo", field("name", &T::name), field("mime", &T::mime),
             field("format", &T::format), field("size", &T::size));

struct ArtifactChunk {
  std::uint64_t offset = 0;
  std::string data;  // standard Base64 with padding
  std::uint64_t size = 0;
  bool done = false;
};
NUVRA_RECORD(ArtifactChunk, "ArtifactChunk", field("offset", &T::offset), field("data", &T::data),
             field("size", &T::size), field("done", &T::done));

struct ArtifactNotFound {};
struct ArtifactTooLarge {};
struct ArtifactNotSupported {};
struct ArtifactInternal {
  std::string text;
};
using ArtifactError =
    std::variant<ArtifactNotFound, ArtifactTooLarge, ArtifactNotSupported, ArtifactInternal>;

template <class T>
using ArtifactOutcome = std::variant<T, ArtifactError>;

// Opens the application database for one resolution; an error text when it cannot.
using OpenLinkDatabase = std::function<Result<storage::Connection>()>;

// The display title: characters a file name cannot hold become spaces, runs of white space one
// space, at most 80 characters.
std::string artifact_display_title(std::string_view title);

ArtifactOutcome<PhoneArtifact> resolve_phone_artifact(const OpenLinkDatabase& open,
                                                      std::string_view thread_id,
                                                      std::string_view artifact_id);
ArtifactOutcome<ArtifactInfo> read_artifact_info(const OpenLinkDatabase& open, std::string_view thread_id,
                                                 std::string_view artifact_id);
ArtifactOutcome<ArtifactChunk> read_artifact_chunk(const OpenLinkDatabase& open,
                                                   std::string_view thread_id,
                                                   std::string_view artifact_id,
                                                   std::uint64_t offset);

// The answer frame of a request: the record on success, the error's code and message else.
Frame link_artifact_info_reply(std::uint64_t id, const ArtifactOutcome<ArtifactInfo>& outcome);
Frame link_artifact_read_reply(std::uint64_t id, const ArtifactOutcome<ArtifactChunk>& outcome);

}  // namespace nuvra::domain::nuvra_link
