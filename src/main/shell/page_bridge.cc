// The page bridge script, event delivery scripts and window URLs.
#include "main/shell/page_bridge.h"

#include <fmt/core.h>

#include "utils/json_writer.h"

namespace nuvra::shell {

// The script's functions share one listener map, keyed by event name and then by a growing id, so
// one callback may be registered twice and each registration removed alone. A second run on the
// same page returns early and keeps the existing listeners. Calls leave through invoke, which
// reports its failures as rejected promises; events come in through __deliver, which event_script
// calls. It loops over a copy of the callbacks, so a listener may add or remove others while
// running, and one that throws doesn't stop the rest. Base64 input is cut into 0x8000-byte pieces
// because engines limit the arguments of one call.
std::string_view bridge_script() {
  // Calls go out as {cmd, json} or {cmd, base64}; the reply is {ok, json}. The reply's JSON is
  // parsed here so a rejection carries the handler's own value, not a wrapped error.
  static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.__NUVRA__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers ? handlers.nuvra : undefined;
  const listeners = new Map();
  let nextId = 1;

  // Typed arrays do not survive the message channel as such; base64 text does.
  const toBase64 = (bytes) => {
    let binary = '';
    for (let i = 0; i < bytes.length; i += 0x8000) {
      binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(binary);
  };

  const invoke = (cmd, args) => {
    if (typeof cmd !== 'string' || cmd.length === 0) {
      return Promise.reject('invoke needs a command name');
    }
    if (!port) return Promise.reject('the invoke channel is not available on this page');
    let message;
    try {
      if (args instanceof ArrayBuffer) {
        message = { cmd, base64: toBase64(new Uint8Array(args)) };
      } else if (ArrayBuffer.isView(args)) {
        message = { cmd, base64: toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength)) };
      } else {
        const json = JSON.stringify(args === undefined ? {} : args);
        message = { cmd, json: json === undefined ? 'null' : json };
      }
    } catch (error) {
      return Promise.reject(String(error));
    }
    return port.postMessage(message).then((reply) => {
      const value = JSON.parse(reply.json);
      if (reply.ok) return value;
      throw value;
    });
  };

  const listen = (event, callback) => {
    if (typeof event !== 'string' || typeof callback !== 'function') {
      throw new TypeError('listen needs an event name and a function');
    }
    const id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, callback);
    return () => {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    };
  };

  const deliver = (event, payloadText) => {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    const payload = JSON.parse(payloadText);
    for (const callback of Array.from(forEvent.values())) {
      try {
        callback({ event, payload });
      } catch (error) {
        console.error(error);
      }
    }
  };

  Object.defineProperty(window, '__NUVRA__', {
    value: Object.freeze({ invoke, listen, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();
)JS";
  // The view stays valid after the return because the text has static storage.
  return kScript;
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // On a page without the bridge the guard makes the script do nothing instead of throwing.
  std::string script = "window.__NUVRA__&&window.__NUVRA__.__deliver(";
  json::append_string(script, event);
  script += ',';
  // The payload is JSON text quoted once more: {"a":1} travels as "{\"a\":1}" and deliver parses
  // it back. Empty text becomes null, since JSON.parse('') would throw before a listener ran.
  json::append_string(script, payload_json.empty() ? std::string_view("null") : payload_json);
  script += ");";
  return script;
}

std::optional<std::string> url_scheme(std::string_view url) {
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (url.empty() || !is_alpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < url.size(); ++i) {
    char c = url[i];
    if (c == ':') {
      std::string scheme(url.substr(0, i));
      for (char& s : scheme) {
        if (s >= 'A' && s <= 'Z') s = static_cast<char>(s - 'A' + 'a');
      }
      return scheme;
    }
    // A character no scheme may hold ends the search, so the later colon in "settings?next=a:b"
    // doesn't count and the URL is relative.
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') break;
  }
  return std::nullopt;
}

std::string window_url(std::string_view scheme, std::string_view url) {
  // The scheme is only tested for here; the URL keeps its own spelling, capitals included.
  if (url_scheme(url)) return std::string(url);
  if (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return fmt::format("{}://{}/{}", scheme, kAppHost, url);
}

}  // namespace nuvra::shell
