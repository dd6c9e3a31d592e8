// A client of nuvra_desktop's outside test channel (--standin-ipc): JSON lines over a Unix
// socket, calls answered by id, events in between.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace nuvra::testing {

class IpcChannel {
 public:
  explicit IpcChannel(const std::string& socket_path);
  ~IpcChannel();
  IpcChannel(const IpcChannel&) = delete;
  IpcChannel& operator=(const IpcChannel&) = delete;

  bool connected() const { return connected_; }
  bool send(const boost::json::value& line);
  // One line exactly as given (a newline is added), for text a value cannot hold.
  bool send_text(std::string_view line);

  // The next line for which `match` holds; every line read is kept in `seen`. The limits here
  // are stretched by the build's time scale.
  std::optional<boost::json::value> next(
      const std::function<bool(const boost::json::object&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // The first line at `cursor` or after it for which `match` holds, lines read already first;
  // `cursor` moves past that line, or past every line read when none comes in time.
  std::optional<boost::json::value> next_from(
      std::size_t& cursor, const std::function<bool(const boost::json::object&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Sends {"id", "window", "command", "args"} and waits for the answer with that id.
  std::optional<boost::json::value> call(int id, std::string_view window, std::string_view command,
                                         boost::json::value args);
  // Sends a request line written by hand (carrying "id": `id`) and waits for that answer.
  std::optional<boost::json::value> call_text(int id, std::string_view line);

  std::vector<boost::json::value> seen;

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace nuvra::testing
