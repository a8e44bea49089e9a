// Masking passwords in libpq's messages: the result equals a plain
// reference (every occurrence of every secret, overlapping ones merged,
// each run under one mask) and never exceeds eight times the message.
// Input: a connection text, a separator byte 0xff, then a message; without
// a separator the message is libpq's refusal of the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "postgres/url_redaction.hpp"
#include "tests/postgres/libpq_oracle.hpp"

namespace {

using namespace tamzel::postgres;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Quadratic on purpose: the obvious reading of the rule.
std::string reference_mask(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<bool> covered(text.size(), false);
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) {
      std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
                covered.begin() + static_cast<std::ptrdiff_t>(at + s.size()), true);
    }
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !covered[i - 1]) {
      out.append(kRedactedPassword);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\xff');
  const std::string url = input.substr(0, split);
  const std::string message = split == std::string::npos ? libpq_refusal(url) : input.substr(split + 1);

  const RedactedUrl redacted(url);
  const std::vector<std::string>& secrets = redacted.secrets();
  const std::string masked = redacted.mask(message);
  if (masked.size() > message.size() * kRedactedPassword.size()) fail("masking grew the message beyond bounds");
  if (masked != reference_mask(message, secrets)) {
    fail("masked [" + printable(message) + "] as [" + printable(masked) + "]");
  }
  return 0;
}
