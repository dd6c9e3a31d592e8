/*
 * Records notifications as files in a folder. The public functions all lead to show_toast, which
 * under one process-wide mutex honours a requested failure, picks the next number, writes
 * `<number>.xml` and then appends a line to `index.jsonl`. The XML holds the toast as a document,
 * the index the same texts unescaped, with time and app id, for readers that want the order of
 * events.
 */
#include "platform/notification_sink.h"

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/json.hpp>

#include "platform/standin_root.h"
#include "utils/markup.h"
#include "utils/text.h"

namespace nuvra::platform {

namespace fs = std::filesystem;

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

Status show_toast(const fs::path& dir, std::string_view app_id, std::string_view kind,
                  std::string_view title, std::string_view body,
                  std::optional<std::string_view> launch);

}  // namespace

// Makes a failure happen once: the file's text is the reason, and reading it deletes the file, so
// the following notification goes through again. Trailing newlines and spaces are cut, so `denied`
// followed by a newline gives `denied`. An empty file still counts and yields an empty reason,
// which differs from nullopt.
std::optional<std::string> take_fail_next(const fs::path& dir) {
  std::error_code ec;
  const fs::path fail_file = dir / "fail-next";
  if (!fs::exists(fail_file, ec)) return std::nullopt;
  std::ifstream in(fail_file);
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  fs::remove(fail_file, ec);
  std::string reason = text.str();
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

fs::path notification_sink_dir() { return standin_root() / "notifications"; }

Status show_notification(std::string_view app_id, std::string_view kind, std::string_view title,
                         std::string_view body) {
  return show_notification(notification_sink_dir(), app_id, kind, title, body);
}

Status show_notification(const fs::path& dir, std::string_view app_id, std::string_view kind,
                         std::string_view title, std::string_view body) {
  return show_toast(dir, app_id, kind, title, body, std::nullopt);
}

Status show_protocol_toast(const fs::path& dir, std::string_view app_id, std::string_view title,
                           std::string_view body, std::string_view launch) {
  return show_toast(dir, app_id, "protocol", title, body, launch);
}

namespace {
Status show_toast(const fs::path& dir, std::string_view app_id, std::string_view kind,
                  std::string_view title, std::string_view body,
                  std::optional<std::string_view> launch) {
  // Held to the end. Two threads scanning at once would pick the same number, and the second would
  // overwrite the first one's document.
  std::lock_guard lock(sink_mutex());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  if (std::optional<std::string> reason = take_fail_next(dir)) {
    return fail(reason->empty() ? std::string("notification refused") : *reason);
  }
  std::uint64_t seq = 1;
  // The next number is the highest one present plus 1, so with `1.xml` and `7.xml` it is 8 and
  // gaps are not filled. An empty folder starts at 1. Stems that are not numbers make stoull throw
  // and are passed over.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".xml") continue;
    try {
      seq = std::max<std::uint64_t>(seq, std::stoull(entry.path().stem().string()) + 1);
    } catch (...) {
    }
  }
  // The link is escaped too: it stays as given for the plain links the program sends, and an
  // ampersand in one cannot break the document.
  const std::string open =
      launch ? "<toast activationType=\"protocol\" launch=\"" + xml_escape(*launch) + "\">"
             : std::string("<toast>");
  const std::string doc = open + "<visual><binding template=\"ToastGeneric\"><text>" +
                          xml_escape(title) + "</text><text>" + xml_escape(body) +
                          "</text></binding></visual></toast>";
  {
    std::ofstream out(dir / (std::to_string(seq) + ".xml"), std::ios::binary | std::ios::trunc);
    out << doc;
    if (!out) return fail("notification_sink_write_failed");
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  boost::json::object line{{"seq", seq},   {"appId", app_id}, {"time", now},
                           {"kind", kind}, {"title", title},  {"body", body}};
  // The key is present only for protocol toasts, so a reader can tell a toast without a link from
  // one whose link is empty.
  if (launch) line["launch"] = *launch;
  std::ofstream index(dir / "index.jsonl", std::ios::binary | std::ios::app);
  index << boost::json::serialize(line) << '\n';
  if (!index) return fail("notification_sink_write_failed");
  return ok();
}

}  // namespace

}  // namespace nuvra::platform
