// Background notices: offered to the notice companion of the web interface through the notice
// folder first, shown as a system notification when nobody takes them within 10 s. Every move
// in the folder is a rename, so the companion and the desktop never both show a notice.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "invoke/app_handle.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::desktop_lifecycle {

// A notice file "<id>.pending.json" of the notice folder, compact; "tab" and a false "system"
// are left out.
struct WorkBarNotice {
  std::string id;
  std::string title;
  std::string body;
  std::string page;
  std::optional<std::string> tab;
  boost::json::value payload;
  bool system = false;
  friend bool operator==(const WorkBarNotice&, const WorkBarNotice&) = default;
};
NUVRA_RECORD(WorkBarNotice, "WorkBarNotice", field("id", &T::id), field("title", &T::title),
             field("body", &T::body), field("page", &T::page),
             field("tab", &T::tab).omit_if_none(), field("payload", &T::payload),
             field("system", &T::system).defaulted().omit_if_equal(false))

std::string serialize_background_notice(const WorkBarNotice& notice);
// None when the text does not read as a notice.
std::optional<WorkBarNotice> parse_background_notice(std::string_view json);

// 1 to 64 characters, each an ASCII hexadecimal digit or "-".
bool is_valid_notice_id(std::string_view id);

std::filesystem::path work_bar_notice_dir();  // <data>/state/runtime/work-bar-notices
bool pet_receiver_alive();                    // heartbeat at most 15 s old
void touch_pet_receiver();
Result<std::string> write_pending_notice(std::string_view title, std::string_view body,
                                         std::string_view page, const boost::json::value& payload);
std::vector<WorkBarNotice> claim_pending_notices();
std::optional<WorkBarNotice> reclaim_pending_notice(std::string_view id);
std::optional<WorkBarNotice> take_shown_notice(std::string_view id);

// The same on a given notice folder.
bool pet_receiver_alive(const std::filesystem::path& dir);
Result<std::string> write_pending_notice(const std::filesystem::path& dir, std::string_view title,
                                         std::string_view body, std::string_view page,
                                         const boost::json::value& payload);
std::optional<WorkBarNotice> reclaim_pending_notice(const std::filesystem::path& dir,
                                                       std::string_view id);
std::optional<WorkBarNotice> take_shown_notice(const std::filesystem::path& dir,
                                                  std::string_view id);

struct NoticeContent {
  std::string title;
  std::string body;
};

// What the shell offers the delivery; registered as a managed state by the window shell. Without
// one, no window has the focus and notifications go to the platform's notification sink.
struct NoticeShell {
  std::function<bool()> main_window_visible_and_focused;
  std::function<Status(const NoticeContent&)> show_notification;
  // How long the companion may take a pending notice; tests shorten it.
  std::chrono::milliseconds take_back_after{10'000};
};

// Runs in the caller's blocking task; may sleep for the take-back interval.
void deliver_background_notice(invoke::AppHandle& app,
                               const std::function<NoticeContent()>& make_content,
                               std::string_view page, const boost::json::value& payload,
                               std::string_view label);
// Where a delivery puts its files, resolved when the notice is raised: a delivery that runs
// later must not follow a data directory that has changed meanwhile.
struct NoticePlaces {
  std::filesystem::path notice_dir;
  std::filesystem::path sink_dir;
  static NoticePlaces current();
};

// The same with the shell already looked up (absent: head-less) and the places fixed, for work
// that outlives the handle's caller.
void deliver_background_notice(const std::shared_ptr<NoticeShell>& shell,
                               const NoticePlaces& places,
                               const std::function<NoticeContent()>& make_content,
                               std::string_view page, const boost::json::value& payload,
                               std::string_view label);

// Follows the link of a notice the companion showed: returns at once; the notice is taken
// (once only) on the blocking pool and its page brought forward with a wake.
void open_notice_link(std::shared_ptr<invoke::AppHandle> app, std::string_view id);

}  // namespace nuvra::desktop_lifecycle
