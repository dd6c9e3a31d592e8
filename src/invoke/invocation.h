// One invoke call as the dispatcher hands it to a handler: the command name, its payload, the
// web view that sent it, where it came from, the one-shot resolver and the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "invoke/app_handle.h"
#include "invoke/resolver.h"
#include "utils/error.h"

namespace nuvra::invoke {

// The shell delivers either a parsed JSON value (in practice the object of arguments) or raw
// bytes. A parsed value holds each key once: a key written twice kept its last value, and the
// invocation keeps the text so that readers which refuse a doubled key can see it.
using RawPayload = std::vector<std::uint8_t>;
using Payload = std::variant<boost::json::value, RawPayload>;

// The web view that sent the call; `window_label` is set only when it is the main web view
// of a window.
struct CallingWebview {
  std::string label;
  std::optional<std::string> window_label;
};

// Where the call came from: the URL of the page that sent it, and whether that page is one of
// the application's own (embedded) pages.
struct AccessContext {
  std::string origin;
  bool local = true;
};

// The payload of arguments that came as JSON text: empty text is null, and text that is not
// JSON is refused with the reader's error. When some object of the text names a key twice, or
// it holds the integer literal -0, the text is copied to `doubled_key_text`.
Result<Payload> payload_from_json_text(std::string_view text,
                                       std::optional<std::string>* doubled_key_text = nullptr);

// Whether a page at `origin` is one of the application's own: no origin (a call of the
// program itself) or a URL on the application's scheme.
bool is_local_origin(std::string_view origin, std::string_view application_scheme);

// How a handler words a failure to find an argument (a required key absent, a bytes payload).
// Most handler families give the sentence as the reason of the "invalid args" text; the
// families whose handlers answer the sentence alone register their commands with kBare. A
// value that fails to decode is wrapped either way.
enum class LookupFailureText { kWrapped, kBare };

// What a record argument does with a key that one object of the arguments' text names twice.
// The rule is to refuse it ("duplicate field `<key>`"); the commands whose arguments are read
// from the parsed payload by their own rules, a doubled key counting once with its last value,
// register with kLastValue, and no reader of theirs looks at the text.
enum class DoubledKeys { kRefused, kLastValue };

struct Invocation {
  std::string command;
  Payload payload;
  Resolver resolver;
  CallingWebview webview;
  AccessContext access;
  AppHandle& app;
  // Set by the dispatcher from the command's entry.
  LookupFailureText lookup_failure_text = LookupFailureText::kWrapped;
  DoubledKeys doubled_keys = DoubledKeys::kRefused;
  // The arguments' JSON text when one of its objects named a key twice, or held -0 (see above).
  std::optional<std::string> doubled_key_text;
};

}  // namespace nuvra::invoke
