// Test support of the foreign host tests: an in-memory channel, a binding over the fake
// app-server script, and a verifier that admits everything.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "domain/foreign_hosts/apps_broker.h"
#include "domain/foreign_hosts/codex_wire.h"
#include "domain/foreign_hosts/session_endpoint.h"
#include "domain/foreign_hosts/session_registry.h"
#include "platform/process.h"

namespace nuvra::domain::foreign_hosts::testing {

// Reads from a fixed text (then the end of the stream, or a hang until the deadline);
// remembers what was written.
class MemoryChannel : public ForeignHostChannel {
 public:
  // The default argument is evaluated at each call, so channels share their written text only when
  // a caller passes the same pointer.
  explicit MemoryChannel(std::string input, bool hang = false,
                         std::shared_ptr<std::string> written = std::make_shared<std::string>())
      : input_(std::move(input)), hang_(hang), written_(std::move(written)) {}
  // Input is served first; only when it is used up does the hang flag choose between an error and
  // the end of the stream. The deadline is ignored, so a simulated timeout returns at once and
  // costs the test no waiting.
  std::expected<std::optional<char>, std::string> read_byte(Deadline) override {
    if (pos_ < input_.size()) return std::optional<char>(input_[pos_++]);
    if (hang_) return std::unexpected(std::string("timed out"));
    return std::optional<char>();
  }
  // Accepts everything in one go and appends it, so successive writes read as one continuous text.
  std::expected<void, std::string> write_all(std::string_view bytes, Deadline) override {
    written_->append(bytes);
    return {};
  }
  std::expected<void, std::string> flush() override { return {}; }
  // Shares ownership, so the text outlives the channel.
  std::shared_ptr<std::string> written() const { return written_; }

 private:
  std::string input_;
  std::size_t pos_ = 0;
  bool hang_;
  std::shared_ptr<std::string> written_;
};

// The digests come from fixed words, so two calls give records that compare equal.
inline ForeignHostIdentityRecord test_identity() {
  return {"0.149.1", sha256_text("endpoint"), sha256_text("host")};
}

// Opens a channel to `python3 fake_app_server.py <mode>`; counts its opens.
class ScriptBinding : public ForeignHostBinding {
 public:
  explicit ScriptBinding(std::string mode, ForeignHostIdentityRecord identity = test_identity())
      : mode_(std::move(mode)), identity_(std::move(identity)) {}
  ForeignHostIdentityRecord identity() const override { return identity_; }
  // Counts the attempt before spawning, so an open that fails is counted as well. Each call starts
  // a process of its own.
  ForeignHostResult<std::unique_ptr<ForeignHostChannel>> open_channel() override {
    ++opens;
    platform::SpawnRequest r{.program = "python3", .args = {NUVRA_FAKE_APP_SERVER, mode_}};
    r.stdin_pipe = true;
    auto child = platform::spawn_process(r);
    if (!child) return std::unexpected(session_unavailable());
    // The child's stdout becomes the channel's read end and its stdin the write end. The channel
    // also takes over the child, so releasing the channel ends the script.
    const int out = (*child)->take_stdout();
    const int in = (*child)->take_stdin();
    return std::unique_ptr<ForeignHostChannel>(
        std::make_unique<PipeChannel>(out, in, std::move(*child)));
  }
  // Atomic, so a test can read the count while other threads open channels.
  std::atomic<int> opens{0};

 private:
  std::string mode_;
  ForeignHostIdentityRecord identity_;
};

// Opening succeeds without a process, but the channel has no input: the first read finds the end
// of the stream. It fits tests that need an open to work and no answer to arrive.
class MemoryBinding : public ForeignHostBinding {
 public:
  explicit MemoryBinding(ForeignHostIdentityRecord identity = test_identity())
      : identity_(std::move(identity)) {}
  ForeignHostIdentityRecord identity() const override { return identity_; }
  ForeignHostResult<std::unique_ptr<ForeignHostChannel>> open_channel() override {
    ++opens;
    return std::unique_ptr<ForeignHostChannel>(std::make_unique<MemoryChannel>(""));
  }
  std::atomic<int> opens{0};

 private:
  ForeignHostIdentityRecord identity_;
};

class AllowingVerifier : public ForeignHostAdmissionVerifier {
 public:
  ForeignHostResult<void> verify_catalog_discovery(std::string_view, std::string_view,
                                                   std::string_view) override {
    return {};
  }
  ForeignHostResult<std::string> current_grant_digest(const CapabilityExecutionPurpose&,
                                                      std::string_view) override {
    return grant;
  }
  // Public and mutable: assigning another digest changes what later calls return, which lets a
  // test change the grant midway.
  std::string grant = sha256_text("grant");
};

// Only name and title vary. The server name must stay equal to the one in the approved tools of
// reviewed_admission, where the same pair of tools is listed.
inline connection_actions::ForeignHostMcpTool script_tool(std::string name, std::string title) {
  return {"calendar_srv",
          std::move(name),
          std::move(title),
          boost::json::object{{"type", "object"}},
          boost::json::object{{"type", "object"}},
          boost::json::object{{"readOnlyHint", true}}};
}

// The admission review would have produced for the fake app-server's calendar app.
inline ForeignHostReviewedAdmission reviewed_admission() {
  namespace ca = connection_actions;
  ForeignHostReviewedAdmission a;
  // Uses the pinned identity, not test_identity(), so a binding with the default test identity
  // need not match this admission.
  a.identity = pinned_codex_identity();
  a.package_digest = sha256_text("package");
  // Two read tools of the calendar app are approved and described. The notes app is installed,
  // without a display name, and lists a tool, but that tool is neither approved nor described in
  // mcp_tools. The tools also appear in a different order in app_tools than in the other lists.
  ca::ForeignHostCatalogBuildInput in{
      .identity = a.identity,
      .package_digest = a.package_digest,
      .app_id = "calendar",
      .approved_tools = {{"calendar_srv", "get_event", "read", "synchronous", "none"},
                         {"calendar_srv", "list_events", "read", "synchronous", "none"}},
      .host_cli_version = "0.149.1",
      .installed_apps = {{"calendar", "Calendar", true, true}, {"notes", std::nullopt, true, true}},
      .app_tools = {{"calendar", {"list_events", "get_event"}}, {"notes", {"search_notes"}}},
      .mcp_tools = {script_tool("get_event", "Get event"),
                    script_tool("list_events", "List events")}};
  // Contracts and digests are taken from the real catalog builder instead of being written out by
  // hand, so they follow any change to the input above.
  auto catalog = ca::build_foreign_host_catalog_projection(in);
  a.contracts = catalog->capabilities;
  a.catalog_digest = catalog->catalog_digest;
  // Both maps receive the same digest, so the current schema of each tool agrees with the reviewed
  // one. A test that needs a changed schema can alter one of the maps afterwards.
  for (const auto& c : catalog->capabilities) {
    a.tool_schema_digests[c.tool_id] = c.tool_schema_digest;
    a.reviewed_tool_schema_digests[c.tool_id] = c.tool_schema_digest;
  }
  return a;
}

}  // namespace nuvra::domain::foreign_hosts::testing
