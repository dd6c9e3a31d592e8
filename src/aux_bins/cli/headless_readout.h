// `nuvra runtime canonical-events`: one page of the stored events of a head-less chat run, read
// from app.db without writing (read-only connection, one deferred transaction). Stored payloads
// are shaped into canonical events and proven by digest, or matched line by line against the
// session ledger file. Failures are bare codes ("headless_...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::aux_bins::cli {

inline constexpr std::uint64_t kHeadlessFrameLimit = 4194176;
inline constexpr std::uint64_t kHeadlessBodyLimit = 524288;

struct HeadlessRunIdentity {
  std::string session_id;
  std::string turn_id;
  std::string run_id;
  boost::json::object json() const;
};

Result<boost::json::object> read_headless_run_events(std::string_view session_id,
                                                     std::string_view turn_id,
                                                     std::string_view run_id, std::uint64_t cursor,
                                                     std::uint64_t limit);

// The pieces, for tests.
bool has_headless_canonical_marker(const std::optional<std::string>& payload);
// The digest text's SHA-256: compact JSON of {"event": body, "identity": identity}.
std::string headless_event_digest(const boost::json::value& body,
                                  const HeadlessRunIdentity& identity);
bool is_canonical_payload_safe(const boost::json::value& value, std::string_view type,
                               std::vector<std::string>& path);
bool is_valid_body_ref(std::string_view ref);
// Nothing, or the refusal when the path or one of its folders is a symbolic link.
Status refuse_linked_ancestors(const std::filesystem::path& path);
Result<boost::json::value> shape_canonical_event_payload(storage::Connection& c,
                                                         const HeadlessRunIdentity& identity,
                                                         boost::json::value payload);
Result<boost::json::object> read_canonical_event_page(storage::Connection& c,
                                                      const HeadlessRunIdentity& identity,
                                                      std::uint64_t cursor, std::uint64_t limit);
Result<boost::json::object> read_ledger_backed_event_page(storage::Connection& c,
                                                          const HeadlessRunIdentity& identity,
                                                          std::uint64_t cursor, std::uint64_t limit,
                                                          std::string_view prefix);
// "chat-v2-run-event-<session id>-", as the chat store names the rows it projects.
std::string ledger_event_id_prefix(std::string_view session_id);

}  // namespace nuvra::aux_bins::cli
