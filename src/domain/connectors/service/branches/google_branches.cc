// The Google Workspace actions: Docs read and append, Drive file read, Sheets read and write,
// Calendar listing and event creation, all inside one frame of checks.
#include <boost/json.hpp>

#include "domain/connectors/service/branches/branch_support.h"
#include "domain/connectors/service/branches/branches.h"
#include "domain/connectors/service/branches/google_support.h"
#include "utils/hash.h"
#include "utils/json_helpers.h"
#include "utils/text.h"
#include "utils/time.h"

namespace nuvra::domain::connectors::service::branches {

namespace bj = boost::json;

namespace {

// Shifts only the bytes a to z, so the locale plays no part and the bytes of non-ASCII UTF-8 text
// pass unchanged. The Sheets actions use it to take options in either case: "rows" becomes "ROWS"
// before it is compared or sent.
std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Groups the actions that share accepted resource kinds, a transport name and a way of finding the
// target id. The seven actions fall into these four families.
enum class Family { kDocs, kDrive, kSheets, kCalendar };

// One row of the action table. The string views own nothing, so a row must be filled from storage
// that outlives it, as the literals of kActions do.
struct GoogleAction {
  std::string_view id;
  Family family;
  // Returned when the route carries no resource at all.
  std::string_view missing_resource;
  // Returned later than the other texts: the resource passed its kind and readiness checks, but no
  // target id could be drawn from it or from the input.
  std::string_view missing_id;
  // A format string with one placeholder, filled with the resource id. It goes through
  // fmt::runtime, so the compiler does not check it against its arguments: a second placeholder
  // would only fail when the refusal is formatted.
  std::string_view kind_text;
  // Formatted like kind_text. It answers two cases alike: a status other than "configured", and an
  // action id not listed among the resource's capabilities.
  std::string_view readiness_text;
  // Picks the sentence access_token gives when there is no token: true names Google Workspace,
  // false names Google Drive. It is set by action, not by family, since document.read has false
  // and document.write true.
  bool workspace_token_text;
};

// The ids are compared exactly with the route's capability id and also appear in the result
// message and detail. A new row needs its own line in the dispatch at the end of
// execute_google_action, because an id that no comparison there matches falls through to
// calendar_create.
constexpr GoogleAction kActions[] = {
    {"document.read", Family::kDocs, "document.read 需要明确的 Google Docs resource",
     "document.read 需要明确的 Google document id",
     "Google document.read 需要 google.document resource: {}",
     "Google document resource 不支持 document.read: {}", false},
    {"document.write", Family::kDocs, "document.write 需要明确的 Google Docs resource",
     "document.write 需要明确的 Google document id",
     "Google document.write 需要 google.document resource: {}",
     "Google document resource 不支持 document.write: {}", true},
    {"drive.file.read", Family::kDrive, "drive.file.read 需要明确的 Google Drive file resource",
     "drive.file.read 需要明确的 Google Drive file id",
     "Google drive.file.read 需要 drive.file/google.document resource: {}",
     "Google drive resource 不支持 drive.file.read: {}", false},
    {"table.read", Family::kSheets, "table.read 需要明确的 Google Sheets resource",
     "table.read 需要明确的 Google spreadsheet id",
     "Google table.read 需要 google.spreadsheet resource: {}",
     "Google spreadsheet resource 不支持 table.read: {}", false},
    {"table.write", Family::kSheets, "table.write 需要明确的 Google Sheets resource",
     "table.write 需要明确的 Google spreadsheet id",
     "Google table.write 需要 google.spreadsheet resource: {}",
     "Google spreadsheet resource 不支持 table.write: {}", false},
    {"calendar.event.read", Family::kCalendar,
     "calendar.event.read 需要明确的 Google Calendar resource",
     "calendar.event.read 需要明确的 Google calendar id",
     "Google calendar.event.read 需要 google.calendar resource: {}",
     "Google calendar resource 不支持 calendar.event.read: {}", true},
    {"calendar.event.create", Family::kCalendar,
     "calendar.event.create 需要明确的 Google Calendar resource",
     "calendar.event.create 需要明确的 Google calendar id",
     "Google calendar.event.create 需要 google.calendar resource: {}",
     "Google calendar resource 不支持 calendar.event.create: {}", true},
};

// Compares case-sensitively, so "Document" is refused where "document" passes. Drive also takes
// the two document kinds, which lets drive.file.read work on a Docs resource, while a plain "file"
// is not accepted for document.read.
bool kind_accepted(Family family, std::string_view kind) {
  switch (family) {
    case Family::kDocs:
      return kind == "document" || kind == "google.document";
    case Family::kDrive:
      return kind == "file" || kind == "document" || kind == "drive.file" ||
             kind == "google.document";
    case Family::kSheets:
      return kind == "sheet" || kind == "spreadsheet" || kind == "google.spreadsheet";
    case Family::kCalendar:
      return kind == "calendar" || kind == "google.calendar";
  }
  // Reached only by a value outside the enumerators, which is then refused.
  return false;
}

// Gives the label reported as "transport" in the detail. It selects no endpoint: each action
// builds its URL from a base URL function of its own. The views point at literals and so stay
// valid.
std::string_view transport_of(Family family) {
  switch (family) {
    case Family::kDocs:
      return "google-docs-api";
    case Family::kDrive:
      return "google-drive-api";
    case Family::kSheets:
      return "google-sheets-api";
    case Family::kCalendar:
      return "google-calendar-api";
  }
  return "";
}

// What the frame hands an action once its checks passed.
struct Frame {
  // The four references borrow from the static table and from the arguments of
  // execute_google_action. A Frame is therefore good only during that call and must not be kept or
  // handed to work that outlives it.
  const GoogleAction& action;
  const ConnectionActionEnv& env;
  const records::ResolvedConnectionRoute& route;
  // Refers to the value inside the route's optional resource, so a Frame may be built only after
  // that optional was found to be filled.
  const records::ResourceHandle& resource;
  // Held by value because it is worked out per call. It is the plain id: actions encode it with
  // google_form_encode before putting it in a URL, and return it unencoded in their output.
  std::string target_id;
};

// Two failures leave here. An error from ensure_google_access_token, such as a refused refresh, is
// passed on with its own text, while an empty optional is turned into the fixed advice to connect
// or refresh. Actions that check their input call this afterwards, so a malformed request is
// reported without touching the token.
Result<std::string> access_token(const Frame& f) {
  NUVRA_TRY_LET(std::optional<std::string> token,
                ensure_google_access_token(f.env, f.route.instance.id));
  if (!token) {
    return fail(f.action.workspace_token_text
                    ? "Google OAuth 未连接或 access token 已过期，请先连接或刷新 Google Workspace。"
                    : "Google OAuth 未连接或 access token 已过期，请先连接或刷新 Google Drive。");
  }
  return *token;
}

// Builds the part of the detail that the actions have in common; each adds its own keys to the
// returned object before calling finish. The signal is taken by value and moved in, so a caller
// can pass a fresh one without a copy.
bj::object frame_detail(const Frame& f, bj::value signal) {
  // The source reference is optional. Without one the key is still written, with null as its
  // value.
  const auto& ref = f.resource.source_ref;
  return bj::object{{"adapterId", "google"},
                    {"action", f.action.id},
                    {"transport", transport_of(f.action.family)},
                    {"resourceRef", ref ? bj::value(*ref) : bj::value(nullptr)},
                    {"nuvraCompletionSignal", std::move(signal)},
                    {"provenance", route_provenance(f.route, true)}};
}

// The message comes from the action id, for example "Google table.read completed." Output and
// detail are moved, so a caller must take any count it needs before handing them over.
ExecutorOutcome finish(const Frame& f, bj::value output, bj::object detail) {
  return completed_result(f.route, fmt::format("Google {} completed.", f.action.id),
                          std::move(output), std::move(detail));
}

// Copies rather than points, because the answers it reads are locals of the actions. A missing
// path and a stored null both give null, so the output key is present either way.
bj::value copy_at(const bj::value& value, std::string_view pointer) {
  const bj::value* v = value_at_pointer(value, pointer);
  return v != nullptr ? *v : bj::value(nullptr);
}

// Like copy_at but for text only: a value of another type is dropped to null. A tableRange that
// arrives as an object, for instance, is reported as null.
bj::value string_or_null(const bj::value& value, std::string_view key) {
  auto s = string_member(value, key);
  return s ? bj::value(*s) : bj::value(nullptr);
}

// A title that is blank after trimming counts as missing, so "  " gives the display name of the
// resource.
std::string title_or_display(const bj::value& response, const records::ResourceHandle& r) {
  auto title = json_object_trimmed_string(response, "title");
  return title ? *title : r.display_name;
}

// Docs.

ExecutorOutcome docs_read(const Frame& f, const bj::value&) {
  // There is no input to check here, so the token is the first thing that can fail. Each failing
  // step returns its own text at once and later steps are not tried.
  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  auto doc = google_get_json(
      google_docs_base_url() + "/v1/documents/" + google_form_encode(f.target_id), *token);
  if (!doc) return plain_failure(doc.error().text());
  std::string content = docs_plain_text(*doc);
  // A body that is missing or not an array counts as zero elements. That is no reason to fail,
  // since the number only goes into the detail.
  const bj::value* body = value_at_pointer(*doc, "/body/content");
  const std::size_t elements = body && body->is_array() ? body->as_array().size() : 0;
  // Must be taken before content is moved into the output below; afterwards the string no longer
  // holds the text.
  const std::size_t chars = char_count(content);
  bj::object output{{"documentId", f.target_id},
                    {"title", title_or_display(*doc, f.resource)},
                    {"content", std::move(content)},
                    {"charCount", chars},
                    {"revisionId", string_or_null(*doc, "revisionId")}};
  bj::object detail = frame_detail(f, google_read_completion_signal(f.action.id, f.resource.id));
  detail["bodyElementCount"] = elements;
  return finish(f, std::move(output), std::move(detail));
}

// Appends in two requests: the first reads where the document ends, the second inserts at that
// place. Mode and text are checked before the token is fetched, so a refused request sends
// neither.
ExecutorOutcome docs_write(const Frame& f, const bj::value& input) {
  // A missing mode means append. A given one is lowercased first, so "APPEND" passes, while
  // "replace" is refused.
  std::string mode = "append";
  if (auto m = json_object_first_string_of_keys(input, {"mode", "operation"})) {
    mode = ascii_lowercase(*m);
  }
  if (mode != "append") return plain_failure("document.write S1 只支持 mode=append。");
  auto text = google_docs_append_paragraphs(input);
  if (!text) return plain_failure(text.error().text());
  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  const std::string id = google_form_encode(f.target_id);
  // The field mask keeps the body text out of the reply. It names just what is read below: the
  // title and revision for the output, and the end indexes for the insert position. Using another
  // field of the document here means adding it to the mask, or it will be absent.
  auto doc = google_get_json(google_docs_base_url() + "/v1/documents/" + id + "?fields=" +
                                 google_form_encode("title,revisionId,body(content(endIndex))"),
                             *token);
  if (!doc) return plain_failure(doc.error().text());
  // One less than the largest end index, which keeps the insert in front of the document's final
  // newline. Elements ending at 1 and 12 give 11.
  auto index = google_docs_append_index(*doc);
  if (!index) return plain_failure(index.error().text());
  const bj::value body = bj::object{
      {"requests",
       bj::array{bj::object{{"insertText", bj::object{{"location", bj::object{{"index", *index}}},
                                                      {"text", text->text}}}}}}};
  auto answer = google_send_json(
      "POST", google_docs_base_url() + "/v1/documents/" + id + ":batchUpdate", *token, body);
  if (!answer) return plain_failure(answer.error().text());
  // Stays empty when the answer names no revision or a blank one. The action still completes then,
  // but the completion signal is built without a reference to the write. "Rev 9" becomes
  // "google_document_revision:rev-9".
  std::optional<std::string> receipt;
  if (const bj::value* rev = value_at_pointer(*answer, "/writeControl/requiredRevisionId");
      rev && rev->is_string() && !is_blank(rev->as_string())) {
    receipt = "google_document_revision:" + slugify_identifier(trim(rev->as_string()));
  }
  const bj::value* replies = value_at_pointer(*answer, "/replies");
  // Title and revisionId come from the read made before the insert, because the batchUpdate answer
  // is not read for them. What Google reports after the write is under writeControl.
  bj::object output{
      {"documentId", f.target_id},
      {"title", title_or_display(*doc, f.resource)},
      {"mode", "append"},
      {"operation", "append_text"},
      {"insertIndex", *index},
      {"textLength", char_count(text->text)},
      {"paragraphCount", text->paragraph_count},
      {"revisionId", string_or_null(*doc, "revisionId")},
      {"writeControl", copy_at(*answer, "/writeControl")},
      {"replyCount", replies && replies->is_array() ? replies->as_array().size() : 0}};
  bj::object detail =
      frame_detail(f, google_write_completion_signal(f.action.id, f.resource.id, receipt));
  detail["operation"] = "append_text";
  detail["requestKind"] = "fixed-insertText-at-end";
  return finish(f, std::move(output), std::move(detail));
}

// Drive.

ExecutorOutcome drive_read(const Frame& f, const bj::value& input) {
  // Passed on to the download, which refuses a larger file instead of cutting it: 11 bytes against
  // a limit of 10 is an error.
  const std::size_t max_bytes = google_drive_max_bytes(input);
  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  const std::string files = google_apis_base_url() + "/drive/v3/files/";
  const std::string id = google_form_encode(f.target_id);
  // The metadata must come first, since the MIME type decides between the two download URLs below.
  auto meta = google_get_json(
      files + id +
          "?fields=" + google_form_encode("id,name,mimeType,size,modifiedTime,webViewLink"),
      *token);
  if (!meta) return plain_failure(meta.error().text());
  std::string file_name = string_member(*meta, "name").value_or(f.resource.display_name);
  // Three sources in order: the type Google reports, the one stored with the resource, and the
  // generic binary type. With the last of these the file is fetched as stored bytes, and only its
  // content can still make it count as text.
  std::string mime = string_member(*meta, "mimeType")
                         .value_or(string_member(f.resource.metadata_json, "mimeType")
                                       .value_or("application/octet-stream"));
  std::string url;
  // Google's own formats have no stored bytes to download and must be exported. The prefix is 28
  // characters long. A spreadsheet is exported as CSV, other native types as plain text.
  if (mime.size() >= 28 && mime.starts_with("application/vnd.google-apps.")) {
    const char* export_type =
        mime == "application/vnd.google-apps.spreadsheet" ? "text/csv" : "text/plain";
    url = files + id + "/export?mimeType=" + google_form_encode(export_type);
  } else {
    url = files + id + "?alt=media";
  }
  auto bytes = google_download_bytes(url, *token, max_bytes);
  if (!bytes) return plain_failure(bytes.error().text());
  // Either test is enough. A file with a binary or unknown type still gets a preview when its
  // bytes are valid UTF-8, and a file with a text type gets one even when some bytes are not,
  // since utf8_lossy replaces those.
  const bool textual = is_textual_mime_type(mime) || is_valid_utf8(*bytes);
  // Cut at 16000 characters, while dataBase64 below carries the whole download. The string is
  // built in the same expression as the utf8_lossy result, so nothing refers to that temporary
  // afterwards.
  std::string preview = textual ? std::string(truncate_chars(utf8_lossy(*bytes), 16000)) : "";
  // mimeType is the type of the file, not of the bytes returned: a spreadsheet exported as CSV
  // still reports the spreadsheet type. sizeBytes counts what was downloaded, which for an export
  // is the size of the exported text.
  bj::object output{{"fileId", f.target_id},
                    {"fileName", std::move(file_name)},
                    {"mimeType", mime},
                    {"sizeBytes", bytes->size()},
                    {"previewText", std::move(preview)},
                    {"dataBase64", base64_encode(*bytes)},
                    {"webViewLink", string_or_null(*meta, "webViewLink")},
                    {"modifiedTime", string_or_null(*meta, "modifiedTime")}};
  bj::object detail = frame_detail(f, google_read_completion_signal(f.action.id, f.resource.id));
  detail["maxBytes"] = max_bytes;
  detail["metadata"] = *meta;
  return finish(f, std::move(output), std::move(detail));
}

// Sheets.

Result<std::string> sheet_range_from_config(const records::ResourceHandle& resource,
                                            const bj::value& input, std::string_view action) {
  // The range of the call wins over the default stored with the resource. Reads and writes share
  // this, so a table.write without a range goes to defaultRange. With neither, the action fails
  // and names itself in the text.
  if (auto r = json_object_first_string_of_keys(input, {"range", "a1Range", "a1_range"})) return *r;
  if (auto r = json_object_trimmed_string(resource.metadata_json, "defaultRange")) return *r;
  return fail("{} 需要 inputJson.range 或 Google spreadsheet resource defaultRange", action);
}

// Tries the call, then the resource, then the range itself, and ends in null. The range "'Q1
// ''24'!A1:C3" gives the title "Q1 '24", with the outer quotes removed and the doubled one made
// single.
bj::value sheet_title(const bj::value& input, const records::ResourceHandle& resource,
                      std::string_view range) {
  if (auto t = json_object_trimmed_string(input, "sheetTitle")) return bj::value(*t);
  if (auto t = json_object_trimmed_string(resource.metadata_json, "sheetTitle")) {
    return bj::value(*t);
  }
  auto t = sheet_title_from_range(range);
  return t ? bj::value(*t) : bj::value(nullptr);
}

// Turns Google's grid of cells into records keyed by column name, and returns the grid beside
// them. Unlike table.write, the options are not compared with a list of allowed values:
// majorDimension is uppercased, the two render options go out as given, and Google judges them.
ExecutorOutcome sheets_read(const Frame& f, const bj::value& input) {
  auto range = sheet_range_from_config(f.resource, input, "table.read");
  if (!range) return plain_failure(range.error().text());
  const std::string major =
      ascii_uppercase(json_object_trimmed_string(input, "majorDimension").value_or("ROWS"));
  const std::string render =
      json_object_trimmed_string(input, "valueRenderOption").value_or("FORMATTED_VALUE");
  const std::string dates =
      json_object_trimmed_string(input, "dateTimeRenderOption").value_or("SERIAL_NUMBER");
  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  auto answer = google_get_json(
      google_sheets_base_url() + "/v4/spreadsheets/" + google_form_encode(f.target_id) +
          "/values/" + google_form_encode(*range) + "?majorDimension=" + google_form_encode(major) +
          "&valueRenderOption=" + google_form_encode(render) +
          "&dateTimeRenderOption=" + google_form_encode(dates),
      *token);
  if (!answer) return plain_failure(answer.error().text());
  // Keeps only the elements that are arrays. The as_array call in the record loop relies on this,
  // as it throws on any other type.
  bj::array raw;
  if (const bj::value* values = value_at_pointer(*answer, "/values");
      values && values->is_array()) {
    for (const bj::value& row : values->as_array()) {
      if (row.is_array()) raw.push_back(row);
    }
  }
  // The camelCase key wins when both spellings are present. Only a real boolean false turns the
  // header off; a missing flag, the string "false" or the number 0 leaves it on.
  const bj::value* header_flag = value_at_pointer(input, "/headerRow");
  if (header_flag == nullptr) header_flag = value_at_pointer(input, "/header_row");
  const bool header = !(header_flag && header_flag->is_bool() && !header_flag->as_bool());
  // With a header, the row ["Name","Name",""] gives "Name", "Name 2" and "Column 3". Names have to
  // differ, because a repeated one would overwrite the earlier cell in each record.
  const std::vector<std::string> columns = table_columns_from_rows(raw, header);
  bj::array records;
  // Skips the first row only when it served as the header. An empty grid starts at 0 and yields no
  // records.
  for (std::size_t i = header && !raw.empty() ? 1 : 0; i < raw.size(); ++i) {
    bj::object record;
    const bj::array& row = raw[i].as_array();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Google leaves out trailing empty cells, so rows differ in length. A row ["a",1] under
      // three columns gets null for the third, and each record has the same keys.
      record[columns[c]] = c < row.size() ? row[c] : bj::value(nullptr);
    }
    records.emplace_back(std::move(record));
  }
  // Google's answer may name a smaller range than was asked for, such as A1:C3 for A1:C9. The
  // reported range and a sheet title drawn from it follow the answer, with the request as
  // fallback.
  const std::string out_range = json_object_trimmed_string(*answer, "range").value_or(*range);
  bj::array column_values;
  for (const std::string& c : columns) column_values.emplace_back(c);
  // Counted here because records is moved into the output, and its size would be lost by the time
  // rowCount is written.
  const std::size_t record_count = records.size();
  bj::object output{{"columns", std::move(column_values)},
                    {"rows", std::move(records)},
                    {"values", std::move(raw)},
                    {"range", out_range},
                    {"spreadsheetId", f.target_id},
                    {"sheetTitle", sheet_title(input, f.resource, out_range)},
                    {"rowCount", record_count},
                    {"columnCount", columns.size()}};
  bj::object detail = frame_detail(f, google_read_completion_signal(f.action.id, f.resource.id));
  detail["majorDimension"] = major;
  detail["valueRenderOption"] = render;
  detail["dateTimeRenderOption"] = dates;
  detail["headerRow"] = header;
  return finish(f, std::move(output), std::move(detail));
}

// Looks under the camelCase key, then the snake_case one, then takes the fallback. The value is
// uppercased before the comparison, so "raw" passes as "RAW" and the entries of allowed must be
// uppercase themselves. The error lists the allowed values and names the camelCase key whichever
// spelling was used.
Result<std::string> sheet_option(const bj::value& input, std::string_view camel,
                                 std::string_view snake, std::string_view fallback,
                                 std::initializer_list<std::string_view> allowed) {
  std::optional<std::string> value = json_object_trimmed_string(input, camel);
  if (!value) value = json_object_trimmed_string(input, snake);
  const std::string chosen = ascii_uppercase(value.value_or(std::string(fallback)));
  for (std::string_view a : allowed) {
    if (chosen == a) return chosen;
  }
  std::string list;
  for (std::string_view a : allowed) {
    if (!list.empty()) list += ", ";
    list += a;
  }
  return fail("table.write {} 只支持: {}", camel, list);
}

// Checks the range, the mode, the whole grid and the options before asking for a token. The rows
// then go out in one request, so a bad cell in the last row stops the write before anything is
// sent.
ExecutorOutcome sheets_write(const Frame& f, const bj::value& input) {
  auto range = sheet_range_from_config(f.resource, input, "table.write");
  if (!range) return plain_failure(range.error().text());
  std::string mode = ascii_lowercase(
      json_object_first_string_of_keys(input, {"mode", "operation"}).value_or("append"));
  if (mode != "append" && mode != "update") {
    return plain_failure("table.write 只支持 mode=append 或 mode=update。");
  }
  // Falls back to rows only when values is absent. A values entry of the wrong type is refused
  // even if a good rows array stands beside it.
  const bj::value* values = value_at_pointer(input, "/values");
  if (values == nullptr) values = value_at_pointer(input, "/rows");
  if (values == nullptr || !values->is_array()) {
    return plain_failure("table.write 需要 inputJson.values 二维数组。");
  }
  const bj::array& rows = values->as_array();
  if (rows.empty()) return plain_failure("table.write values 至少需要一行。");
  // Exactly 200 rows still pass; 201 are refused.
  if (rows.size() > 200) return plain_failure(fmt::format("table.write 单次最多写入 {} 行。", 200));
  // This first pass only checks that each row is an array and adds up the cells. The second pass
  // can then call as_array without a throw, and the total is limited before single cells are
  // examined.
  std::size_t cells = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].is_array()) {
      return plain_failure(fmt::format("table.write values 第 {} 行必须是数组。", r + 1));
    }
    cells += rows[r].as_array().size();
  }
  // The limit covers the whole grid: 200 rows of 10 cells make 2000 and pass, 200 rows of 11 make
  // 2200 and do not.
  if (cells > 2000)
    return plain_failure(fmt::format("table.write 单次最多写入 {} 个单元格。", 2000));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bj::array& row = rows[r].as_array();
    for (std::size_t c = 0; c < row.size(); ++c) {
      const bj::value& cell = row[c];
      // Only scalars and null are let through. Positions in the text count from 1, so an object in
      // the very first cell is reported as row 1, column 1.
      if (!(cell.is_null() || cell.is_bool() || cell.is_number() || cell.is_string())) {
        return plain_failure(fmt::format("table.write values 第 {} 行第 {} 列无效: {}", r + 1,
                                         c + 1, "仅支持 null、boolean、number、string 单元格。"));
      }
      // Measured in characters, not bytes, so text outside ASCII gets the same room as ASCII text.
      if (cell.is_string() && char_count(cell.as_string()) > 10000) {
        return plain_failure(fmt::format("table.write values 第 {} 行第 {} 列无效: {}", r + 1,
                                         c + 1, fmt::format("字符串超过 {} 个字符。", 10000)));
      }
    }
  }
  // Catches a grid such as [[],[]], which has rows but nothing in them.
  if (cells == 0) return plain_failure("table.write values 至少需要一个单元格。");
  auto input_option = sheet_option(input, "valueInputOption", "value_input_option", "USER_ENTERED",
                                   {"RAW", "USER_ENTERED"});
  if (!input_option) return plain_failure(input_option.error().text());
  auto major =
      sheet_option(input, "majorDimension", "major_dimension", "ROWS", {"ROWS", "COLUMNS"});
  if (!major) return plain_failure(major.error().text());
  // Checked in both modes, although only an append sends it. An update with an unknown
  // insertDataOption is therefore refused too.
  auto insert = sheet_option(input, "insertDataOption", "insert_data_option", "INSERT_ROWS",
                             {"INSERT_ROWS", "OVERWRITE"});
  if (!insert) return plain_failure(insert.error().text());
  // On unless the flag is a real boolean false, under either spelling. The values Google returns
  // because of it become updatedValues in the output.
  const bj::value* include_flag = value_at_pointer(input, "/includeValuesInResponse");
  if (include_flag == nullptr)
    include_flag = value_at_pointer(input, "/include_values_in_response");
  const bool include = !(include_flag && include_flag->is_bool() && !include_flag->as_bool());

  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  std::string query = "valueInputOption=" + google_form_encode(*input_option) +
                      "&includeValuesInResponse=" + (include ? "true" : "false") +
                      "&responseValueRenderOption=FORMATTED_VALUE"
                      "&responseDateTimeRenderOption=SERIAL_NUMBER";
  // The parameter belongs to the append call alone; an update writes over the cells of the range
  // and has no rows to insert.
  if (mode == "append") query += "&insertDataOption=" + google_form_encode(*insert);
  const std::string base = google_sheets_base_url() + "/v4/spreadsheets/" +
                           google_form_encode(f.target_id) + "/values/" +
                           google_form_encode(*range);
  const bj::value body =
      bj::object{{"range", *range}, {"majorDimension", *major}, {"values", rows}};
  // Append posts to the ":append" form of the range and lets Google find the end of the table
  // there. Update puts to the range itself and replaces its cells in place.
  auto answer = mode == "append" ? google_send_json("POST", base + ":append?" + query, *token, body)
                                 : google_send_json("PUT", base + "?" + query, *token, body);
  if (!answer) return plain_failure(answer.error().text());
  // An append answer nests its counts under "updates", while an update answer has them at the top.
  // Both are read through one reference from here on. It points into answer, which must stay alive
  // until the output is built.
  const bj::value* updates_ptr = mode == "append" ? value_at_pointer(*answer, "/updates") : nullptr;
  const bj::value& updates = updates_ptr && updates_ptr->is_object() ? *updates_ptr : *answer;
  // Accepts only non-negative integers. A string "1", a negative number or a missing key becomes 0
  // and does not fail a write that Google already accepted.
  const auto count = [&](std::string_view key) -> std::int64_t {
    const bj::value* v = value_at_pointer(updates, std::string("/") + std::string(key));
    if (v && v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    if (v && v->is_int64() && v->as_int64() >= 0) return v->as_int64();
    return 0;
  };
  const std::optional<std::string> returned_range =
      json_object_trimmed_string(updates, "updatedRange");
  const std::string updated_range = returned_range.value_or(*range);
  // Built only from the range Google returned, never from the requested one, which would vouch for
  // a write the answer did not confirm. Spreadsheet S1 with "Sheet1!A5:B5" gives
  // "google_sheet_range:s1:sheet1-a5-b5".
  std::optional<std::string> receipt;
  if (returned_range) {
    receipt = "google_sheet_range:" + slugify_identifier(f.target_id) + ":" +
              slugify_identifier(*returned_range);
  }
  // Here range is what was asked for and updatedRange is where the cells went; for an append they
  // usually differ. tableRange is read from the answer itself, as it stands beside "updates" and
  // not inside it.
  bj::object output{{"mode", mode},
                    {"range", *range},
                    {"updatedRange", updated_range},
                    {"spreadsheetId", f.target_id},
                    {"sheetTitle", sheet_title(input, f.resource, updated_range)},
                    {"updatedRows", count("updatedRows")},
                    {"updatedColumns", count("updatedColumns")},
                    {"updatedCells", count("updatedCells")},
                    {"values", rows},
                    {"updatedValues", copy_at(updates, "/updatedData/values")},
                    {"tableRange", string_or_null(*answer, "tableRange")}};
  bj::object detail =
      frame_detail(f, google_write_completion_signal(f.action.id, f.resource.id, receipt));
  detail["operation"] = mode;
  detail["majorDimension"] = *major;
  detail["valueInputOption"] = *input_option;
  detail["insertDataOption"] = mode == "append" ? bj::value(*insert) : bj::value(nullptr);
  detail["includeValuesInResponse"] = include;
  return finish(f, std::move(output), std::move(detail));
}

// Calendar.

bj::value compact_calendar_event(const bj::value& event) {
  // Each event comes out with the same ten keys, null where Google sent nothing. The first list
  // holds plain texts; the second holds objects and arrays, which are copied whole.
  bj::object out;
  for (std::string_view key : {"id", "status", "summary", "description", "location", "htmlLink"}) {
    out[key] = string_or_null(event, key);
  }
  for (std::string_view key : {"start", "end", "recurrence", "organizer"}) {
    out[key] = copy_at(event, std::string("/") + std::string(key));
  }
  return out;
}

ExecutorOutcome calendar_read(const Frame& f, const bj::value& input) {
  // Without a lower bound the window starts at the current time. "start" and "end" are accepted as
  // further names for the two bounds.
  const std::string time_min =
      json_object_first_string_of_keys(input, {"timeMin", "time_min", "start"})
          .value_or(format_rfc3339(now()));
  std::optional<std::string> given_max =
      json_object_first_string_of_keys(input, {"timeMax", "time_max", "end"});
  // A missing upper bound is set seven days after the lower one in the same offset:
  // 2025-01-01T00:00:00+08:00 gives 2025-01-08T00:00:00+08:00. A given bound is passed on as it
  // is.
  const std::string time_max = given_max ? *given_max : google_calendar_time_max(time_min);
  const std::int64_t max_results = google_calendar_max_results(input);
  const bj::value* single = value_at_pointer(input, "/singleEvents");
  if (single == nullptr) single = value_at_pointer(input, "/single_events");
  // The two flags lean opposite ways: singleEvents is on unless it is false, showDeleted is off
  // unless it is true. A value that is not a boolean leaves either at its default.
  const bool single_events = !(single && single->is_bool() && !single->as_bool());
  const bj::value* deleted = value_at_pointer(input, "/showDeleted");
  if (deleted == nullptr) deleted = value_at_pointer(input, "/show_deleted");
  const bool show_deleted = deleted && deleted->is_bool() && deleted->as_bool();
  const auto query = json_object_first_string_of_keys(input, {"query", "q"});
  const auto zone = json_object_first_string_of_keys(input, {"timeZone", "time_zone"});
  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  std::string url = google_calendar_base_url() + "/calendars/" + google_form_encode(f.target_id) +
                    "/events?timeMin=" + google_form_encode(time_min) +
                    "&timeMax=" + google_form_encode(time_max) +
                    "&maxResults=" + std::to_string(max_results) +
                    "&singleEvents=" + (single_events ? "true" : "false") +
                    "&showDeleted=" + (show_deleted ? "true" : "false");
  // Google accepts ordering by start time only when recurring events are expanded into single
  // ones, so the parameter must follow the flag.
  if (single_events) url += "&orderBy=startTime";
  if (query) url += "&q=" + google_form_encode(*query);
  if (zone) url += "&timeZone=" + google_form_encode(*zone);
  auto answer = google_get_json(url, *token);
  if (!answer) return plain_failure(answer.error().text());
  bj::array events;
  std::size_t count = 0;
  if (const bj::value* items = value_at_pointer(*answer, "/items"); items && items->is_array()) {
    count = items->as_array().size();
    for (const bj::value& e : items->as_array()) events.push_back(compact_calendar_event(e));
  }
  auto name = json_object_trimmed_string(*answer, "summary");
  // Covers one page of results. nextPageToken is handed to the caller and not followed here, so
  // eventCount is the size of this page and not of the whole window.
  bj::object output{{"calendarId", f.target_id},
                    {"calendarName", name ? *name : f.resource.display_name},
                    {"timeMin", time_min},
                    {"timeMax", time_max},
                    {"events", std::move(events)},
                    {"eventCount", count},
                    {"nextPageToken", string_or_null(*answer, "nextPageToken")}};
  bj::object detail = frame_detail(f, google_read_completion_signal(f.action.id, f.resource.id));
  detail["maxResults"] = max_results;
  detail["singleEvents"] = single_events;
  detail["showDeleted"] = show_deleted;
  return finish(f, std::move(output), std::move(detail));
}

// The event is built and checked first, then the notification mode, and only then is a token
// fetched. A refused input thus creates nothing.
ExecutorOutcome calendar_create(const Frame& f, const bj::value& input) {
  auto event = build_calendar_event_create(input);
  if (!event) return plain_failure(event.error().text());
  std::string send_updates =
      json_object_first_string_of_keys(input, {"sendUpdates", "send_updates"}).value_or("none");
  // Compared without changing the case, because Google's own values are mixed case: "ALL" is
  // refused. The default "none" keeps Google from mailing guests unless the caller asks for it.
  if (send_updates != "none" && send_updates != "externalOnly" && send_updates != "all") {
    return plain_failure("calendar.event.create sendUpdates 只支持 none、externalOnly 或 all。");
  }
  auto token = access_token(f);
  if (!token) return plain_failure(token.error().text());
  auto answer = google_send_json("POST",
                                 google_calendar_base_url() + "/calendars/" +
                                     google_form_encode(f.target_id) +
                                     "/events?sendUpdates=" + google_form_encode(send_updates),
                                 *token, *event);
  if (!answer) return plain_failure(answer.error().text());
  // An answer without an id leaves this empty and the receipt unset. The action still completes,
  // but the signal then has no event to point to.
  const std::string event_id = string_member(*answer, "id").value_or("");
  std::optional<std::string> receipt;
  if (!event_id.empty()) receipt = "google_calendar_event:" + slugify_identifier(event_id);
  // Prefers the value Google stored and falls back to the one that was sent, so start and end are
  // filled even when the answer is short. It captures answer and event by reference and is used
  // only before this function returns.
  const auto answer_or_sent = [&](std::string_view key) {
    bj::value v = copy_at(*answer, std::string("/") + std::string(key));
    return v.is_null() ? copy_at(*event, std::string("/") + std::string(key)) : v;
  };
  std::string summary =
      string_member(*answer, "summary").value_or(string_member(*event, "summary").value_or(""));
  bj::object output{{"calendarId", f.target_id},
                    {"eventId", event_id},
                    {"summary", std::move(summary)},
                    {"status", string_or_null(*answer, "status")},
                    {"htmlLink", string_or_null(*answer, "htmlLink")},
                    {"start", answer_or_sent("start")},
                    {"end", answer_or_sent("end")}};
  bj::object detail =
      frame_detail(f, google_write_completion_signal(f.action.id, f.resource.id, receipt));
  detail["sendUpdates"] = send_updates;
  return finish(f, std::move(output), std::move(detail));
}

}  // namespace

// Checks in a fixed order: known action, resource present, kind, readiness, target id. The first
// failure is returned, and an action function runs only once they have passed, so these functions
// may rely on a matching resource and a resolved id. The text a caller sees depends on this order.
ExecutorOutcome execute_google_action(const ConnectionActionEnv& env,
                                      const ExecuteConnectionCapabilityInput&,
                                      const records::ResolvedConnectionRoute& route,
                                      const bj::value& input_json) {
  const GoogleAction* action = nullptr;
  for (const GoogleAction& a : kActions) {
    if (a.id == route.capability_id) action = &a;
  }
  // A foreign connector and an unknown capability share one answer, such as "google/gmail.search".
  // The null test must come before the first use of action below.
  if (route.connector_id != "google" || action == nullptr) {
    return plain_failure(
        fmt::format("Google adapter 不支持执行 {}/{}", route.connector_id, route.capability_id));
  }
  if (!route.resource) return plain_failure(std::string(action->missing_resource));
  const records::ResourceHandle& resource = *route.resource;
  // The connector of the resource is checked apart from that of the route, so a Google route that
  // carries another connector's resource is refused here.
  if (resource.connector_id != "google" || !kind_accepted(action->family, resource.kind)) {
    return plain_failure(fmt::format(fmt::runtime(action->kind_text), resource.id));
  }
  // The action must be listed on the resource itself: a document granted only document.write is
  // refused for document.read.
  const auto& ids = resource.capability_ids;
  if (resource.status != "configured" ||
      std::find(ids.begin(), ids.end(), action->id) == ids.end()) {
    return plain_failure(fmt::format(fmt::runtime(action->readiness_text), resource.id));
  }
  std::optional<std::string> target;
  // Docs and Drive share one resolver because a Google document is also a Drive file with the same
  // id.
  switch (action->family) {
    case Family::kDocs:
    case Family::kDrive:
      target = resolve_google_file_id(resource, input_json);
      break;
    case Family::kSheets:
      target = google_spreadsheet_target_id(resource, input_json);
      break;
    case Family::kCalendar:
      target = resolve_google_calendar_id(resource, input_json);
      break;
  }
  if (!target) return plain_failure(std::string(action->missing_id));
  // The values are matched by position, so they must keep the order in which Frame declares its
  // members. The id is moved out of target, which is not used again.
  const Frame frame{*action, env, route, resource, std::move(*target)};
  if (action->id == "document.read") return docs_read(frame, input_json);
  if (action->id == "document.write") return docs_write(frame, input_json);
  if (action->id == "drive.file.read") return drive_read(frame, input_json);
  if (action->id == "table.read") return sheets_read(frame, input_json);
  if (action->id == "table.write") return sheets_write(frame, input_json);
  if (action->id == "calendar.event.read") return calendar_read(frame, input_json);
  // Only calendar.event.create is left at this point, since the table lookup above already refused
  // unknown ids.
  return calendar_create(frame, input_json);
}

}  // namespace nuvra::domain::connectors::service::branches
