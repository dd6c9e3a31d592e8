// A small HTTPS server on 127.0.0.1 (a free port) for tests and benchmarks: a fresh self-signed
// certificate for "localhost", 127.0.0.1 and an optional further host name, and to each request
// on its own connection the answer 200 "ok" (or the raw answer a test sets, for all requests or
// for one target). Requests are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace nuvra::testing {

class TlsServer {
 public:
  TlsServer();
  // The certificate also names `host` (tests that pin a public-looking name to loopback).
  explicit TlsServer(const std::string& host);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  std::uint16_t port() const;
  // "https://localhost:<port>/".
  std::string url() const;
  // The certificate as a PEM file: a CA bundle that trusts this server alone.
  const std::filesystem::path& certificate_file() const;
  // Requests answered so far.
  std::size_t answered() const;
  // The whole answer (status line, headers, body) to the requests from now on.
  void set_answer(std::string raw);
  // The answer to requests for this target ("/a.css?v=1") from now on, before the general one.
  void set_answer_for(std::string target, std::string raw);
  // Each request as it arrived: head and, by its Content-Length, body.
  std::vector<std::string> requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nuvra::testing
