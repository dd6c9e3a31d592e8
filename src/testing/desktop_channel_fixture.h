// Test support for process tests of head-less nuvra_desktop: the program started on a fresh
// test channel socket (--standin-ipc) with its own log, clients connected to it, calls that
// must succeed or fail, and the arguments of a chat message.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/files.h"
#include "testing/ipc_channel.h"
#include "testing/processes.h"
#include "testing/test_environment.h"
#include "testing/time_scale.h"
#include "utils/hash.h"

namespace nuvra::testing {

class DesktopChannelTest : public TestEnvironment {
 protected:
  explicit DesktopChannelTest(std::string program) : program_(std::move(program)) {}

  void SetUp() override {
    TestEnvironment::SetUp();
    env_.unset("DISPLAY");
    env_.unset("WAYLAND_DISPLAY");
    env_.set("NUVRA_LOG_STYLE", "never");
    env_.set("XDG_RUNTIME_DIR", (temp_path() / "runtime").string());
  }
  // The program is ended, not killed, so a sanitized build checks it for leaks on the way out.
  void TearDown() override {
    if (pid_ > 0) (void)stop_program(pid_, std::chrono::seconds(10));
  }

  // Starts the program on a fresh socket, with `extra_args` after the channel's, and connects
  // `channels` clients to it.
  void start_desktop(int channels = 1, const std::vector<std::string>& extra_args = {}) {
    socket_ = (temp_path() / fmt::format("ipc-{}.sock", ++starts_)).string();
    log_ = temp_path() / fmt::format("desktop-{}.log", starts_);
    std::vector<std::string> args{"--standin-ipc", socket_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn_program_logged(program_, args, log_.string());
    ASSERT_GT(pid_, 0);
    using namespace std::chrono_literals;
    const int checks = 2000 * time_scale();
    for (int i = 0; i < checks && !std::filesystem::exists(socket_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(socket_)) << read_file(log_);
    channels_.clear();
    for (int i = 0; i < channels; ++i) {
      channels_.push_back(std::make_unique<IpcChannel>(socket_));
      ASSERT_TRUE(channels_.back()->connected());
    }
  }

  // Throws when start_desktop did not connect that many (its failure says why): the test
  // stops there instead of going on without a program.
  IpcChannel& channel(int index = 0) {
    if (index < 0 || static_cast<std::size_t>(index) >= channels_.size()) {
      throw std::logic_error(fmt::format("no channel {}: the desktop did not start", index));
    }
    return *channels_[static_cast<std::size_t>(index)];
  }

  std::optional<boost::json::value> call(int channel, std::string_view command,
                                         boost::json::value args) {
    return this->channel(channel).call(++id_, "main", command, std::move(args));
  }

  // A call that must succeed; its value.
  boost::json::value ok(int channel, std::string_view command, boost::json::value args) {
    auto answer = call(channel, command, std::move(args));
    EXPECT_TRUE(answer) << command << " did not answer";
    if (!answer) return nullptr;
    const auto& o = answer->as_object();
    EXPECT_TRUE(o.at("ok").as_bool()) << command << ": " << boost::json::serialize(*answer);
    const auto* value = o.if_contains("value");
    return value ? *value : boost::json::value(nullptr);
  }
  boost::json::value ok(std::string_view command, boost::json::value args) {
    return ok(0, command, std::move(args));
  }

  // A call that may be answered or refused: the value when answered, else none with the
  // refusal text in `error` ("<no answer>" when nothing came back).
  std::optional<boost::json::value> answered(std::string_view command, boost::json::value args,
                                             std::string& error, int channel = 0) {
    auto answer = call(channel, command, std::move(args));
    if (!answer) {
      error = "<no answer>";
      return std::nullopt;
    }
    const auto& o = answer->as_object();
    if (o.at("ok").as_bool()) {
      const auto* value = o.if_contains("value");
      return value ? *value : boost::json::value(nullptr);
    }
    error = o.at("error").is_string() ? std::string(o.at("error").as_string())
                                      : boost::json::serialize(o.at("error"));
    return std::nullopt;
  }

  // A call that must fail; its error text.
  std::string refused(std::string_view command, boost::json::value args, int channel = 0) {
    return refusal(call(channel, command, std::move(args)));
  }
  // The same with the arguments as JSON text written by hand, for text a value cannot hold
  // (a key named twice).
  std::string refused_text(std::string_view command, std::string_view args_text, int channel = 0) {
    return refusal(call_text(channel, command, args_text));
  }
  // A call with hand-written arguments that must succeed; its value.
  boost::json::value ok_text(std::string_view command, std::string_view args_text,
                             int channel = 0) {
    auto answer = call_text(channel, command, args_text);
    EXPECT_TRUE(answer) << command << " did not answer";
    if (!answer) return nullptr;
    const auto& o = answer->as_object();
    EXPECT_TRUE(o.at("ok").as_bool()) << command << ": " << boost::json::serialize(*answer);
    const auto* value = o.if_contains("value");
    return value ? *value : boost::json::value(nullptr);
  }

  // A call that must answer raw bytes; the bytes, carried as base64 in "raw".
  std::optional<std::string> raw(std::string_view command, boost::json::value args) {
    auto answer = call(0, command, std::move(args));
    if (!answer) return std::nullopt;
    const auto* bytes = answer->as_object().if_contains("raw");
    EXPECT_TRUE(bytes && bytes->is_string()) << command << ": " << boost::json::serialize(*answer);
    if (!bytes || !bytes->is_string()) return std::nullopt;
    auto decoded = base64_decode(bytes->as_string());
    if (!decoded) return std::nullopt;
    return *decoded;
  }

  // The `append_chat_message` arguments of a message of thread "s1".
  static boost::json::value message(std::string id, std::string role, std::string status,
                                    boost::json::array parts, std::optional<std::string> run = {}) {
    boost::json::object in{{"messageId", id},
                           {"threadId", "s1"},
                           {"role", role},
                           {"source", "chat_v2"},
                           {"status", status},
                           {"messageSchemaVersion", 1},
                           {"protocolVersion", 1},
                           {"partsJson", std::move(parts)},
                           {"metadataJson", boost::json::object{}}};
    if (run) in["runId"] = *run;
    return boost::json::object{{"input", std::move(in)}};
  }

  std::optional<boost::json::value> call_text(int channel, std::string_view command,
                                              std::string_view args_text) {
    const int id = ++id_;
    return this->channel(channel).call_text(
        id, fmt::format(R"({{"id":{},"window":"main","command":{},"args":{}}})", id,
                        boost::json::serialize(boost::json::value(command)), args_text));
  }
  static std::string refusal(const std::optional<boost::json::value>& answer) {
    if (!answer) return "<no answer>";
    const auto& o = answer->as_object();
    if (o.at("ok").as_bool()) return "<ok>";
    return o.at("error").is_string() ? std::string(o.at("error").as_string())
                                     : boost::json::serialize(o.at("error"));
  }

  std::string program_;
  std::string socket_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int starts_ = 0;
  // Tests call from several threads at once (one channel each); every request gets its own id.
  std::atomic<int> id_{0};
  std::vector<std::unique_ptr<IpcChannel>> channels_;
};

}  // namespace nuvra::testing
