// What the Google Workspace branches share: the API bases, target ids, the access token of the
// connection, the request operations with their exact failure texts, completion signals, and
// the pure steps of each action that the tests check case by case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/catalog/google_resources.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "domain/connectors/service/google_token.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

std::string google_apis_base_url();    // Drive and Gmail (NUVRA_ENDPOINT_GOOGLE_APIS)
std::string google_docs_base_url();    // NUVRA_ENDPOINT_GOOGLE_DOCS
std::string google_sheets_base_url();  // NUVRA_ENDPOINT_GOOGLE_SHEETS
std::string google_calendar_base_url();

// Form encoding of a URL piece: letters, digits and "*-._" stay, a space is "+", every other
// byte "%XX".
std::string google_form_encode(std::string_view text);
using catalog::google_id_from_source_ref;
using catalog::normalize_google_resource_id;
using catalog::slugify_identifier;
std::optional<std::string> resolve_google_file_id(const records::ResourceHandle& resource,
                                                  const boost::json::value& input);
std::optional<std::string> google_spreadsheet_target_id(const records::ResourceHandle& resource,
                                                        const boost::json::value& input);
std::optional<std::string> resolve_google_calendar_id(const records::ResourceHandle& resource,
                                                      const boost::json::value& input);

Result<boost::json::value> google_get_json(const std::string& url, const std::string& token);
Result<boost::json::value> google_send_json(std::string method, const std::string& url,
                                            const std::string& token,
                                            const boost::json::value& body);
Result<std::string> google_download_bytes(const std::string& url, const std::string& token,
                                          std::size_t max_bytes);

boost::json::value google_read_completion_signal(std::string_view action,
                                                 std::string_view resource_id);
boost::json::value google_write_completion_signal(std::string_view action,
                                                  std::string_view resource_id,
                                                  const std::optional<std::string>& receipt);

// Drive discovery: 25 files unless asked, 1 to 100; the query pairs pageSize, fields, q and a
// non-blank pageToken in that order.
std::uint32_t drive_discovery_page_size(std::optional<std::uint32_t> requested);
std::string drive_discovery_url(const catalog::ResourceDiscoveryRequest& request);
// One listing page as handles of "app:google-drive" (spreadsheets, documents, other files), in
// the reply's order; entries without a usable id are skipped.
Result<std::vector<records::ResourceHandle>> discover_drive_files(
    const ConnectionActionEnv& env, const catalog::ResourceDiscoveryRequest& request);

// Docs.
std::string docs_plain_text(const boost::json::value& document);
struct DocsAppendText {
  std::string text;  // with its final newline
  std::size_t paragraph_count = 0;
};
Result<DocsAppendText> google_docs_append_paragraphs(const boost::json::value& input);
Result<std::int64_t> google_docs_append_index(const boost::json::value& document);

// Drive.
std::size_t google_drive_max_bytes(const boost::json::value& input);
bool is_textual_mime_type(std::string_view mime);

// Sheets.
struct TableColumns {
  std::vector<std::string> names;
};
std::vector<std::string> table_columns_from_rows(const boost::json::array& rows, bool header);
std::optional<std::string> sheet_title_from_range(std::string_view range);

// Calendar.
Result<boost::json::value> build_calendar_event_create(const boost::json::value& input);
std::int64_t google_calendar_max_results(const boost::json::value& input);
std::string google_calendar_time_max(std::string_view time_min);

}  // namespace nuvra::domain::connectors::service::branches
