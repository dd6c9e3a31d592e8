// The table of the built-in branches.
#include "domain/connectors/service/branches/builtin_branches.h"

#include <array>
#include <utility>

#include "domain/connectors/service/branches/branches.h"

namespace nuvra::domain::connectors::service {

namespace {

struct BranchRow {
  std::string_view connector_id;
  std::string_view capability_id;
  ConnectionActionExecutor executor;
};

const std::vector<BranchRow>& branch_rows() {
  static const std::vector<BranchRow> rows = {
      {"slack", "message.send", branches::execute_slack_message_send},
      {"telegram", "message.send", branches::execute_telegram_message_send},
      {"google", "document.read", branches::execute_google_action},
      {"google", "document.write", branches::execute_google_action},
      {"google", "drive.file.read", branches::execute_google_action},
      {"google", "table.read", branches::execute_google_action},
      {"google", "table.write", branches::execute_google_action},
      {"google", "calendar.event.read", branches::execute_google_action},
      {"google", "calendar.event.create", branches::execute_google_action},
      {"feishu", "message.send", branches::execute_feishu_action},
      {"feishu", "document.read", branches::execute_feishu_action},
      {"feishu", "document.write", branches::execute_feishu_action},
      {"feishu", "drive.file.read", branches::execute_feishu_action},
      {"feishu", "drive.file.write", branches::execute_feishu_action},
      {"gmail", "message.search", branches::execute_gmail_search},
      {"notion", "document.search", branches::execute_notion_action},
      {"notion", "document.read", branches::execute_notion_action},
      {"notion", "document.write", branches::execute_notion_action},
      {"database", "database.query", branches::execute_database_action},
      {"database", "database.schema", branches::execute_database_action},
      {"smtp", "message.send", branches::execute_smtp_action},
      {"smtp", "message.search", branches::execute_smtp_action},
  };
  return rows;
}

}  // namespace

const ConnectionActionExecutor* find_builtin_branch(std::string_view connector_id,
                                                    std::string_view capability_id) {
  for (const BranchRow& row : branch_rows()) {
    if (row.connector_id == connector_id && row.capability_id == capability_id) {
      return &row.executor;
    }
  }
  return nullptr;
}

}  // namespace nuvra::domain::connectors::service
