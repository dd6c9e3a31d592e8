// The loopback command channel: one request line a connection ("show", "hide", "quit",
// "probe" or a `desktop.*` driver kind, bare or as a JSON command message), one reply line,
// then the connection is closed. Connections are served one at a time on the listener thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/value.hpp>

namespace nuvra::work_bar {

struct ChannelRequest {
  std::string command;
  boost::json::value payload;
  std::optional<std::string> input;  // the show text
};

// A request, or the error code of its reply.
std::variant<ChannelRequest, std::string> parse_channel_request(std::string_view line);
bool is_driver_command(std::string_view command);
std::string ok_reply(std::string_view status);
std::string error_reply(std::string_view code);

// How the channel reaches the panel: it posts one of these to the window thread.
enum class WindowMessage { kShow, kHide, kQuit, kRefresh };
using WindowPoster = std::function<void(WindowMessage)>;

// A request line must arrive within this time and size; a peer that sends neither a line feed
// nor closes would otherwise hold the channel, which serves one connection at a time.
// After the reply, what the peer sent beyond its line is read and dropped for at most this long
// (or this many bytes), until the peer closes: closing on unread bytes resets the connection,
// and the reset can overtake the reply.
struct ChannelLimits {
  std::chrono::milliseconds line_time{10000};
  std::size_t line_bytes = 1024 * 1024;
  std::chrono::milliseconds drain_time{500};
};

// Driver requests run inline on the listener thread, except the kinds that read or act through
// the accessibility tree (uses_accessibility_tree): those go through the runner when one is set.
// The panel sets one that runs them on its window thread, because the accessibility client
// (libatspi) is not thread-safe and dispatches its connections on GLib's default main context,
// which the GTK loop of the window thread runs.
using DriverRunner = std::function<std::string(std::string_view kind, const boost::json::value&)>;
void set_accessibility_driver_runner(DriverRunner runner);

// Routes a parsed line (or answers its error) and returns the whole reply text.
std::string answer_channel_line(std::string_view line, const WindowPoster& post);

// Serves one accepted connection completely and closes it.
void serve_command_connection(int fd, const WindowPoster& post, const ChannelLimits& limits = {});

// The listener thread's body: returns when the listener cannot start, or once
// stop_command_listener has been called (after the connection it serves, if any).
void run_command_listener(std::string ipc_addr, WindowPoster post);
// The program's exit: the listener takes no further connection.
void stop_command_listener();

}  // namespace nuvra::work_bar
