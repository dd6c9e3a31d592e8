// A runtime worker that misbehaves on request. The first argument picks the behaviour:
//   silent        never answers initialize
//   notify-first  writes a notification before the initialize answer
//   exit-now      exits before reading anything
//   late          answers every request after a random short delay, out of order
//   mute          answers initialize, then never answers a request
//   error-answer  answers every request with an error that carries a secret-looking word
//   credential    asks for a managed credential on each prompt and reports the answer
//   echo-lines    answers each request with the line it received
//   deaf          answers initialize, then reads nothing more
//   held-pipes    answers initialize and leaves a process of its own session holding its
//                 output pipes until 3 s after the worker is gone; never answers a request
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace bj = boost::json;

namespace {

std::mutex g_out;

void emit(const bj::value& v) {
  std::lock_guard lock(g_out);
  std::cout << bj::serialize(v) << "\n" << std::flush;
}

bj::value answer(const bj::value& id, bj::value result) {
  return bj::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

std::string session_of(const bj::value& msg) {
  if (auto* p = msg.as_object().if_contains("params"); p && p->is_object()) {
    if (auto* s = p->as_object().if_contains("sessionId"); s && s->is_string()) {
      return std::string(s->as_string());
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "late";
  if (mode == "exit-now") return 3;
  std::string line;
  if (!std::getline(std::cin, line)) return 0;
  if (mode == "silent") {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  if (mode == "notify-first") {
    emit(bj::object{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", bj::object{}}});
  }
  emit(answer(1, bj::object{{"protocolVersion", 1}}));
  if (mode == "deaf") {
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
  }
  if (mode == "held-pipes") {
    const pid_t worker = ::getpid();
    if (::fork() == 0) {
      // Out of the worker's process group, so the kill that ends the worker misses it.
      ::setsid();
      while (::getppid() == worker) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::seconds(3));
      ::_exit(0);
    }
  }
  // Answer threads that have ended are joined as new ones start: a long run of requests would
  // otherwise keep thousands of them (a sanitizer's per-thread state with them) to the end.
  struct Answering {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Answering> threads;
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  while (std::getline(std::cin, line)) {
    bj::error_code ec;
    bj::value msg = bj::parse(line, ec);
    if (ec || !msg.is_object()) continue;
    const bj::object& obj = msg.as_object();
    if (!obj.contains("method")) {
      // An answer to one of our requests: report it.
      emit(bj::object{{"jsonrpc", "2.0"},
                      {"method", "session/update"},
                      {"params", bj::object{{"sessionId", "credential-report"},
                                            {"update", bj::object{{"answer", msg}}}}}});
      continue;
    }
    const std::string method(obj.at("method").as_string());
    const bj::value id = obj.contains("id") ? obj.at("id") : bj::value();
    if (mode == "mute" || mode == "held-pipes") continue;
    if (mode == "error-answer") {
      emit(bj::object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", bj::object{{"code", -32000}, {"message", "bad key sk-abc123"}}}});
      continue;
    }
    if (mode == "echo-lines") {
      emit(answer(id, bj::object{{"line", line}}));
      continue;
    }
    if (mode == "credential" && method == "session/prompt") {
      const auto& meta = obj.at("params").as_object().at("_meta").as_object();
      emit(bj::object{
          {"jsonrpc", "2.0"},
          {"id", "nuvra-private-credential:1"},
          {"method", "nuvra/managed-credential/resolve"},
          {"params",
           bj::object{
               {"providerId", "velkora"},
               {"sessionId", session_of(msg)},
               {"runId",
                meta.at("nuvraRunEnvelope").as_object().at("run").as_object().at("runId")}}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      emit(answer(id, bj::object{{"stopReason", "end_turn"}}));
      continue;
    }
    // late: answered out of order after up to 20 ms.
    const int delay = static_cast<int>(random() % 20);
    std::erase_if(threads, [](Answering& a) {
      if (!a.done->load()) return false;
      a.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread answering([id, method, delay, done, session = session_of(msg)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (method == "session/prompt") {
        emit(bj::object{
            {"jsonrpc", "2.0"},
            {"method", "session/update"},
            {"params",
             bj::object{{"sessionId", session},
                        {"update",
                         bj::object{{"sessionUpdate", "agent_message_chunk"},
                                    {"content", bj::object{{"type", "text"}, {"text", "hi"}}}}}}}});
        emit(answer(id, bj::object{{"stopReason", "end_turn"}}));
      } else {
        emit(answer(id, bj::object{{"ok", true}}));
      }
      done->store(true);
    });
    threads.push_back(Answering{std::move(answering), std::move(done)});
  }
  for (auto& a : threads) a.thread.join();
  return 0;
}
