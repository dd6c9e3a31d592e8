// Test support of the deployment clients: a loopback provider whose answers a test scripts
// per request, poll pauses counted instead of slept, and App Connections written directly.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/app_capsules/provider_tokens.h"
#include "domain/connectors/auth/auth_registry.h"
#include "testing/fake_model_server.h"
#include "testing/test_environment.h"

namespace nuvra::domain::app_capsules::test_support {

using nuvra::testing::FakeModelReply;
using nuvra::testing::RecordedModelRequest;

inline FakeModelReply json_reply(int status, std::string body) {
  return nuvra::testing::json_model_reply(status, std::move(body));
}

// The path of a request target, without its query.
inline std::string path_of(const RecordedModelRequest& r) {
  // With no "?" in the target, find gives npos and substr keeps the whole text. "/graphql/v2?x=1"
  // becomes "/graphql/v2".
  return r.target.substr(0, r.target.find('?'));
}

// Fixture that points the Vercel and Railway clients at server_. Requests and pauses may arrive
// while the test body runs, so handler_ and pauses_ are touched only under mutex_.
class DeployTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    // Values inherited from the shell would otherwise reach the code under test and change which
    // credentials or CLI it picks.
    for (const char* name :
         {"RAILWAY_TOKEN", "RAILWAY_API_TOKEN", "VERCEL_TOKEN", "NUVRA_RAILWAY_CLI_MOCK_JSON",
          "NUVRA_TEST_RAILWAY_CLI_AVAILABLE", "NUVRA_RAILWAY_CLI_PATH"}) {
      env_.unset(name);
    }
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_.port());
    env_.set("VERCEL_API_BASE_URL", origin + "/");
    env_.set("RAILWAY_GRAPHQL_URL", origin + "/graphql/v2");
    // The sleeper captures this, so it must not outlive the fixture. The one it replaces is kept
    // in previous_ for TearDown to put back.
    previous_ = set_deploy_sleeper_for_testing([this](std::chrono::milliseconds pause) {
      std::lock_guard lock(mutex_);
      pauses_.push_back(pause);
    });
    server_.respond_with([this](const RecordedModelRequest& r) { return answer(r); });
  }
  void TearDown() override { set_deploy_sleeper_for_testing(std::move(previous_)); }

  // Every request goes to `handler`; unset, a 404.
  void handle(std::function<FakeModelReply(const RecordedModelRequest&)> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  // Requests before this are left out of requests_to from now on.
  void mark() { mark_ = server_.requests().size(); }
  std::vector<RecordedModelRequest> requests_to(std::string_view path) const {
    std::vector<RecordedModelRequest> out;
    const auto all = server_.requests();
    // mark_ is an index into the server's request list, so the result keeps that list's order.
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (path_of(all[i]) == path) out.push_back(all[i]);
    }
    return out;
  }
  std::size_t pauses() {
    std::lock_guard lock(mutex_);
    return pauses_.size();
  }

  // A connected App Connection with `token` as its secret.
  void connect(const std::string& instance_id, const std::string& connector_id,
               const std::string& token, std::optional<std::string> token_type = std::nullopt) {
    namespace auth = connectors::auth;
    auth::ConnectionSecretValue secret;
    secret.access_token = token;
    auto ref = auth::store_connection_secret(instance_id, 1, secret);
    // A failed ASSERT leaves connect() only; the calling test runs on.
    ASSERT_TRUE(ref) << ref.error().text();
    const auto location = auth::resolve_connection_auth_registry_path();
    // Starting from the registry already on disk lets several connect() calls add up. If it can't
    // be loaded, an empty one is used, and a repeated instance id replaces its earlier entry.
    auth::ConnectionAuthRegistry registry =
        auth::load_connection_auth_registry(location).value_or(auth::ConnectionAuthRegistry{});
    auth::ConnectionAuthState entry;
    entry.instance_id = instance_id;
    entry.connector_id = connector_id;
    entry.auth_kind = "api-key";
    entry.lifecycle_state = auth::ConnectionLifecycleState::kConnected;
    // Same number as passed to store_connection_secret above; change both together.
    entry.generation = 1;
    entry.updated_at = "2026-03-01T09:00:00+00:00";
    auth::ConnectionAuthSnapshot snapshot;
    snapshot.secret_ref = *ref;
    snapshot.token_type = std::move(token_type);
    entry.auth = std::move(snapshot);
    registry.connections[instance_id] = std::move(entry);
    ASSERT_TRUE(auth::save_connection_auth_registry(location.path, registry));
  }

  nuvra::testing::FakeModelServer server_;

 private:
  std::size_t mark_ = 0;
  FakeModelReply answer(const RecordedModelRequest& r) {
    // The handler is copied under the lock but called after its release. A handler that itself
    // calls pauses() or handle() would otherwise lock the non-recursive mutex_ twice.
    std::function<FakeModelReply(const RecordedModelRequest&)> handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    return handler ? handler(r) : json_reply(404, "{}");
  }

  std::mutex mutex_;
  std::function<FakeModelReply(const RecordedModelRequest&)> handler_;
  std::vector<std::chrono::milliseconds> pauses_;
  DeploySleeper previous_;
};

}  // namespace nuvra::domain::app_capsules::test_support
