// The frame every handler shares: declare the arguments in order, the mode and the body;
// the frame reads the arguments (stopping at the first bad one), runs the body inline or on
// the blocking pool under the command's label, and answers once with its JSON or error text.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "invoke/args.h"
#include "invoke/command_table.h"
#include "invoke/dispatch.h"
#include "invoke/invocation.h"
#include "utils/blocking.h"
#include "utils/error.h"
#include "utils/record.h"

namespace nuvra::invoke {

inline constexpr std::string_view kNotAWindow = "current webview is not a WebviewWindow";

// The text for a managed state that was never registered; names the key and the command.
Error missing_state(std::string_view key, std::string_view command);

// The result of a body that answers a file's bytes instead of JSON.
struct RawBytes {
  std::string bytes;
};

// Answers with the body's outcome: the value written as JSON (a unit result as null), or the
// error text as a JSON string. The record writer has no failing path (NaN and infinities are
// written as null), so every value reaches the caller; a body that writes its own JSON returns
// it as RawJson, which is handed on unchanged.
template <class T>
void answer(Resolver& resolver, Result<T>&& result) {
  if (!result) {
    resolver.reject(result.error().text());
  } else if constexpr (std::is_void_v<T>) {
    resolver.resolve("null");
  } else if constexpr (std::is_same_v<T, RawBytes>) {
    resolver.resolve_raw(std::move(result->bytes));
  } else {
    resolver.resolve(to_json_text(*result));
  }
}

// Argument declarations. Each has the type it reads, read() and pass(), which hands the read
// value to the body.
template <class T>
struct JsonArg {
  using type = T;
  std::string_view key;
  Result<T> read(const Invocation& invocation) const { return arg<T>(invocation, key); }
  static T&& pass(T& value) { return std::move(value); }
};

template <class T>
struct StateArg {
  using type = std::shared_ptr<T>;
  std::string_view key;
  Result<type> read(const Invocation& invocation) const {
    std::shared_ptr<T> state = invocation.app.state<T>();
    if (!state) return fail(missing_state(key, invocation.command));
    return state;
  }
  static T& pass(type& value) { return *value; }
};

struct AppArg {
  using type = AppHandle*;
  Result<type> read(const Invocation& invocation) const { return &invocation.app; }
  static AppHandle& pass(type value) { return *value; }
};

// The label of the window whose main web view sent the call.
struct WindowArg {
  using type = std::string;
  Result<type> read(const Invocation& invocation) const {
    if (!invocation.webview.window_label) return fail(std::string(kNotAWindow));
    return *invocation.webview.window_label;
  }
  static std::string&& pass(std::string& value) { return std::move(value); }
};

template <class T>
JsonArg<T> json_arg(std::string_view key) {
  return {key};
}
template <class T>
StateArg<T> state_arg(std::string_view key = "state") {
  return {key};
}
inline AppArg app_arg() { return {}; }
inline WindowArg window_arg() { return {}; }

namespace frame_detail {

template <class... Specs>
using Values = std::tuple<std::optional<typename Specs::type>...>;

// Reads in declared order; later arguments are not read after a failure.
template <class... Specs>
Status read_all(const Invocation& invocation, const std::tuple<Specs...>& specs,
                Values<Specs...>& values) {
  Status status = ok();
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (([&] {
       if (!status) return;
       auto read = std::get<I>(specs).read(invocation);
       if (!read) {
         status = std::unexpected(std::move(read).error());
       } else {
         std::get<I>(values).emplace(std::move(*read));
       }
     }()),
     ...);
  }
  (std::index_sequence_for<Specs...>());
  return status;
}

template <class Body, class... Specs>
auto call(Body& body, Values<Specs...>& values) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return body(Specs::pass(*std::get<I>(values))...);
  }
  (std::index_sequence_for<Specs...>());
}

template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};

template <class Body, class... Specs>
auto call_as_result(Body& body, Values<Specs...>& values) {
  using R = decltype(call<Body, Specs...>(body, values));
  using Out = typename AsResult<R>::type;
  if constexpr (std::is_void_v<R>) {
    call<Body, Specs...>(body, values);
    return Out{};
  } else {
    return Out(call<Body, Specs...>(body, values));
  }
}

}  // namespace frame_detail

// A handler whose body runs inline on the delivering thread. A body that throws answers the
// "<command>_worker_failed: task <id> panicked ..." text instead of ending the thread.
template <class Body, class... Specs>
Handler sync_handler(Body body, Specs... specs) {
  return [body = std::move(body), specs = std::make_tuple(specs...)](Invocation&& invocation) {
    frame_detail::Values<Specs...> values;
    if (Status read = frame_detail::read_all(invocation, specs, values); !read) {
      invocation.resolver.reject(read.error().text());
      return;
    }
    try {
      auto result = frame_detail::call_as_result<const Body, Specs...>(body, values);
      answer(invocation.resolver, std::move(result));
    } catch (const std::exception& e) {
      invocation.resolver.reject(panicked_answer_text(invocation.command, e.what()));
    } catch (...) {
      invocation.resolver.reject(panicked_answer_text(invocation.command, std::nullopt));
    }
  };
}

// A handler (of an async command) whose body runs on the blocking pool through run_blocking
// under `label`; the answer is sent when the body completes. A body that throws answers
// "<label>_worker_failed: task <id> panicked with message ...".
template <class Body, class... Specs>
Handler blocking_handler(std::string label, Body body, Specs... specs) {
  return [label = std::move(label), body = std::move(body),
          specs = std::make_tuple(specs...)](Invocation&& invocation) {
    frame_detail::Values<Specs...> values;
    if (Status read = frame_detail::read_all(invocation, specs, values); !read) {
      invocation.resolver.reject(read.error().text());
      return;
    }
    run_blocking(
        label,
        [body, values = std::move(values)]() mutable {
          return frame_detail::call_as_result<Body, Specs...>(body, values);
        },
        [resolver = std::move(invocation.resolver)](auto result) mutable {
          answer(resolver, std::move(result));
        });
  };
}

inline constexpr std::string_view kBackgroundTaskFailed = "后台任务执行失败: ";

// A body for add_blocking_command whose throw answers "后台任务执行失败: " and the failure,
// the text the company's read views give for a background task that did not finish.
template <class Body>
auto reporting_background_failure(Body body) {
  return [body = std::move(body)]<class... A>(A&&... args)
             -> typename frame_detail::AsResult<std::invoke_result_t<const Body&, A&&...>>::type {
    using Out = typename frame_detail::AsResult<std::invoke_result_t<const Body&, A&&...>>::type;
    try {
      return Out(body(std::forward<A>(args)...));
    } catch (const std::exception& e) {
      return fail("{}{}", kBackgroundTaskFailed, e.what());
    } catch (...) {
      return fail("{}unknown failure", kBackgroundTaskFailed);
    }
  };
}

template <class Body, class... Specs>
Status add_sync_command(CommandTable& table, std::string name, Body body, Specs... specs) {
  return table.add(std::move(name), CommandMode::kSync,
                   sync_handler(std::move(body), std::move(specs)...));
}

template <class Body, class... Specs>
Status add_blocking_command(CommandTable& table, std::string name, std::string label, Body body,
                            Specs... specs) {
  return table.add(std::move(name), CommandMode::kAsync,
                   blocking_handler(std::move(label), std::move(body), std::move(specs)...));
}

}  // namespace nuvra::invoke
