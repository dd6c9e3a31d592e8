// The product notice commands: product_notices_list (refreshing the feed from the product cloud
// only when asked and due), product_notices_dismiss and product_notices_set_enabled.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/notices/product_notices.h"
#include "invoke/command_table.h"
#include "utils/error.h"

namespace nuvra::commands::app_update {

// <NUVRA_ENDPOINT_NUVRA_CLOUD, else the product cloud>/api/notices/v1/feed.
std::string notices_feed_url();

Result<domain::notices::NoticeList> product_notices_list(std::string_view locale, bool refresh);
Status product_notices_dismiss(const std::vector<std::string>& ids);
Status product_notices_set_enabled(bool enabled);

Status register_product_notice_commands(invoke::CommandTable& table);

}  // namespace nuvra::commands::app_update
