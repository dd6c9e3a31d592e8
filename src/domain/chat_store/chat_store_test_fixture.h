// Test fixture of the chat store: a fresh data directory and work root, the migrations, the
// local default project, and short builders for threads, runs, messages and ledger events.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "domain/chat_store/records.h"
#include "domain/chat_store/run_lifecycle.h"
#include "domain/chat_store/threads.h"
#include "domain/company/company_service.h"
#include "storage/app_database.h"
#include "storage/app_db_test_fixture.h"
#include "storage/sqlite.h"
#include "testing/test_environment.h"
#include "wiring/app_migrations.h"

namespace nuvra::domain::chat_store {

// Gives a test an open app database that already holds a tenant, a company and a project, and
// fills it through the store's own functions. SetUp registers the migrations before it uses the
// database, then makes each record from the ids of the one before. The builders and scalar share
// the connection c_, so they see each other's rows.
class ChatStoreTest : public nuvra::testing::TestEnvironment {
 protected:
  void SetUp() override {
    TestEnvironment::SetUp();
    ASSERT_TRUE(wiring::register_all_app_migrations());
    auto tenant = company::resolve_local_tenant_context();
    ASSERT_TRUE(tenant) << tenant.error().text();
    auto co = company::ensure_default_company(tenant->tenant_id, tenant->owner_user_id);
    ASSERT_TRUE(co) << co.error().text();
    auto project =
        company::ensure_default_project(tenant->tenant_id, co->id, tenant->owner_user_id);
    ASSERT_TRUE(project) << project.error().text();
    project_id_ = project->id;
    // Dereferenced without a check, so the default project must come with a workspace root.
    workspace_ = *project->workspace_root;
    auto c = storage::open_app_database();
    ASSERT_TRUE(c) << c.error().text();
    c_ = std::move(*c);
  }

  ChatThreadRecord thread(std::string id, std::optional<std::string> project = std::nullopt) {
    UpsertChatThreadInput in;
    in.thread_id = id;
    // The session key is UNIQUE in chat_threads; using the thread id keeps threads with different
    // ids apart.
    in.source_session_key = id;
    in.source = "chat_v2";
    in.title = "Title " + id;
    in.status = "active";
    in.project_id = project;
    auto t = upsert_chat_thread_row(c_, in);
    EXPECT_TRUE(t) << t.error().text();
    // EXPECT lets the test go on after a failure, so an empty record stands in for the missing
    // one.
    return t.value_or(ChatThreadRecord{});
  }

  // Returns the Result unchecked, so a test can also assert that a start is refused. Run "r1" gets
  // the assistant message id "a-r1".
  Result<ChatRunRecord> start(std::string run, std::string thread_id,
                              std::string state = "in_progress",
                              std::optional<boost::json::value> meta = std::nullopt) {
    StartChatRunInput in;
    in.run_id = run;
    in.thread_id = thread_id;
    in.assistant_message_id = "a-" + run;
    in.source = "chat_v2";
    in.runtime_family = "nuvra";
    in.runtime_backend = "local";
    in.state = state;
    in.transport_meta_json = std::move(meta);
    return insert_chat_run_transaction(c_, in);
  }

  Result<ChatRunRecord> finish(std::string run, std::string state,
                               std::optional<std::string> error = std::nullopt) {
    FinishChatRunInput in;
    in.run_id = run;
    in.state = state;
    in.error_message = error;
    return commit_chat_run_terminal(c_, in);
  }

  std::string scalar(std::string_view sql) { return storage::first_column_text(c_, sql); }

  std::string project_id_;
  std::string workspace_;
  storage::Connection c_;
};

}  // namespace nuvra::domain::chat_store
