// The application configuration document: the load with its fixed repair pipeline, sidecars,
// managed projection and media defaults, and the save in the form the gateway reads.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "storage/file_lock.h"
#include "utils/error.h"

namespace nuvra::commands::config {

// Held across a load, check and save of the document, so two writers (threads of one process,
// or the desktop and `nuvra config set`) never both save a change made on the same old copy.
// A thread that holds it may take it again; the file lock ("<locks>/app-config.lock") is taken by
// the outermost holder only.
class AppConfigLock {
 public:
  AppConfigLock(AppConfigLock&& other) noexcept
      : owns_(other.owns_), file_(std::move(other.file_)) {
    other.owns_ = false;
  }
  AppConfigLock& operator=(AppConfigLock&&) = delete;
  AppConfigLock(const AppConfigLock&) = delete;
  ~AppConfigLock();

 private:
  friend Result<AppConfigLock> lock_app_config();
  AppConfigLock(storage::FileLock file) : owns_(true), file_(std::move(file)) {}
  bool owns_ = false;
  storage::FileLock file_;
};
Result<AppConfigLock> lock_app_config();

// The stored "nuvra-runtime-config.json" as written, without the load's repairs:
// "config_unreadable: ..." when it cannot be read, "config_invalid: ..." when it is not JSON.
Result<boost::json::value> read_runtime_config_document();

// Reads the stored document (or the legacy file when only it exists), repairs it, writes it
// back only when a repair changed it, and returns it as the program sees it. With
// `allow_managed_refresh` false no managed gateway token is read.
Result<boost::json::value> load_app_config(bool allow_managed_refresh);

// Writes a copy of `document` in the gateway's form: projected entries stripped, sidecar data
// moved out, repairs applied; replaced whole through a temporary file.
Status save_app_config(const boost::json::value& document);

// The text of the stored document's member `key`, or of its member `path` further down (each an
// object's member), when that text names a key twice and still reads as `loaded`, the member as
// the load gave it (which holds only the last value of such a key); none otherwise, and none
// when a repair changed the member. A record kept in the document is read from this text.
std::optional<std::string> stored_config_member_text_if_doubled(
    const boost::json::value& loaded, std::string_view key,
    std::initializer_list<std::string_view> path = {});

// The start-up upgrade step: a load, then the gateway section repair saved when it changed.
Result<bool> repair_gateway_default_config();

}  // namespace nuvra::commands::config
