// The phone's home overview: the desktop, the user's assistants and groups with their shared
// ledger, and the first brief of the personal overview; plus the overview's change token.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "domain/nuvra_link/link_v2_protocol.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::domain::nuvra_link {

// What the overview reads of the application; each source may fail on its own.
struct HomeSources {
  std::function<Result<boost::json::value>()> resident_roles;
  std::function<Result<boost::json::value>()> personal_overview;
  std::function<Result<std::string>(const std::string& role_id)> assistant_thread;
  std::function<Result<storage::Connection>()> open_database;
};

// Never fails: a failing source leaves its part of the overview empty.
boost::json::value read_link_home(const HomeSources& sources, const DesktopInfo& desktop,
                                  std::int64_t now_ms);
// One entry of the resident roles; none for an entry without a string "roleId".
std::optional<boost::json::object> read_home_assistant(const HomeSources& sources,
                                                       const boost::json::value& entry,
                                                       std::int64_t now_ms);
// Compact JSON with the keys in the order they were built, as frames carry it.
std::string built_order_text(const boost::json::value& value);
// The compact overview with "generatedAt" set to 0; empty when it cannot be written.
std::string link_home_fingerprint(const boost::json::value& overview);

}  // namespace nuvra::domain::nuvra_link
