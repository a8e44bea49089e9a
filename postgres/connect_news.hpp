#pragma once
// Connecting to a database is news once per process: every client, engine
// and worker opens a pool of its own, and a log that repeats "running
// postgres migrations" for each of them buries what a reader looks for.
// The steps of the first successful connection to a URL are logged at INFO,
// those of later ones at DEBUG. A connection that failed leaves the URL
// unannounced, so the next attempt is reported in full again.
#include <string_view>

#include "core/log/log.hpp"

namespace tamzel::postgres {

enum class ConnectNews { First, Again };

// First until a connection to `url` (as written) has succeeded in this process.
ConnectNews connect_news_for(std::string_view url);
// Records that a connection to `url` succeeded.
void note_connected(std::string_view url);

}  // namespace tamzel::postgres

// A connect step's event: INFO for the first connection to a URL, DEBUG after.
#define TZ_CONNECT_EVENT(tz_news_, tz_target_, tz_message_, ...)                            \
  do {                                                                                      \
    if ((tz_news_) == ::tamzel::postgres::ConnectNews::First) {                             \
      TZ_EVENT(::tamzel::log::Level::Info, tz_target_, tz_message_ __VA_OPT__(, ) __VA_ARGS__);  \
    } else {                                                                                \
      TZ_EVENT(::tamzel::log::Level::Debug, tz_target_, tz_message_ __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                       \
  } while (false)
