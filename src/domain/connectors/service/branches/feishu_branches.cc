// The Feishu actions: message send, docx document read and block append, inside one frame of
// resource checks, channel settings and credentials.
#include <boost/json.hpp>

#include "domain/connectors/oauth/oauth_http.h"
#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/feishu_support.h"
#include "utils/hash.h"
#include "utils/http_client/http_client.h"
#include "utils/json_helpers.h"
#include "utils/json_reader.h"
#include "utils/text.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

// The fixed facts of one action. The id is looked up in the resource's capability list, refused is
// a format string whose {} takes the resource id, and an empty endpoint leaves that field out of
// the results. The write flag adds the write markers to output and detail.
struct FeishuAction {
  std::string_view id;
  std::string_view no_resource;
  std::string_view refused;
  std::string_view endpoint;
  bool write;
};

constexpr FeishuAction kSend{"message.send", "message.send 需要明确的 Feishu conversation resource",
                             "Feishu conversation resource 不支持 message.send: {}",
                             "im.v1.message.create", true};
// The endpoint is empty because this read combines several calls, not one.
constexpr FeishuAction kDocRead{"document.read",
                                "document.read 需要明确的 Feishu document resource",
                                "Feishu document resource 不支持 document.read: {}", "", false};
constexpr FeishuAction kDocWrite{"document.write",
                                 "document.write 需要明确的 Feishu document resource",
                                 "Feishu document resource 不支持 document.write: {}",
                                 "docx.v1.document.block.children.create", true};

constexpr FeishuAction kDriveRead{
    "drive.file.read", "drive.file.read 需要明确的 Feishu drive file resource",
    "Feishu drive resource 不支持 drive.file.read: {}", "drive.v1.file.download", false};

// Wording handed to resolve_feishu_granted_token, so that its refusals speak of a drive file here
// and of a parent folder in the write action.
constexpr GrantedTokenTexts kDriveFileTexts{
    "Feishu drive file token is missing.",
    "Feishu drive file token must match the granted resource.",
    "Feishu drive file resource must point to a concrete file token.",
    "Feishu drive file token contains unsupported characters."};

// In bytes, 8 * 1024 * 1024. It is both the default and the ceiling for a download.
constexpr std::size_t kDownloadLimit = 8388608;

// Has to succeed before a handler touches route.resource, since the handlers then dereference it
// without another test. A resource that is not "configured" and one that lacks the capability get
// the same refusal.
Status check_resource(const records::ResolvedConnectionRoute& route, const FeishuAction& action) {
  if (!route.resource) return fail(std::string(action.no_resource));
  const auto& ids = route.resource->capability_ids;
  if (route.resource->status != "configured" ||
      std::find(ids.begin(), ids.end(), action.id) == ids.end()) {
    // The format comes from the action table at run time, so fmt cannot check it during
    // compilation; each refused text needs to keep its single {}.
    return fail(fmt::runtime(action.refused), route.resource->id);
  }
  return ok();
}

struct FeishuSession {
  FeishuChannelConfig channel;
  std::string base_url;
  FeishuCredential credential;
};

// Builds the session in dependency order: action configuration, app credentials, base URL from the
// channel's domain, then the credential. The send passes tenant as true, the other handlers false.
// Handlers resolve their target from the route and input first, so a wrong target is refused
// before a credential is looked up.
Result<FeishuSession> open_session(const ConnectionActionEnv& env,
                                   const records::ResolvedConnectionRoute& route, bool tenant) {
  NUVRA_TRY_LET(bj::value config, action_configuration(env));
  NUVRA_TRY_LET(FeishuChannelConfig channel, oauth::load_feishu_app_credentials(config));
  // Taken before channel is moved into the session below; reading the domain after that move would
  // see a moved-from object.
  std::string base = oauth::feishu_open_api_base_url(channel.domain);
  NUVRA_TRY_LET(FeishuCredential credential, feishu_credential(route.instance.id, channel, tenant));
  return FeishuSession{std::move(channel), std::move(base), std::move(credential)};
}

bj::object feishu_detail(const FeishuAction& action, const FeishuSession& s,
                         const records::ResolvedConnectionRoute& route) {
  bj::object detail{{"adapterId", "feishu"},
                    {"action", action.id},
                    {"transport", "feishu-open-api"},
                    {"credentialSource", s.credential.source},
                    {"domain", s.channel.domain ? *s.channel.domain : std::string("feishu")},
                    {"accountId", s.channel.account_id},
                    {"provenance", route_provenance(route, true)}};
  if (!action.endpoint.empty()) detail["endpoint"] = action.endpoint;
  // Each write action gets both flags here, whereas add_output_frame sets approvalRequired for the
  // send alone.
  if (action.write) {
    detail["writeOperation"] = true;
    detail["approvalRequired"] = true;
  }
  return detail;
}

// What the output itself says of the call: the action, its transport and the account it
// went through. Only the send and the document read name their credential source, and only the
// send asks for approval.
void add_output_frame(bj::object& output, const FeishuAction& action, const FeishuSession& s) {
  output["adapterId"] = "feishu";
  output["action"] = action.id;
  output["transport"] = "feishu-open-api";
  if (!action.endpoint.empty()) output["endpoint"] = action.endpoint;
  if (action.id == kSend.id || action.id == kDocRead.id) {
    output["credentialSource"] = s.credential.source;
  }
  output["domain"] = s.channel.domain ? *s.channel.domain : std::string("feishu");
  output["accountId"] = s.channel.account_id;
  if (action.write) output["writeOperation"] = true;
  if (action.id == kSend.id) output["approvalRequired"] = true;
}

// Target and content are both settled before the session is opened, and the POST is the only step
// that changes anything on Feishu's side, so a refusal ahead of it leaves nothing sent.
ExecutorOutcome feishu_send(const ConnectionActionEnv& env,
                            const records::ResolvedConnectionRoute& route, const bj::value& input) {
  if (auto checked = check_resource(route, kSend); !checked) {
    return plain_failure(checked.error().text());
  }
  auto target = resolve_feishu_message_target(route.resource->source_ref, input);
  if (!target) return plain_failure(target.error().text());
  auto content = build_feishu_message_content(input);
  if (!content) return plain_failure(content.error().text());
  auto session = open_session(env, route, true);
  if (!session) return plain_failure(session.error().text());
  // The id type travels in the query and the id itself in the body. Both come from the same
  // target, so they have to be changed together.
  auto url = build_feishu_url(session->base_url + "/open-apis/im/v1/messages",
                              {{"receive_id_type", target->receive_id_type}});
  if (!url) return plain_failure(url.error().text());
  const bj::value body = bj::object{{"receive_id", target->receive_id},
                                    {"msg_type", content->msg_type},
                                    {"content", content->content}};
  auto answer = feishu_api_post_json(session->credential.token, *url, body);
  if (!answer) return plain_failure(answer.error().text());
  // An accepted message whose answer carries no id under these paths is still completed, with
  // "unknown" as its id. Reporting a failure at this point could lead a caller to send the message
  // twice.
  std::string message_id =
      json_first_string_of_keys(*answer,
                                {"/data/message_id", "/data/messageId", "/data/message/message_id"})
          .value_or("unknown");
  // The two lengths differ on purpose: textLength counts the characters of the readable preview,
  // contentLength those of the content string as sent.
  bj::object output{{"messageId", std::move(message_id)},
                    {"receiveId", target->receive_id},
                    {"receiveIdType", target->receive_id_type},
                    {"msgType", content->msg_type},
                    {"textLength", char_count(content->preview_text)},
                    {"contentLength", char_count(content->content)},
                    {"previewText", content->preview_text}};
  add_output_frame(output, kSend, *session);
  return completed_result(route, "Feishu message.send completed.", std::move(output),
                          feishu_detail(kSend, *session, route));
}

// Gives the names used as keys of the block census. A missing or non-integer type and an unlisted
// number become "Other". feishu_doc_read looks up some of these names as literals for its hint, so
// a renamed one has to change there too.
std::string_view block_type_name(const bj::value& block) {
  const bj::value* type = value_at_pointer(block, "/block_type");
  if (type == nullptr || !(type->is_int64() || type->is_uint64())) return "Other";
  switch (type->to_number<std::int64_t>()) {
    case 1:
      return "Page";
    case 2:
      return "Text";
    case 3:
      return "Heading1";
    case 4:
      return "Heading2";
    case 5:
      return "Heading3";
    case 12:
      return "Bullet";
    case 13:
      return "Ordered";
    case 14:
      return "Code";
    case 15:
      return "Quote";
    case 17:
      return "Todo";
    case 18:
      return "Bitable";
    case 21:
      return "Diagram";
    case 22:
      return "Divider";
    case 23:
      return "File";
    case 27:
      return "Image";
    case 30:
      return "Sheet";
    case 31:
      return "Table";
    case 32:
      return "TableCell";
    default:
      return "Other";
  }
}

// Makes three GETs on one document: its raw text, its metadata and its blocks. Only the raw text
// is required; the rest adds title, revision, census and hint where it can.
ExecutorOutcome feishu_doc_read(const ConnectionActionEnv& env,
                                const records::ResolvedConnectionRoute& route,
                                const bj::value& input) {
  if (auto checked = check_resource(route, kDocRead); !checked) {
    return plain_failure(checked.error().text());
  }
  auto token = resolve_feishu_doc_token(route.resource->source_ref, input);
  if (!token) return plain_failure(token.error().text());
  auto session = open_session(env, route, false);
  if (!session) return plain_failure(session.error().text());
  const std::string doc = session->base_url + "/open-apis/docx/v1/documents/" + *token;
  auto raw = feishu_api_get(session->credential.token, doc + "/raw_content");
  if (!raw) return plain_failure(raw.error().text());
  // The metadata and the block census are extras: their failures leave them out.
  auto meta = feishu_api_get(session->credential.token, doc);
  auto blocks_answer = feishu_api_get(session->credential.token, doc + "/blocks");
  const bj::value* content = value_at_pointer(*raw, "/data/content");
  // Title and revision stay JSON null when the metadata call fails or lacks them, so a caller can
  // tell "not known" from an empty title.
  bj::value title = nullptr;
  bj::value revision = nullptr;
  if (meta) {
    if (const bj::value* t = value_at_pointer(*meta, "/data/document/title"); t && t->is_string()) {
      title = *t;
    }
    if (const bj::value* r = value_at_pointer(*meta, "/data/document/revision_id")) revision = *r;
  }
  std::size_t block_count = 0;
  bj::object census;
  if (blocks_answer) {
    // A failed call or an answer without an items array leaves the count at 0 and the census
    // empty, and therefore the hint null.
    if (const bj::value* items = value_at_pointer(*blocks_answer, "/data/items");
        items && items->is_array()) {
      block_count = items->as_array().size();
      for (const bj::value& block : items->as_array()) {
        // Indexing inserts a null for a name not seen before, so null means first occurrence. Both
        // branches store an unsigned 64-bit number, which as_uint64 requires next time round.
        // Block types 1, 2, 2 end as Page 1 and Text 2.
        bj::value& slot = census[block_type_name(block)];
        slot = slot.is_null() ? std::uint64_t{1} : slot.as_uint64() + 1;
      }
    }
  }
  std::string names;
  // Lists the kinds the hint reports as absent from plain text. The hint follows this order and
  // not the document's: a table followed by a code block reads "Code, Table".
  for (std::string_view name :
       {"Code", "Bitable", "Diagram", "File", "Image", "Sheet", "Table", "TableCell"}) {
    if (!census.contains(name)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  bj::value hint = nullptr;
  if (!names.empty()) {
    hint = bj::string(fmt::format(
        "This document contains {} which are not included in plain text. Use structured block "
        "read next.",
        names));
  }
  // A missing or non-string content becomes "", so the field is a string in each successful
  // result.
  bj::object output{{"docToken", *token},
                    {"title", std::move(title)},
                    {"content", content && content->is_string() ? *content : bj::value("")},
                    {"revisionId", std::move(revision)},
                    {"blockCount", block_count},
                    {"blockTypes", std::move(census)},
                    {"hint", std::move(hint)}};
  add_output_frame(output, kDocRead, *session);
  return completed_result(route, "Feishu document.read completed.", std::move(output),
                          feishu_detail(kDocRead, *session, route));
}

// The checked form of an append request. parent_block_id goes into the request path, blocks and
// index into the body. text_length stays 0 when the caller supplied ready-made blocks.
struct FeishuAppendPlan {
  std::string parent_block_id;
  bj::array blocks;
  std::int64_t index = -1;
  std::size_t text_length = 0;
};

// Presence decides, not usefulness: the first listed key that exists is returned even if its value
// is null. With {"text": null, "markdown": "x"} the caller gets the null and never sees the
// markdown. The pointer borrows from input, and an input that is not an object gives nullptr.
const bj::value* first_present(const bj::value& input,
                               std::initializer_list<std::string_view> keys) {
  const bj::object* o = input.if_object();
  if (o == nullptr) return nullptr;
  for (std::string_view key : keys) {
    if (const bj::value* v = o->if_contains(key)) return v;
  }
  return nullptr;
}

// Turns loose input into a plan without making a request. Ready-made blocks win over text; text is
// cut into paragraphs at blank lines. The document token is needed because it is the parent when
// the input names none.
Result<FeishuAppendPlan> parse_feishu_append_input(const std::string& doc_token,
                                                   const bj::value& input) {
  FeishuAppendPlan plan;
  // A missing, blank or non-string mode counts as append; another word such as "replace" is
  // refused, so a caller is not left believing that text was replaced.
  if (const bj::value* mode = first_present(input, {"mode", "writeMode", "write_mode"});
      mode && mode->is_string() && !is_blank(mode->as_string()) &&
      trim(mode->as_string()) != "append") {
    return fail("document.write currently supports append mode only.");
  }
  // By default the document itself is the parent, so the blocks are added at its top level.
  plan.parent_block_id = doc_token;
  if (const bj::value* parent =
          first_present(input, {"parentBlockId", "parent_block_id", "blockId", "block_id"});
      parent && parent->is_string() && !is_blank(parent->as_string())) {
    plan.parent_block_id = std::string(trim(parent->as_string()));
  }
  // The id becomes part of the request path, so it is checked whether it came from the input or
  // from the document token.
  if (!is_feishu_token_text(plan.parent_block_id)) {
    return fail("Feishu document parent block id contains unsupported characters.");
  }
  // An input that is not an object gets this far because first_present found nothing in it. It has
  // to stop here, before as_object below would throw.
  if (!input.is_object())
    return fail("document.write requires non-empty text, markdown or blocksJson.");
  // JSON integers arrive as signed or unsigned, so both are handled. 5 stays 5 and -2 is refused,
  // while an unsigned value too large for int64 falls back to -1. A value that is not an integer
  // is ignored and keeps the default -1.
  if (const bj::value* index = input.as_object().if_contains("index")) {
    if (index->is_uint64()) {
      plan.index = index->as_uint64() > static_cast<std::uint64_t>(INT64_MAX)
                       ? -1
                       : static_cast<std::int64_t>(index->as_uint64());
    } else if (index->is_int64()) {
      if (index->as_int64() < -1) return fail("document.write index must be -1 or greater.");
      plan.index = index->as_int64();
    }
  }
  // The caller's blocks are passed on as written, without a check of their contents. An empty
  // array or a value of another type falls through to the text keys.
  if (const bj::value* blocks = first_present(input, {"blocksJson", "blocks_json", "blocks"});
      blocks && blocks->is_array() && !blocks->as_array().empty()) {
    if (blocks->as_array().size() > 40) {
      return fail("document.write supports at most {} blocks per execution.", 40);
    }
    plan.blocks = blocks->as_array();
    return plan;
  }
  const bj::value* text = first_present(input, {"text", "markdown", "content", "body"});
  if (text == nullptr || !text->is_string() || is_blank(text->as_string())) {
    return fail("document.write requires non-empty text, markdown or blocksJson.");
  }
  const std::string trimmed(trim(text->as_string()));
  // The limit is on characters after trimming, not bytes, so text in a multi-byte script gets the
  // same allowance as ASCII.
  plan.text_length = char_count(trimmed);
  if (plan.text_length > 20000) {
    return fail("document.write text is too large: {} chars > {} chars.", plan.text_length, 20000);
  }
  std::vector<std::string> pieces;
  std::string_view rest = trimmed;
  // Splits at double newlines and drops blank pieces; a single newline stays inside its paragraph.
  // For "a\n\n\n\nb" the gap is at 1, then at 0 with an empty piece, then not found, which leaves
  // "a" and "b". The break has to come before the last line, since npos + 2 wraps round to 1.
  while (true) {
    const auto gap = rest.find("\n\n");
    std::string_view piece = trim(rest.substr(0, gap));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (gap == std::string_view::npos) break;
    rest = rest.substr(gap + 2);
  }
  // Counted after blank pieces are dropped, so extra empty lines do not use up the 40.
  if (pieces.size() > 40) {
    return fail("document.write generated {} paragraphs, maximum is {}.", pieces.size(), 40);
  }
  for (const std::string& piece : pieces) {
    // Type 2 is the one block_type_name calls Text. Each paragraph becomes one plain run, so
    // markdown marks are sent as ordinary characters: "# Title" keeps its '#'.
    plan.blocks.emplace_back(bj::object{
        {"block_type", 2},
        {"text", bj::object{{"elements", bj::array{bj::object{
                                             {"text_run", bj::object{{"content", piece}}}}}}}}});
  }
  if (plan.blocks.empty()) return fail("document.write generated no writable blocks.");
  return plan;
}

// The token is resolved before the input is parsed because the plan falls back on it as parent.
// The plan is complete before the session opens, so the POST is the only step that writes.
ExecutorOutcome feishu_doc_write(const ConnectionActionEnv& env,
                                 const records::ResolvedConnectionRoute& route,
                                 const bj::value& input) {
  if (auto checked = check_resource(route, kDocWrite); !checked) {
    return plain_failure(checked.error().text());
  }
  auto token = resolve_feishu_doc_token(route.resource->source_ref, input);
  if (!token) return plain_failure(token.error().text());
  auto plan = parse_feishu_append_input(*token, input);
  if (!plan) return plain_failure(plan.error().text());
  auto session = open_session(env, route, false);
  if (!session) return plain_failure(session.error().text());
  auto url = build_feishu_url(session->base_url + "/open-apis/docx/v1/documents/" + *token +
                                  "/blocks/" + plan->parent_block_id + "/children",
                              {{"document_revision_id", "-1"}});
  if (!url) return plain_failure(url.error().text());
  // The blocks are copied into the body, not moved, because their number is reported in the output
  // afterwards.
  const bj::value body = bj::object{{"children", plan->blocks}, {"index", plan->index}};
  auto answer = feishu_api_post_json(session->credential.token, *url, body);
  if (!answer) return plain_failure(answer.error().text());
  bj::array ids;
  if (const bj::value* children = value_at_pointer(*answer, "/data/children");
      children && children->is_array()) {
    for (const bj::value& child : children->as_array()) {
      // A child without an id under these paths is skipped, so blockIds can be shorter than
      // blocksAdded, which counts the blocks sent.
      if (auto id = json_first_string_of_keys(
              child, {"/block_id", "/blockId", "/text/block_id", "/text/blockId"})) {
        ids.emplace_back(*id);
      }
    }
  }
  bj::object output{{"docToken", *token},
                    {"mode", "append"},
                    {"parentBlockId", plan->parent_block_id},
                    {"blocksAdded", plan->blocks.size()},
                    {"blockIds", std::move(ids)},
                    {"textLength", plan->text_length}};
  add_output_frame(output, kDocWrite, *session);
  return completed_result(route, "Feishu document.write completed.", std::move(output),
                          feishu_detail(kDocWrite, *session, route));
}

// Never refuses: a value from 1 to 8388608 is used as given, anything else becomes the ceiling.
// 1000 stays 1000, while 0, -5, "1000" and 9000000 all give 8388608. The first key present
// decides, so an unusable maxBytes is not followed by a look at max_bytes.
std::size_t feishu_download_max_bytes(const bj::value& input) {
  const bj::object* o = input.if_object();
  if (o == nullptr) return kDownloadLimit;
  for (std::string_view key : {"maxBytes", "max_bytes"}) {
    const bj::value* v = o->if_contains(key);
    if (v == nullptr) continue;
    std::uint64_t n = 0;
    if (v->is_uint64())
      n = v->as_uint64();
    else if (v->is_int64() && v->as_int64() > 0)
      n = static_cast<std::uint64_t>(v->as_int64());
    return n >= 1 && n <= kDownloadLimit ? n : kDownloadLimit;
  }
  return kDownloadLimit;
}

// A header value kept only when it is plain visible ASCII (tabs allowed).
std::optional<std::string> visible_header(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (char c : *value) {
    const auto u = static_cast<unsigned char>(c);
    // One unsuitable byte drops the whole value, and the caller then goes on as if the header had
    // not been sent.
    if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
  }
  return std::string(*value);
}

// Recognises Feishu's own error object inside a response body. It needs a JSON content type, an
// object, a non-zero integer code and a string message. Nullopt means only that no such error was
// recognised, so the caller still has to judge the HTTP status itself.
std::optional<std::string> feishu_json_error_text(const std::optional<std::string>& type,
                                                  std::string_view body, std::string_view label) {
  if (ascii_lowercase(type.value_or("")).find("json") == std::string::npos) return std::nullopt;
  // The body is raw bytes, so it is first made valid UTF-8; otherwise one stray byte could hide
  // the error message.
  auto parsed = json::parse(utf8_lossy(body));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const bj::value* code = parsed->as_object().if_contains("code");
  if (code == nullptr || !(code->is_int64() || code->is_uint64()) ||
      code->to_number<std::int64_t>() == 0) {
    return std::nullopt;
  }
  const bj::value* msg = parsed->as_object().if_contains("msg");
  // The second name is tried only when msg is absent; a msg of another type ends the search.
  if (msg == nullptr) msg = parsed->as_object().if_contains("message");
  if (msg == nullptr || !msg->is_string()) return std::nullopt;
  return fmt::format("Feishu API {} 返回错误 {}: {}", label, code->to_number<std::int64_t>(),
                     std::string_view(msg->as_string()));
}

// Streams the body through an exchange because the answer is the file's bytes, not JSON. Size is
// checked twice, against the announced length and against the bytes that arrive. The outcome is
// then judged in order: HTTP status, real size, error object, and only then the file.
ExecutorOutcome feishu_drive_read(const ConnectionActionEnv& env,
                                  const records::ResolvedConnectionRoute& route,
                                  const bj::value& input) {
  namespace http = utils::http_client;
  if (auto checked = check_resource(route, kDriveRead); !checked) {
    return plain_failure(checked.error().text());
  }
  auto token = resolve_feishu_granted_token(route.resource->source_ref, input,
                                            {"fileToken", "file_token", "driveFileToken", "token"},
                                            kDriveFileTexts);
  if (!token) return plain_failure(token.error().text());
  const std::size_t limit = feishu_download_max_bytes(input);
  auto session = open_session(env, route, false);
  if (!session) return plain_failure(session.error().text());
  const std::string url = session->base_url + "/open-apis/drive/v1/files/" + *token + "/download";
  http::HttpRequest request = json_request("GET", url, nullptr, std::chrono::seconds(30));
  request.headers.emplace_back("Authorization", "Bearer " + session->credential.token);
  http::HttpExchange exchange(request);
  if (auto started = exchange.start(); !started) {
    return plain_failure(
        fmt::format("请求 Feishu API 失败: {}", http_error_reason_text(started.error())));
  }
  const std::optional<std::string> type = visible_header(exchange.header("content-type"));
  std::optional<std::string> file_name;
  if (auto disposition = visible_header(exchange.header("content-disposition"))) {
    file_name = content_disposition_file_name(*disposition);
  }
  // Used for both size checks, so the refusal reads the same whether the length was announced or
  // counted.
  const auto too_large = [&](std::size_t length) {
    return plain_failure(fmt::format(
        "Feishu drive file is too large for inline read: {} bytes > {} bytes.", length, limit));
  };
  // Refuses before the body is read, which spares downloading a file known to be too large. A
  // missing or unreadable length is no error; the count below decides then.
  if (auto announced = exchange.header("content-length")) {
    if (auto n = parse_decimal_u32(*announced); n && *n > limit) return too_large(*n);
  }
  // Past the limit the bytes are only counted: the refusal names the real length.
  std::string body;
  std::size_t length = 0;
  while (true) {
    auto piece = exchange.read_some();
    if (!piece) {
      return plain_failure(
          fmt::format("读取 Feishu API 响应失败: {}", http_error_reason_text(piece.error())));
    }
    // An empty optional marks the end of the body, as distinct from the failure handled above.
    if (!*piece) break;
    length += (*piece)->size();
    // Tests the size before appending, so body can pass the limit by at most one piece and then
    // stops growing. With a limit of 10 and three pieces of 6, body grows to 6 and 12 and stays
    // there while length reaches 18.
    if (body.size() <= limit) body += **piece;
  }
  // Looked at only after the body has been read, because the body of a failed request supplies the
  // error text.
  const long status = exchange.status();
  if (status < 200 || status > 299) {
    // Picks the most telling message available: Feishu's own code and text, else the first 300
    // characters of the body, else the bare HTTP status.
    if (auto coded = feishu_json_error_text(type, body, "download")) return plain_failure(*coded);
    std::string head(truncate_chars(utf8_lossy(body), 300));
    if (is_blank(head)) {
      return plain_failure(
          fmt::format("Feishu API HTTP 失败: {}", oauth::http_status_text(status)));
    }
    return plain_failure(
        fmt::format("Feishu API HTTP 失败: {} {}", oauth::http_status_text(status), head));
  }
  // Comes after the status test so that a long error page is reported as an HTTP failure. Past
  // this line length is within the limit, which means each piece was appended: body is the
  // complete file, and the size, the hash and "truncated": false below depend on that.
  if (length > limit) return too_large(length);
  // A success status can still carry an error object, which must not be handed out as the file's
  // contents.
  if (auto coded = feishu_json_error_text(type, body, url)) return plain_failure(*coded);
  const std::string lower = ascii_lowercase(type.value_or(""));
  const bool textual = lower.starts_with("text/") || lower.find("json") != std::string::npos ||
                       lower.find("xml") != std::string::npos ||
                       lower.find("csv") != std::string::npos ||
                       lower.find("markdown") != std::string::npos;
  bj::value preview = nullptr;
  // The preview needs both a textual type and valid UTF-8, and is cut to 4096 characters. It stays
  // null otherwise; dataBase64 carries the whole file either way.
  if (textual && is_valid_utf8(body)) preview = bj::string(truncate_chars(body, 4096));
  bj::object output{{"fileToken", *token},
                    {"fileName", file_name ? *file_name : route.resource->display_name},
                    {"mimeType", type ? bj::value(*type) : bj::value(nullptr)},
                    {"sizeBytes", body.size()},
                    {"sha256", sha256_hex_of_bytes(body)},
                    {"dataBase64", base64_encode(body)},
                    {"previewText", std::move(preview)},
                    {"truncated", false}};
  add_output_frame(output, kDriveRead, *session);
  output["maxBytes"] = limit;
  bj::object detail = feishu_detail(kDriveRead, *session, route);
  detail["maxBytes"] = limit;
  return completed_result(route, "Feishu drive.file.read completed.", std::move(output),
                          std::move(detail));
}

constexpr FeishuAction kDriveWrite{
    "drive.file.write", "drive.file.write 需要明确的 Feishu drive resource",
    "Feishu drive resource 不支持 drive.file.write: {}", "drive.v1.media.upload_all", true};

constexpr GrantedTokenTexts kDriveParentTexts{
    "Feishu drive parent token is missing.",
    "Feishu drive parent token must match the granted resource.",
    "Feishu drive write resource must point to a concrete folder token.",
    "Feishu drive parent token contains unsupported characters."};

// In bytes, 4 * 1024 * 1024, measured on the decoded payload.
constexpr std::size_t kUploadLimit = 4194304;

// A checked upload. data holds the final bytes to send; from_text records which kind of input they
// came from, and text_length has a meaning only when it is true. The name and content type
// defaults apply when the input gives none.
struct FeishuUploadPlan {
  bool from_text = false;
  std::size_t text_length = 0;
  std::string file_name = "nuvra-drive-write.txt";
  std::string content_type = "text/plain; charset=utf-8";
  std::string data;
};

// Checks name, type and payload without making a request. Base64 data wins over text when both are
// usable, and a blank dataBase64 falls through to the text. The content type keeps its text
// default for base64 data too, unless the input names one.
Result<FeishuUploadPlan> parse_feishu_upload_input(const bj::value& input) {
  FeishuUploadPlan plan;
  if (const bj::value* name = first_present(input, {"fileName", "file_name", "name"});
      name && name->is_string() && !is_blank(name->as_string())) {
    plan.file_name = std::string(trim(name->as_string()));
  }
  std::size_t i = 0;
  // Rejects path separators and control characters, since the name is written into the header
  // lines of the multipart body, where a line break would end the header. It works on code points
  // because 0x80 to 0x9F also occur inside normal letters: "À" is the bytes C3 80, which a test
  // byte by byte would refuse.
  while (i < plan.file_name.size()) {
    const char32_t c = next_utf8_scalar(plan.file_name, i);
    if (c == '/' || c == '\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return fail("Feishu drive file name contains unsupported characters.");
    }
  }
  if (plan.file_name == "." || plan.file_name == "..") {
    return fail("Feishu drive file name contains unsupported characters.");
  }
  // An input that is not an object passes the name check on the default name, so it is turned away
  // here with the message about a missing payload.
  if (!input.is_object()) {
    return fail("drive.file.write requires text, markdown, content or dataBase64.");
  }
  if (const bj::value* type =
          first_present(input, {"mimeType", "mime_type", "contentType", "content_type"});
      type && type->is_string() && !is_blank(type->as_string())) {
    plan.content_type = std::string(trim(type->as_string()));
  }
  const bj::value* encoded = first_present(input, {"dataBase64", "data_base64"});
  const bj::value* text = first_present(input, {"text", "markdown", "content"});
  if (encoded && encoded->is_string() && !is_blank(encoded->as_string())) {
    auto decoded = base64_decode(trim(encoded->as_string()));
    if (!decoded) return fail("drive.file.write dataBase64 无法解码: {}", decoded.error().text());
    plan.data = std::move(*decoded);
  } else if (text && text->is_string() && !is_blank(text->as_string())) {
    // Text is trimmed before upload, so outer blank lines are not kept; base64 data is stored as
    // decoded. text_length counts characters, so "é" adds 1 to it but 2 to the size in bytes.
    plan.data = std::string(trim(text->as_string()));
    plan.from_text = true;
    plan.text_length = char_count(plan.data);
  } else {
    return fail("drive.file.write requires text, markdown, content or dataBase64.");
  }
  // Catches base64 that decodes to no bytes; text was already known not to be blank.
  if (plan.data.empty()) return fail("drive.file.write payload is empty.");
  // Measured after decoding, so the limit applies to the file itself and not to its base64 form,
  // which is about a third longer.
  if (plan.data.size() > kUploadLimit) {
    return fail("drive.file.write payload is too large: {} bytes > {} bytes.", plan.data.size(),
                kUploadLimit);
  }
  return plan;
}

// "type/subtype" of token characters, parameters after ";" left as written.
bool is_media_type(std::string_view type) {
  // For "text/plain; charset=utf-8" this leaves "text/plain". Without a ';' the whole string is
  // taken.
  std::string_view essence = trim(type.substr(0, type.find(';')));
  const auto slash = essence.find('/');
  // Both sides of the slash must be present: "text", "/plain" and "text/" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == essence.size()) return false;
  for (char c : essence) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  // The slash is among the characters allowed above, so "a/b/c" is only caught here. The second
  // test covers the parameters as well, because the value is written into a header line of the
  // multipart body; a quoted parameter such as charset="utf-8" is therefore refused.
  return essence.find('/', slash + 1) == std::string_view::npos &&
         type.find_first_of("\r\n\"") == std::string_view::npos;
}

// A bare double quote would end the quoted filename early, so a"b.txt is written as a%22b.txt.
// Only the file part's header uses this form; the file_name field carries the name unchanged.
std::string quoted_part_value(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '"' ? std::string("%22") : std::string(1, c);
  return out;
}

// Builds the multipart body by hand and sends it in one POST. Parent folder, plan and content type
// are each checked before that request, so a refusal up to then uploads nothing.
ExecutorOutcome feishu_drive_write(const ConnectionActionEnv& env,
                                   const records::ResolvedConnectionRoute& route,
                                   const bj::value& input) {
  namespace http = utils::http_client;
  if (auto checked = check_resource(route, kDriveWrite); !checked) {
    return plain_failure(checked.error().text());
  }
  auto parent =
      resolve_feishu_granted_token(route.resource->source_ref, input,
                                   {"folderToken", "folder_token", "parentFolderToken",
                                    "parent_folder_token", "parentRef", "parent_ref", "token"},
                                   kDriveParentTexts);
  if (!parent) return plain_failure(parent.error().text());
  auto plan = parse_feishu_upload_input(input);
  if (!plan) return plain_failure(plan.error().text());
  auto session = open_session(env, route, false);
  if (!session) return plain_failure(session.error().text());
  if (!is_media_type(plan->content_type)) {
    return plain_failure(
        fmt::format("Feishu drive upload content type 无效: {}", plan->content_type));
  }
  // The boundary must not occur inside the payload. Deriving it from a hash of the payload and
  // parent makes a match practically impossible, and the same input gives the same boundary. It is
  // 38 characters long: the 6 of the prefix and 32 hex digits.
  const std::string boundary = "nuvra-" + sha256_hex_of_bytes(plan->data + *parent).substr(0, 32);
  std::string body;
  // Writes one plain form field. The empty line separates headers from value, and the closing line
  // break puts the next boundary on a line of its own.
  const auto field = [&](std::string_view name, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"\r\n\r\n" + std::string(value) + "\r\n";
  };
  field("file_name", plan->file_name);
  field("parent_type", "explorer");
  field("parent_node", *parent);
  // Has to equal the number of bytes in the file part below, so it is taken from the decoded data
  // and not from the text length.
  field("size", std::to_string(plan->data.size()));
  // The file comes last, and its closing boundary carries the extra "--" that ends the whole body.
  // Without it the receiver cannot tell that the form is complete.
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
          quoted_part_value(plan->file_name) + "\"\r\nContent-Type: " + plan->content_type +
          "\r\n\r\n" + plan->data + "\r\n--" + boundary + "--\r\n";
  const std::string url = session->base_url + "/open-apis/drive/v1/medias/upload_all";
  http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  request.headers = {{"Authorization", "Bearer " + session->credential.token},
                     {"Content-Type", "multipart/form-data; boundary=" + boundary}};
  request.body = std::move(body);
  http::HttpReply reply = http::fetch(request);
  // Status 0 with a failure means that no HTTP answer arrived. A failure with a status set goes on
  // to the next step, which reports it as a response that could not be read.
  if (reply.failure && reply.status == 0) {
    return plain_failure(
        fmt::format("请求 Feishu drive upload 失败: {}", http_error_reason_text(*reply.failure)));
  }
  auto parsed = reply.failure ? Result<bj::value>(fail(http_error_reason_text(*reply.failure)))
                              : json::parse(utf8_lossy(reply.body));
  // Tested ahead of the status, so an error page that is not JSON is reported as a parsing
  // failure, while a JSON answer with a bad status is reported by that status.
  if (!parsed) {
    return plain_failure(
        fmt::format("解析 Feishu drive upload 响应失败: {}", parsed.error().text()));
  }
  if (reply.status < 200 || reply.status > 299) {
    return plain_failure(
        fmt::format("Feishu drive upload HTTP 失败: {}", oauth::http_status_text(reply.status)));
  }
  // Reached only with a 2xx status, where Feishu can still report an error through a non-zero
  // code. The text falls back from msg to message and then to a fixed phrase, so the code is
  // reported even without one.
  if (const bj::value* code = value_at_pointer(*parsed, "/code");
      code && (code->is_int64() || code->is_uint64()) && code->to_number<std::int64_t>() != 0) {
    return plain_failure(fmt::format(
        "Feishu API {} 返回错误 {}: {}", url, code->to_number<std::int64_t>(),
        string_member(*parsed, "msg")
            .value_or(string_member(*parsed, "message").value_or("unknown Feishu error"))));
  }
  // As with the send, an accepted upload without a recognisable token is still completed, under
  // the token "unknown".
  std::string file_token =
      json_first_string_of_keys(
          *parsed, {"/data/file_token", "/data/fileToken", "/file_token", "/fileToken"})
          .value_or("unknown");
  // Size and hash describe the bytes uploaded, so a caller can compare them with its own copy.
  // textLength is null for base64 input, where a character count would mean nothing.
  bj::object output{
      {"fileToken", std::move(file_token)},
      {"parentToken", *parent},
      {"fileName", plan->file_name},
      {"mimeType", plan->content_type},
      {"sizeBytes", plan->data.size()},
      {"sha256", sha256_hex_of_bytes(plan->data)},
      {"textLength", plan->from_text ? bj::value(plan->text_length) : bj::value(nullptr)}};
  add_output_frame(output, kDriveWrite, *session);
  return completed_result(route, "Feishu drive.file.write completed.", std::move(output),
                          feishu_detail(kDriveWrite, *session, route));
}

}  // namespace

// Picks the handler by connector and capability id; a pair not listed ends in the refusal at the
// bottom. The ids repeat those of the FeishuAction constants, so a new action needs its constant,
// its handler and a branch here. Each handler checks the resource grant itself, so no such check
// is made at this level.
ExecutorOutcome execute_feishu_action(const ConnectionActionEnv& env,
                                      const ExecuteConnectionCapabilityInput&,
                                      const records::ResolvedConnectionRoute& route,
                                      const bj::value& input_json) {
  if (route.connector_id == "feishu") {
    if (route.capability_id == "message.send") return feishu_send(env, route, input_json);
    if (route.capability_id == "document.read") return feishu_doc_read(env, route, input_json);
    if (route.capability_id == "document.write") return feishu_doc_write(env, route, input_json);
    if (route.capability_id == "drive.file.read") return feishu_drive_read(env, route, input_json);
    if (route.capability_id == "drive.file.write")
      return feishu_drive_write(env, route, input_json);
  }
  return plain_failure(
      fmt::format("Feishu adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
}

}  // namespace nuvra::domain::connectors::service::branches
