// The baseline of the HTTP benchmarks: one bare libcurl exchange on a fresh easy handle, no
// proxy, the whole body kept.
#pragma once

#include <curl/curl.h>

#include <cstdlib>
#include <initializer_list>
#include <string>

namespace nuvra_bench {

inline std::size_t keep_http_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A GET, or a POST of `post_body` when one is given, with the given header lines.
inline std::string bare_http(const std::string& url,
                             std::initializer_list<const char*> headers = {},
                             const std::string* post_body = nullptr) {
  std::string got;
  CURL* easy = curl_easy_init();
  curl_slist* list = nullptr;
  for (const char* header : headers) list = curl_slist_append(list, header);
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  if (post_body != nullptr) curl_easy_setopt(easy, CURLOPT_POSTFIELDS, post_body->c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep_http_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  if (curl_easy_perform(easy) != CURLE_OK) std::abort();
  curl_slist_free_all(list);
  curl_easy_cleanup(easy);
  return got;
}

}  // namespace nuvra_bench
