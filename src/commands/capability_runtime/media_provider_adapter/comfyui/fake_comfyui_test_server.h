// Test support: a loopback stand-in of ComfyUI's HTTP API on the scripted fake server. It
// answers "prompt", "upload/image", "history/<id>", "history", "queue", "view", "interrupt"
// and "object_info" the way ComfyUI does, keeps every prompt it accepted, and finishes a prompt
// with an output file when the test says so.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "testing/fake_model_server.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::commands::capability_runtime::comfyui::testing {

// Plays the server side of a ComfyUI job for tests: the constructor routes the fake server's
// requests into answer(), which picks a reply by method and target. An accepted prompt is numbered
// p-1, p-2 and so on, and stays out of the history until the test calls finish() or fail_prompt()
// with that id. The setters the test calls and answer() share the maps and flags under one mutex.
// A test therefore submits first, steers the returned id next, and polls last.
class FakeComfyUi {
 public:
  struct Output {
    std::string node;
    std::string filename;
    std::string bytes;
    std::string content_type;
  };

  FakeComfyUi() {
    // The callback captures this, so the object must stay at one address while the server can
    // still call it.
    server_.respond_with(
        [this](const nuvra::testing::RecordedModelRequest& r) { return answer(r); });
  }

  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::vector<nuvra::testing::RecordedModelRequest> requests() const { return server_.requests(); }

  // The graphs of accepted prompts, in order, with their client ids.
  std::vector<boost::json::value> prompts() const {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<std::string> uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
  }
  void finish(const std::string& prompt_id, Output output) {
    std::lock_guard lock(mutex_);
    // The copy has to come before the move below, which may empty the parameter. The history looks
    // an output up by prompt id and "/view" by file name, so two outputs with the same file name
    // leave just the later bytes to fetch.
    files_[output.filename] = output;
    finished_[prompt_id] = std::move(output);
  }
  // The history no longer holds the prompt.
  void forget(const std::string& prompt_id) {
    std::lock_guard lock(mutex_);
    // The file stays in files_ and can still be fetched by "/view". A failure recorded by
    // fail_prompt() stays in the history too.
    finished_.erase(prompt_id);
  }
  void fail_prompt(const std::string& prompt_id, const std::string& exception) {
    std::lock_guard lock(mutex_);
    failed_[prompt_id] = exception;
  }
  // The next prompt is refused with this status, or accepted and its answer dropped (status 0).
  void refuse_next_prompt(int status) {
    std::lock_guard lock(mutex_);
    refuse_next_ = status;
  }
  // The prompt is the one ComfyUI runs now; a queue removal then cannot take it.
  void set_running(const std::string& prompt_id) {
    std::lock_guard lock(mutex_);
    running_ = prompt_id;
  }
  // Queue removals and interrupts are answered with this status.
  void cancel_status(int status) {
    std::lock_guard lock(mutex_);
    cancel_status_ = status;
  }
  // Accepted prompts stay in "queue_pending" instead of leaving no trace until finished.
  void keep_pending(bool keep) {
    std::lock_guard lock(mutex_);
    keep_pending_ = keep;
  }

 private:
  static nuvra::testing::FakeModelReply json_reply(int status, const boost::json::value& body) {
    nuvra::testing::FakeModelReply reply;
    reply.status = status;
    reply.content_type = "application/json";
    reply.pieces = {json::write(body)};
    return reply;
  }

  // answer() calls this with mutex_ already held, so it must not lock again: std::mutex is not
  // recursive. The id must belong to an accepted prompt that has finished or failed; otherwise
  // at() throws.
  boost::json::object history_entry(const std::string& id) const {
    boost::json::object entry;
    // The client id sits in the object at index 3, the same place as in the "/queue" entries
    // below.
    boost::json::array prompt{0, boost::json::value(id), boost::json::object(),
                              boost::json::object{{"client_id", client_ids_.at(id)}},
                              boost::json::array()};
    entry["prompt"] = std::move(prompt);
    // A failure wins: after both finish() and fail_prompt() the entry reports the error with empty
    // outputs.
    if (auto f = failed_.find(id); f != failed_.end()) {
      entry["status"] = {{"status_str", "error"},
                         {"completed", false},
                         {"messages", boost::json::array{boost::json::array{
                                          "execution_error",
                                          boost::json::object{{"exception_message", f->second}}}}}};
      entry["outputs"] = boost::json::object();
      return entry;
    }
    const Output& out = finished_.at(id);
    entry["status"] = {{"status_str", "success"}, {"completed", true}};
    entry["outputs"] = {
        {out.node,
         {{"images", boost::json::array{
                         {{"filename", out.filename}, {"subfolder", ""}, {"type", "output"}}}}}}};
    return entry;
  }

  nuvra::testing::FakeModelReply answer(const nuvra::testing::RecordedModelRequest& r) {
    std::lock_guard lock(mutex_);
    const std::string& t = r.target;
    if (r.method == "POST" && t == "/prompt") {
      const int refuse = refuse_next_;
      // Cleared as it is read, so the setting hits a single prompt. The value -1 means a normal
      // answer, 0 an accepted prompt whose answer is cut off, and a positive value the HTTP status
      // of the refusal.
      refuse_next_ = -1;
      // A refused prompt returns before it gets a number, so prompts() does not show it.
      if (refuse > 0) {
        return json_reply(refuse, boost::json::object{{"error", {{"message", "bad graph"}}},
                                                      {"node_errors", boost::json::object()}});
      }
      auto body = json::parse(r.body);
      const std::string id = fmt::format("p-{}", prompts_.size() + 1);
      // A body that does not parse is kept as null, so the count still grows and the next id stays
      // unique.
      prompts_.push_back(body ? *body : boost::json::value());
      const std::string client_id =
          body && body->is_object() && body->as_object().contains("client_id")
              ? std::string(body->at("client_id").as_string())
              : "";
      client_ids_[id] = client_id;
      order_.push_back(id);
      if (refuse == 0) {
        // The prompt is already recorded here. The header promises 100 bytes, 12 follow and the
        // connection is reset, so the client cannot read the id and has to find the prompt by its
        // client id.
        nuvra::testing::FakeModelReply reset;
        reset.status = 200;
        reset.reset = true;
        reset.content_type = "";
        reset.headers = {{"Content-Length", "100"}};
        reset.pieces = {"{\"prompt_id\""};
        return reset;
      }
      return json_reply(200, boost::json::object{{"prompt_id", id}, {"number", 1}});
    }
    if (r.method == "POST" && t == "/upload/image") {
      const std::string key = "filename=\"";
      // Reads the name from the multipart header, up to the next quote. The uploaded bytes are not
      // kept, and a body without a file name is recorded as an empty name.
      const std::size_t at = r.body.find(key);
      const std::string name =
          at == std::string::npos
              ? ""
              : r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
      uploads_.push_back(name);
      return json_reply(
          200, boost::json::object{{"name", name}, {"subfolder", "nuvra"}, {"type", "input"}});
    }
    // Has to stand before the "/queue" branch below, which does not look at the method. It changes
    // neither the queue nor the running prompt.
    if (r.method == "POST" && (t == "/interrupt" || t == "/queue")) {
      return json_reply(cancel_status_, boost::json::object());
    }
    if (t == "/object_info") return json_reply(200, boost::json::object());
    if (t == "/queue") {
      boost::json::array pending;
      boost::json::array running;
      if (!running_.empty()) {
        running.push_back(boost::json::array{
            0, boost::json::value(running_), boost::json::object(),
            boost::json::object{{"client_id", client_ids_[running_]}}, boost::json::array()});
      }
      for (const std::string& id : order_) {
        if (keep_pending_ && !finished_.contains(id) && !failed_.contains(id)) {
          pending.push_back(boost::json::array{0, boost::json::value(id), boost::json::object(),
                                               boost::json::object{{"client_id", client_ids_[id]}},
                                               boost::json::array()});
        }
      }
      return json_reply(200, boost::json::object{{"queue_running", std::move(running)},
                                                 {"queue_pending", std::move(pending)}});
    }
    if (t.starts_with("/history")) {
      boost::json::object history;
      // "/history/" has 9 characters, so "/history/p-2" asks for p-2 alone, while "/history" lists
      // what has finished or failed. An unfinished prompt gives an empty object with status 200.
      const std::string wanted = t.starts_with("/history/") ? t.substr(9) : "";
      for (const std::string& id : order_) {
        if (!wanted.empty() && id != wanted) continue;
        if (finished_.contains(id) || failed_.contains(id)) history[id] = history_entry(id);
      }
      return json_reply(200, history);
    }
    if (t.starts_with("/view?filename=")) {
      // "/view?filename=" has 15 characters. In "/view?filename=a.mp4&type=output" the "&" is at
      // 20, so 5 characters are taken; without "&" the count is huge and substr stops at the end.
      // The name is compared as sent, without percent decoding.
      const std::string name = t.substr(15, t.find('&') - 15);
      auto f = files_.find(name);
      if (f == files_.end()) return json_reply(404, boost::json::object());
      nuvra::testing::FakeModelReply reply;
      reply.status = 200;
      reply.content_type = f->second.content_type;
      reply.headers = {{"Content-Length", std::to_string(f->second.bytes.size())}};
      reply.pieces = {f->second.bytes};
      return reply;
    }
    return json_reply(404, boost::json::object());
  }

  nuvra::testing::FakeModelServer server_;
  // Mutable so that the const getters can lock it too.
  mutable std::mutex mutex_;
  std::vector<boost::json::value> prompts_;
  std::vector<std::string> uploads_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> client_ids_;
  std::map<std::string, Output> finished_;
  std::map<std::string, Output> files_;
  std::map<std::string, std::string> failed_;
  int refuse_next_ = -1;
  int cancel_status_ = 200;
  std::string running_;
  bool keep_pending_ = false;
};

}  // namespace nuvra::commands::capability_runtime::comfyui::testing
