// The media job table of app.db and the two calls other subsystems make on it today: insert a
// job and read one back. The rest of the media job store comes with the media pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "utils/error.h"

namespace nuvra::storage {
class Connection;
}

namespace nuvra::domain::workflow_capabilities {

struct MediaJobRecord {
  std::string id;
  std::string capability_id;
  std::string kind;    // "image" or "video"
  std::string status;  // "pending", "running", "ready", "failed"
  std::string display_state;
  std::string prompt;
  std::optional<std::string> provider_id;
  std::optional<std::string> binding_id;
  std::optional<std::string> execution_target_id;
  std::optional<std::string> route_id;
  std::optional<std::string> run_id;
  std::optional<std::string> role_id;
  std::optional<std::string> project_id;
  std::optional<std::string> artifact_id;
  boost::json::value preview = boost::json::object();
  std::optional<boost::json::value> storage;
  boost::json::value metadata = boost::json::object();
  std::optional<std::string> error_message;
  std::optional<std::string> remote_id;
  std::optional<std::string> remote_status;
  std::int64_t attempt = 1;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::optional<std::string> next_poll_at;
};

Status register_media_job_migrations();

// Sets the creation and update times; an attempt below 2 is stored as 1. The error is text
// with the database's cause.
Result<MediaJobRecord> insert_media_job(storage::Connection& db, MediaJobRecord job);
Result<std::optional<MediaJobRecord>> get_media_job(storage::Connection& db, std::string_view id);

}  // namespace nuvra::domain::workflow_capabilities
