// Document bindings through the desktop's outside test channel: the link, change and bulk
// actions with their audit events, another process linking to the same document at the same
// time, and kills in the middle of saves.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "domain/operations/audit_log.h"
#include "domain/operations/link_store.h"
#include "testing/desktop_channel_fixture.h"
#include "testing/files.h"
#include "testing/processes.h"
#include "utils/json_reader.h"
#include "utils/json_writer.h"

namespace nuvra {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ops = domain::operations;

class OperationsBindingsTest : public testing::DesktopChannelTest {
 protected:
  OperationsBindingsTest() : DesktopChannelTest(NUVRA_DESKTOP_PROGRAM) {}
  static bj::value link(std::string path, std::string kind, std::string id) {
    return bj::object{{"input", bj::object{{"documentPath", path},
                                           {"targetKind", kind},
                                           {"targetId", id},
                                           {"targetLabel", "Label " + id}}}};
  }
  fs::path bindings_file() const {
    return data_dir() / "state" / "operations" / "document-bindings.json";
  }
};

TEST_F(OperationsBindingsTest, LinkChangeAndBulkActionsAnswerAndLeaveTheirEvents) {
  start_desktop();
  const bj::value first = ok("operations_link_document", link("docs/a.md", "workflow", "wf-1"));
  EXPECT_EQ(first.at("source"), "manual");
  EXPECT_EQ(first.at("priority"), 100);
  // The same link again answers the first binding.
  EXPECT_EQ(ok("operations_link_document", link("docs/a.md", "workflow", "wf-1")), first);
  ok("operations_link_document", link("docs/a.md", "goal", "g-1"));

  const std::string id(first.at("id").as_string());
  const bj::value changed = ok("operations_update_document_binding",
                               bj::object{{"input", bj::object{{"bindingId", id},
                                                               {"source", "inferred"},
                                                               {"priority", 300}}}});
  EXPECT_EQ(changed.at("priority"), 300);
  const bj::value listed = ok("operations_list_document_bindings", bj::object{{"documentPath", "docs/a.md"}});
  ASSERT_EQ(listed.as_array().size(), 2u);
  EXPECT_EQ(listed.at(0).at("id"), first.at("id"));  // the higher priority first

  const bj::value promoted = ok(
      "operations_bulk_promote_inferred_links",
      bj::object{{"input", bj::object{{"items", bj::array{bj::object{{"documentPath", "b.md"},
                                                                     {"targetKind", "company"},
                                                                     {"targetId", "co-1"},
                                                                     {"targetLabel", "Acme"},
                                                                     {"priority", nullptr}}}}}}});
  EXPECT_EQ(promoted.at("affectedCount"), 1);
  EXPECT_EQ(refused("operations_bulk_update_document_bindings",
                    bj::object{{"input", bj::object{{"bindingIds", bj::array{id, "bind_x"}},
                                                    {"source", "manual"},
                                                    {"priority", 1}}}}),
            "未找到要更新的绑定");
  EXPECT_EQ(ok("operations_list_document_bindings", bj::object{}).as_array().size(), 3u);
  const auto events = ops::read_operations_audit_log();
  ASSERT_EQ(events.size(), 1u) << "a refused bulk update leaves no event";
  EXPECT_EQ(events[0].id, promoted.at("auditEventId").as_string());
  EXPECT_EQ(events[0].summary, "Promoted 1 inferred links to explicit bindings");

  EXPECT_EQ(refused("operations_link_document", bj::object{{"input", bj::object{{"documentPath", "x"}}}}),
            "invalid args `input` for command `operations_link_document`: missing field `targetKind`");
  ok("operations_set_system_mode", bj::object{{"input", bj::object{{"readOnly", true}}}});
  const std::string before = testing::read_file(bindings_file());
  EXPECT_EQ(refused("operations_unlink_document", bj::object{{"bindingId", id}}),
            "当前处于只读模式，已阻止写操作: operations.unlink_document");
  EXPECT_EQ(testing::read_file(bindings_file()), before);
}

// The desktop and another process link 50 bindings each to one document.
TEST_F(OperationsBindingsTest, TwoProcessesLinkingOneDocumentKeepEveryLink) {
  start_desktop();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < 50; ++i) {
      const std::string id = "other-" + std::to_string(i);
      if (!ops::create_binding({"shared.md", ops::OperationsLinkTargetKind::kWorkflow, id, id,
                                std::nullopt, std::nullopt}))
        ++failures;
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  for (int i = 0; i < 50; ++i)
    ok("operations_link_document", link("shared.md", "workflow", "desk-" + std::to_string(i)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const bj::value all = ok("operations_list_document_bindings", bj::object{{"documentPath", "shared.md"}});
  ASSERT_EQ(all.as_array().size(), 100u);
  std::set<std::string> ids;
  for (const bj::value& b : all.as_array()) ids.insert(std::string(b.at("id").as_string()));
  EXPECT_EQ(ids.size(), 100u);
}

// Killed while it saves, the desktop leaves the old file or the new one, never a cut one.
TEST_F(OperationsBindingsTest, AKillDuringSavesLeavesAWholeFile) {
  for (int round = 0; round < 4; ++round) {
    start_desktop();
    std::thread linker([&] {
      for (int i = 0; i < 400; ++i) {
        const auto answer = call(0, "operations_link_document",
                                 link("k.md", "role", fmt::format("r-{}-{}", round, i)));
        if (!answer) return;  // the desktop is gone
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 35 * round));
    ::kill(pid_, SIGKILL);
    (void)testing::wait_exit_code(pid_);
    pid_ = -1;
    linker.join();
    if (!fs::exists(bindings_file())) continue;
    const auto loaded = ops::load_bindings();
    ASSERT_TRUE(loaded) << loaded.error().text();
  }
}

}  // namespace
}  // namespace nuvra
