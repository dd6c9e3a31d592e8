// What link v2 needs of the application, behind one interface the program installs once at
// start-up: the server reaches stores, events and the cloud account only through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "storage/sqlite.h"
#include "utils/error.h"

namespace nuvra::commands::nuvra_link {

struct AssistantJobRequest {
  std::string source;
  std::string dedupe_key;
  std::string text;
  std::optional<std::string> assistant_id;
  // JSON text.
  std::string metadata;
};

// Every operation is safe from any thread. The database and job operations block and are
// called from blocking jobs; so do the two cloud posts.
class LinkHost {
 public:
  virtual ~LinkHost() = default;
  virtual std::string app_version() const = 0;
  virtual std::optional<std::string> desktop_name() const = 0;
  virtual std::filesystem::path link_dir() const = 0;
  // Host order (the first octet in the high byte).
  virtual std::optional<std::uint32_t> lan_address() const = 0;
  virtual Result<std::string> qr_svg(std::string_view text) const = 0;
  // Failures are dropped.
  virtual void emit_event(std::string_view name, const boost::json::value& payload) const = 0;
  virtual Result<storage::Connection> open_database() const = 0;
  virtual Result<boost::json::value> resident_roles() const = 0;
  virtual Result<boost::json::value> personal_overview() const = 0;
  virtual Result<std::string> assistant_thread(const std::optional<std::string>& id) const = 0;
  virtual Result<std::string> enqueue_assistant_job(const AssistantJobRequest& request) const = 0;
  // Returns at once; the work runs in the background and its failure is only logged.
  virtual void mark_assistant_seen(const std::string& id) const = 0;
  virtual Status request_run_stop(const std::string& thread_id,
                                  const std::string& request_id) const = 0;
  virtual Status record_permission_decision(const std::string& phone_id,
                                            const std::string& request_id,
                                            const std::string& thread_id,
                                            const std::string& permission_id,
                                            const std::string& decision) const = 0;
  // False when no cloud account is signed in (nothing is sent).
  virtual Result<bool> cloud_post(std::string_view path, const boost::json::value& body) const = 0;
  // None when no cloud account is signed in; otherwise the reply read as JSON. When
  // `doubled_key_text` is given and the reply's text names a key twice, that text is kept
  // there, for a caller that reads a record from the reply.
  virtual Result<std::optional<boost::json::value>> cloud_post_json(
      std::string_view path, const boost::json::value& body,
      std::optional<std::string>* doubled_key_text = nullptr) const = 0;
};

// Keeps the first host installed; a later one is dropped.
void install(std::shared_ptr<const LinkHost> host);
// The installed host; calling it before `install` is a programming error (it throws).
const LinkHost& link_host();
// "nuvra_link_not_installed" while nothing is installed.
Status ensure_link_host_installed();

// The application's host: the operations over the program's stores, its events and the cloud
// account. `personal_overview` answers the personal assistants' page (the program knows it).
std::shared_ptr<const LinkHost> make_app_link_host(
    std::weak_ptr<invoke::AppHandle> app,
    std::function<Result<boost::json::value>()> personal_overview);

// The start-up step: installs the application's host and brings the listener back when
// phones are paired.
void include_phone_link(invoke::AppHandle& app,
                        std::function<Result<boost::json::value>()> personal_overview);

// POST of a JSON body to the signed-in cloud account's origin + `path`; none without a
// signed-in account.
Result<std::optional<std::string>> post_to_cloud(std::string_view path,
                                                 const boost::json::value& body);

}  // namespace nuvra::commands::nuvra_link
