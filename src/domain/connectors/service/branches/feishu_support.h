// The Feishu actions' shared frame: channel settings, granted tokens and message targets,
// credentials, the base address and the JSON requests with their exact failure texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "domain/connectors/catalog/connector_adapter.h"
#include "domain/connectors/catalog/feishu_resources.h"
#include "domain/connectors/oauth/feishu_oauth.h"
#include "domain/connectors/records/connection_records.h"
#include "domain/connectors/service/action_types.h"
#include "utils/error.h"

namespace nuvra::domain::connectors::service::branches {

// The channel's app settings are the ones its OAuth sign-in reads.
using FeishuChannelConfig = oauth::FeishuAppCredentials;

// Letters, digits, "-" and "_" only: what a Feishu token or block id may hold.
bool is_feishu_token_text(std::string_view text);

// The response envelope: a numeric "code" other than 0 is the error text naming `label`.
std::optional<std::string> check_feishu_response(const boost::json::value& body,
                                                 std::string_view label);

std::optional<std::string> feishu_token_from_source_ref(const std::optional<std::string>& ref);
// The docx document id of a link or a bare id: after "/docx/" up to "?", "#" or "/", else the
// last segment once trailing "/" are gone; none when nothing is left.
std::optional<std::string> feishu_docx_document_id(const std::optional<std::string>& text);
std::string infer_feishu_receive_id_type(std::string_view id);
// The file name of a Content-Disposition value ("filename*=UTF-8''..." decoded, else
// "filename=").
std::optional<std::string> content_disposition_file_name(std::string_view value);

struct GrantedTokenTexts {
  std::string_view missing;
  std::string_view mismatch;
  std::string_view placeholder;
  std::string_view characters;
};
Result<std::string> resolve_feishu_granted_token(const std::optional<std::string>& source_ref,
                                                 const boost::json::value& input,
                                                 std::initializer_list<std::string_view> keys,
                                                 const GrantedTokenTexts& texts);
// The document token of the docx actions: document links, in the input as on the resource,
// stand for the id they name.
Result<std::string> resolve_feishu_doc_token(const std::optional<std::string>& source_ref,
                                             const boost::json::value& input);

struct FeishuMessageTarget {
  std::string receive_id;
  std::string receive_id_type;
};
Result<FeishuMessageTarget> resolve_feishu_message_target(
    const std::optional<std::string>& source_ref, const boost::json::value& input);

struct FeishuMessageContent {
  std::string msg_type;
  std::string content;
  std::string preview_text;
};
Result<FeishuMessageContent> build_feishu_message_content(const boost::json::value& input);

struct FeishuCredential {
  std::string token;
  std::string source;
};

// Fresh tokens for the app itself, at the Open API of the credentials' domain; never cached.
Result<std::string> fetch_feishu_app_access_token(const FeishuChannelConfig& credentials);
Result<std::string> fetch_feishu_tenant_access_token(const FeishuChannelConfig& credentials);
// The trimmed OAuth access token of a Feishu connection; none when the instance is not
// connected through Feishu or holds no token.
Result<std::optional<std::string>> read_feishu_user_access_token(const std::string& instance_id);

// The connection's stored user token, else a fresh tenant (for sends) or app access token.
Result<FeishuCredential> feishu_credential(const std::string& instance_id,
                                           const FeishuChannelConfig& channel, bool tenant);

Result<boost::json::value> feishu_api_get(const std::string& token, const std::string& url);
Result<boost::json::value> feishu_api_post_json(const std::string& token, const std::string& url,
                                                const boost::json::value& body);
Result<std::string> build_feishu_url(
    std::string url, const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);

// Lists the domains' wiki spaces (or a space's nodes), calendars and drive files through the
// Open API with the connection's user token, else an app access token. A domain that fails
// keeps nothing but its failure summary; credentials or token failures end the listing.
Result<catalog::FeishuOpenApiListing> discover_feishu_resources(
    const boost::json::value& config, std::string_view instance_id,
    const catalog::ResourceDiscoveryRequest& request, const std::vector<std::string>& domains);

}  // namespace nuvra::domain::connectors::service::branches
