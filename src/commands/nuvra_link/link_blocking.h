// Blocking work awaited from the phone link's connection coroutines. Include only from .cc
// files that serve sockets: it pulls in Asio.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/blocking.h"

namespace nuvra::commands::nuvra_link {

// Runs `job` on the blocking pool and resumes the awaiting coroutine on its own executor with
// the result ("<label>_worker_failed: ..." when the worker failed). Callers pass named jobs:
// g++ 12 may destroy a temporary that lives across a co_await twice.
template <class F>
boost::asio::awaitable<BlockingResult<std::decay_t<F>>> run_link_blocking(std::string_view label,
                                                                          F&& job) {
  namespace asio = boost::asio;
  using R = BlockingResult<std::decay_t<F>>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [label = std::string(label), fn = std::decay_t<F>(std::move(job))](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        run_blocking(label, std::move(fn), [shared, executor](R result) mutable {
          asio::post(executor, [shared, result = std::move(result)]() mutable {
            (*shared)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace nuvra::commands::nuvra_link
