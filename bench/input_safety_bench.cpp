// What judging connection texts, hiding passwords and matching log-filter
// patterns cost, and that the cost grows linearly with the input: each
// figure is the best of several repeats, and each ratio compares the cost
// per byte of a large input with that of a small one measured in this same
// run (about 1 means linear).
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

// Judging a connection text of each shape the reading tells apart, grown
// from 1 KiB to 1 MiB: a text is judged once per connection attempt, and a
// 1 MiB one must take well under 300 ms.
void judging() {
  using namespace tamzel::postgres;
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;  // a text of about that many bytes
  };
  const Shape shapes[] = {
      {"URL, password of '/' and '@'",
       [](std::size_t n) { return "postgres://u:" + repeated("a/b@", n / 4) + "@h/db"; }},
      {"URL, many password parameters",
       [](std::size_t n) { return "postgresql://h/db?" + repeated("password=ab*&", n / 13) + "user=u"; }},
      {"keyword text, many passwords", [](std::size_t n) { return repeated("password=* ", n / 11); }},
      {"keyword text, one long passphrase (refused)",
       [](std::size_t n) { return "password=" + repeated("word ", n / 5); }},
      {"keyword text, many unknown keys (refused)", [](std::size_t n) { return "host=h " + repeated("x=", n / 2); }},
      {"database name holding keyword text",
       [](std::size_t n) { return "dbname='" + repeated("pwd=a host=h ", n / 13) + "'"; }},
      {"URL with a long unknown scheme (refused)",
       [](std::size_t n) { return "mysql://u:" + repeated("p", n) + "@h/db"; }},
  };
  for (const Shape& shape : shapes) {
    double per_byte_small = 0;
    for (const std::size_t size : {1024, 65536, 1048576}) {
      const std::string text = shape.make(size);
      const double micros = best_micros([&] { sink = RedactedUrl(text).shown().size(); }, 3);
      const double per_byte = micros / static_cast<double>(text.size());
      if (per_byte_small == 0) per_byte_small = per_byte;
      std::printf("judge %s, %zu B: %.1f us, %.4f us/B, ratio to smallest %.2f%s\n", shape.name, text.size(), micros,
                  per_byte, per_byte / per_byte_small, size == 1048576 ? " (target: well under 300000 us)" : "");
    }
  }
}

void masking() {
  using namespace tamzel::postgres;
  const std::string url = "postgresql://h/db?" + repeated("password=*&", 16);
  const RedactedUrl redacted(url);
  double per_byte_small = 0;
  for (const std::size_t filler : {1024, 65536, 1048576}) {
    const std::string quoted = "URI: \"" + url + std::string(filler, 'x') + "*\"";
    const double micros = best_micros([&] { sink = redacted.mask(quoted).size(); }, 5);
    const double per_byte = micros / static_cast<double>(quoted.size());
    if (per_byte_small == 0) per_byte_small = per_byte;
    std::printf("mask 16 x 'password=*' in a %zu B message: %.1f us, %.4f us/B, ratio to smallest %.2f\n",
                quoted.size(), micros, per_byte, per_byte / per_byte_small);
  }
  // Distinct passwords: every one is a secret of its own to search for.
  per_byte_small = 0;
  for (const std::size_t count : {64, 4096, 65536}) {
    std::string distinct_url = "postgresql://h/db?";
    for (std::size_t i = 0; i < count; ++i) distinct_url += "password=p" + std::to_string(1000000 + i) + "&";
    const RedactedUrl distinct(distinct_url);
    const std::string distinct_message = "URI: \"" + distinct_url + "\"";
    const double micros = best_micros([&] { sink = distinct.mask(distinct_message).size(); }, 3);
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
  judging();
  masking();
  field_patterns();
  return 0;
}
