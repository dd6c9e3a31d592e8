// Reading and running command case files.
#include "testing/commands/command_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <boost/json/value.hpp>

#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra::testing {

namespace fs = std::filesystem;

namespace {

// Runs the directives of a case file in order against a command harness and collects whatever did
// not hold, with its line number. A line is trimmed and split into a word and a rest; a call is
// made at once, and its outcome stays pending while the lines after it check the answer and the
// events. A new call, a set-up directive or the end of the file closes the pending call and
// reports what was left unlisted. A failed check does not stop the run, so one file can give many
// failures, which the test fixture then raises as GoogleTest failures.
std::string_view trim_spaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is dropped here because the case file is read in binary mode, where CRLF
  // line ends leave one on each line.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The first word and the rest of the line after the spaces that follow it.
std::pair<std::string_view, std::string_view> split_word(std::string_view text) {
  const std::size_t end = text.find_first_of(" \t");
  // A lone word gives an empty rest, which the directives read as "left out".
  if (end == std::string_view::npos) return {text, {}};
  return {text.substr(0, end), trim_spaces(text.substr(end))};
}

// Starts at `from`, so with two events of which one was checked, only the second is listed.
std::string events_text(const std::vector<invoke::EmittedEvent>& events, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < events.size(); ++i) {
    out += "\n    event " + events[i].event + " " + events[i].payload_json;
  }
  return out;
}

// Good for one run, since the line count, pending call and failures build up in it. It keeps a
// reference to the harness, which must outlive it.
class Runner {
 public:
  Runner(const fs::path& file, CommandHarness& harness, const fs::path& data_dir)
      : file_(file.string()), harness_(harness), data_dir_(data_dir) {}

  std::vector<CaseFailure> run() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
      failures_.push_back({file_, 0, "cannot read the case file"});
      return failures_;
    }
    std::string raw;
    while (std::getline(in, raw)) {
      // Counted before blank lines and comments are skipped, so the numbers match the file as an
      // editor shows it.
      ++line_;
      // A view into `raw`, valid until the next getline; whatever outlives the line has to be
      // copied.
      std::string_view text = trim_spaces(raw);
      if (text.empty() || text.front() == '#') continue;
      directive(text);
    }
    // The last call has no later directive to close it.
    finish_call();
    // A call's own checks end after later lines ran; the report goes by line.
    std::stable_sort(failures_.begin(), failures_.end(),
                     [](const CaseFailure& a, const CaseFailure& b) { return a.line < b.line; });
    return failures_;
  }

 private:
  // Keeps the line of the call because faults found on closing are reported there, not at the line
  // being read by then. `events_checked` is also the index of the next event to compare.
  struct Pending {
    int line = 0;
    std::string command;
    CommandOutcome outcome;
    bool answer_checked = false;
    std::size_t events_checked = 0;
  };

  void fail_here(std::string message) { failures_.push_back({file_, line_, std::move(message)}); }

  void directive(std::string_view text) {
    auto [word, rest] = split_word(text);
    if (word == "call") {
      finish_call();
      run_call(rest);
    } else if (word == "answer" || word == "error") {
      check_answer(word == "answer", rest);
    } else if (word == "event") {
      check_event(rest);
    } else if (word == "file") {
      // Closes the call before the set-up changes. `absent` does not, so it may stand between a
      // call and its event lines.
      finish_call();
      write_file(rest);
    } else if (word == "window" || word == "origin") {
      finish_call();
      if (rest.empty()) return fail_here(std::string(word) + " needs a value");
      (word == "window" ? next_.window : next_.origin) = std::string(rest);
    } else if (word == "absent") {
      if (rest.empty()) return fail_here("absent needs a path");
      std::error_code ec;
      if (fs::exists(data_dir_ / std::string(rest), ec)) {
        fail_here("expected no file at " + std::string(rest) + ", but there is one");
      }
    } else {
      fail_here("unknown directive `" + std::string(word) + "`");
    }
  }

  void run_call(std::string_view rest) {
    auto [command, args] = split_word(rest);
    if (command.empty()) return fail_here("call needs a command name");
    // Window and origin hold for one call only: they are moved out here and the defaults put back
    // for the next.
    CommandCall call = std::move(next_);
    next_ = CommandCall{};
    call.command = std::string(command);
    call.args = args.empty() ? "{}" : std::string(args);
    pending_ = Pending{.line = line_, .command = call.command, .outcome = harness_.call(call)};
  }

  void check_answer(bool expect_ok, std::string_view expected) {
    if (!pending_) return fail_here("an expectation needs a call before it");
    if (pending_->answer_checked) return fail_here("the call already has its answer");
    // Set before the comparison, so a wrong answer is not reported a second time as a missing one.
    pending_->answer_checked = true;
    const CommandOutcome& got = pending_->outcome;
    // The kind is part of the compared text, so `error a` does not match a call that answered "a".
    const std::string actual = got.ok ? "answer " + got.json : "error " + got.error();
    const std::string wanted =
        std::string(expect_ok ? "answer " : "error ") + std::string(expected);
    if (actual != wanted) {
      fail_here(pending_->command + ": the answer differs\n  expected: " + wanted +
                "\n  actual:   " + actual);
    }
  }

  void check_event(std::string_view rest) {
    if (!pending_) return fail_here("an expectation needs a call before it");
    auto [name, payload] = split_word(rest);
    if (name.empty()) return fail_here("event needs a name");
    const std::string wanted_payload = payload.empty() ? "null" : std::string(payload);
    const auto& events = pending_->outcome.events;
    // Counts up even when the event differs or is missing, so each later `event` line is still
    // compared with its own position.
    const std::size_t index = pending_->events_checked++;
    if (index >= events.size()) {
      return fail_here(pending_->command + ": expected event " + std::string(name) + " " +
                       wanted_payload + ", but the call emitted no more events");
    }
    if (events[index].event != name || events[index].payload_json != wanted_payload) {
      fail_here(pending_->command + ": the event differs\n  expected: event " + std::string(name) +
                " " + wanted_payload + "\n  actual:   event " + events[index].event + " " +
                events[index].payload_json);
    }
  }

  void write_file(std::string_view rest) {
    auto [path, content] = split_word(rest);
    // The content is a JSON string, so escapes are decoded: "line\n" writes five bytes.
    auto text = json::parse(content);
    if (path.empty() || !text || !text->is_string()) {
      return fail_here("file needs a path and its content as a JSON string");
    }
    const fs::path target = data_dir_ / std::string(path);
    std::error_code ec;
    // The error code is not examined; if the folder is missing, opening the file fails and the
    // stream check below reports it.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    const boost::json::string& bytes = text->as_string();
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail_here("cannot write " + target.string());
  }

  // A call's expectations end at the next call or set-up directive, or at the end.
  void finish_call() {
    // With nothing pending this does nothing, so set-up directives may follow each other.
    if (!pending_) return;
    const auto& events = pending_->outcome.events;
    if (!pending_->answer_checked) {
      const CommandOutcome& got = pending_->outcome;
      failures_.push_back({file_, pending_->line,
                           pending_->command + ": the call has no `answer` or `error` line; it " +
                               (got.ok ? "answered " + got.json : "was refused: " + got.error())});
    }
    if (pending_->events_checked < events.size()) {
      failures_.push_back({file_, pending_->line,
                           pending_->command + ": the call emitted events not listed:" +
                               events_text(events, pending_->events_checked)});
    }
    pending_.reset();
  }

  std::string file_;
  CommandHarness& harness_;
  fs::path data_dir_;
  int line_ = 0;
  // Gathers `window` and `origin` until the next call takes them.
  CommandCall next_;
  std::optional<Pending> pending_;
  std::vector<CaseFailure> failures_;
};

}  // namespace

std::vector<CaseFailure> run_command_cases(const fs::path& file, CommandHarness& harness,
                                           const fs::path& data_dir) {
  return Runner(file, harness, data_dir).run();
}

void CommandTest::SetUp() {
  TestEnvironment::SetUp();
  harness_ = std::make_unique<CommandHarness>();
}

void CommandTest::run_cases(const fs::path& file) {
  for (const CaseFailure& failure : run_command_cases(file, *harness_, data_dir())) {
    // Places the failure in the case file, not in this source, and does not end the loop, so all
    // failures are shown.
    ADD_FAILURE_AT(failure.file.c_str(), failure.line) << failure.message;
  }
}

}  // namespace nuvra::testing
