#pragma once
// Bounded waits for results posted to a real executor.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "native/net/http_client.h"

namespace qv::test {

// Sends `request` and waits (bounded) for its completion on `replyOn`.
inline HttpResult fetch(HttpClient& client, Executor& replyOn, HttpRequest request, double waitSeconds = 10) {
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto future = promise->get_future();
  client.send(std::move(request), replyOn, [promise, &replyOn](HttpResult r) {
    EXPECT_TRUE(replyOn.isCurrent()) << "completion ran off the caller's executor";
    promise->set_value(std::move(r));
  });
  if (future.wait_for(std::chrono::duration<double>(waitSeconds)) != std::future_status::ready) {
    ADD_FAILURE() << "no completion within " << waitSeconds << " s";
    return Failure{std::string("no completion")};
  }
  return future.get();
}

// The transport failure of a result; empty when a response arrived.
inline std::string errorOf(const HttpResult& r) { return r ? std::string() : r.error(); }

inline HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.timeout = 10;
  return r;
}

}  // namespace qv::test
