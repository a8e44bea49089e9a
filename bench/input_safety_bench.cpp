// What hiding passwords and matching log-filter patterns cost, and that the
// cost grows linearly with the input: each figure is the best of several
// repeats, and each ratio compares the cost per byte of a large input with
// that of a small one measured in this same run (about 1 means linear).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/log/field_pattern.hpp"
#include "postgres/url_redaction.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best time of one call, in microseconds.
double best_micros(const std::function<void()>& call, int repeats = 20) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    call();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return best;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

volatile std::size_t sink;

void redaction() {
  using namespace tamzel::postgres;
  const std::string keywords = repeated("password=* ", 16);
  std::printf("redact 16 x 'password=*' (keyword text, %zu B): %.2f us (target: well under 1000 us)\n",
              keywords.size(), best_micros([&] { sink = redact_connection_url(keywords).size(); }));
  const std::string url = "postgresql://[::1x/db?" + repeated("password=*&", 16);
  const std::string message = "end of string reached when looking for matching \"]\" in IPv6 host address in URI: \"" +
                              url + "\"";
  std::printf("mask 16 x 'password=*' in libpq's message (%zu B): %.2f us, %zu B out (target: well under 1000 us)\n",
              message.size(), best_micros([&] { sink = redact_passwords_in(message, url).size(); }),
              redact_passwords_in(message, url).size());

  double per_byte_small = 0;
  for (const std::size_t filler : {1024, 65536, 1048576}) {
    const std::string quoted = "URI: \"" + url + std::string(filler, 'x') + "*\"";
    const double micros = best_micros([&] { sink = redact_passwords_in(quoted, url).size(); }, 5);
    const double per_byte = micros / static_cast<double>(quoted.size());
    if (per_byte_small == 0) per_byte_small = per_byte;
    std::printf("mask 16 x 'password=*' in a %zu B message: %.1f us, %.4f us/B, ratio to smallest %.2f\n",
                quoted.size(), micros, per_byte, per_byte / per_byte_small);
  }
  per_byte_small = 0;
  for (const std::size_t count : {64, 4096, 65536}) {
    const std::string big_url = "postgresql://[::1x/db?" + repeated("password=ab*&", count);
    const std::string big_message = "URI: \"" + big_url + "\"";
    const double micros = best_micros([&] { sink = redact_passwords_in(big_message, big_url).size(); }, 5);
    const double per_byte = micros / static_cast<double>(big_message.size());
    if (per_byte_small == 0) per_byte_small = per_byte;
    std::printf("mask %zu passwords in a %zu B message: %.1f us, %.4f us/B, ratio to smallest %.2f\n", count,
                big_message.size(), micros, per_byte, per_byte / per_byte_small);
  }
  // Distinct passwords: every one is a secret of its own to search for.
  per_byte_small = 0;
  for (const std::size_t count : {64, 4096, 65536}) {
    std::string distinct_url = "postgresql://[::1x/db?";
    for (std::size_t i = 0; i < count; ++i) distinct_url += "password=p" + std::to_string(1000000 + i) + "&";
    const std::string distinct_message = "URI: \"" + distinct_url + "\"";
    const double micros =
        best_micros([&] { sink = redact_passwords_in(distinct_message, distinct_url).size(); }, 3);
    const double per_byte = micros / static_cast<double>(distinct_message.size());
    if (per_byte_small == 0) per_byte_small = per_byte;
    std::printf("mask %zu distinct passwords in a %zu B message: %.1f us, %.4f us/B, ratio to smallest %.2f\n",
                count, distinct_message.size(), micros, per_byte, per_byte / per_byte_small);
  }
}

void field_patterns() {
  using tamzel::log::FieldPattern;
  const auto pattern = FieldPattern::compile("(a|aa)+");
  double per_byte_small = 0;
  for (const std::size_t length : {256, 16384, 1048576}) {
    const std::string value = std::string(length, 'a') + "!";
    const double micros = best_micros([&] { sink = pattern->matches_whole(value); }, 5);
    const double per_byte = micros / static_cast<double>(value.size());
    if (per_byte_small == 0) per_byte_small = per_byte;
    std::printf("field pattern (a|aa)+ against %zu B: %.1f us, %.4f us/B, ratio to smallest %.2f\n", value.size(),
                micros, per_byte, per_byte / per_byte_small);
  }
  const std::string deep = std::string(60000, '(') + "a" + std::string(60000, ')');
  std::printf("refuse 60000 nested groups: %.1f us\n",
              best_micros([&] { sink = FieldPattern::compile(deep) ? 1 : 0; }, 5));
}

}  // namespace

int main() {
  redaction();
  field_patterns();
  return 0;
}
