#pragma once
// What the PostgreSQL suites share: the throwaway cluster's URL, a database
// of its own per test, and a runtime that keeps its io_context (and so the
// pools and upkeep tasks spawned on it) alive across the steps of a test.
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"

namespace tamzel::postgres::testing {

// The URL the cluster fixture wrote (empty when run outside ctest).
std::string cluster_url();

// The URL with its database replaced.
std::string with_database(std::string_view url, std::string_view database);

// The URL with another password.
std::string with_password(std::string_view url, std::string_view password);

class TestRuntime {
 public:
  // Drives the context until `op` has finished (background work spawned on
  // the context advances meanwhile) and returns its value.
  template <class T>
  T run(Async<T> op) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // The result is kept by the wrapper: the completion handler of
    // co_spawn would need a default-constructible T.
    auto wrapper = [](Async<T> inner, std::optional<T>& out) -> Async<void> { out.emplace(co_await std::move(inner)); };
    boost::asio::co_spawn(ctx_, wrapper(std::move(op), result), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    while (!done) {
      if (ctx_.stopped()) ctx_.restart();
      ctx_.run_one();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
};

// Creates an empty database owned by the test role, named after `tag`, the
// process and a counter, and returns its URL.
std::string fresh_database_url(std::string_view tag);

// A parameter of `megabytes` MB, for a statement that must carry that much:
// while the server shows such a statement executing, it is waited for two
// seconds per MB past its answer bound (executing_silence_limit).
std::string load_of_megabytes(std::size_t megabytes);

// Whether `message` is the failure of a statement given up after some whole
// number of spells of silence of `bound`, `at_least` or more: how many
// depends on when the server was seen to stop, which a test does not fix.
bool given_up_after_spells(std::string_view message, Duration bound, unsigned at_least);

}  // namespace tamzel::postgres::testing
