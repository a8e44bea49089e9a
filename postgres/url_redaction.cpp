#include "postgres/url_redaction.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "postgres/connection_text.hpp"

namespace tamzel::postgres {

namespace {

// Calls `found(start)` for every occurrence of `pattern` in `text`,
// overlapping ones included, in time linear in both (Knuth-Morris-Pratt).
template <class Found>
void for_each_occurrence(std::string_view text, std::string_view pattern, Found found) {
  const std::size_t m = pattern.size();
  // border[i]: length of the longest proper border of pattern[0..i].
  std::vector<std::size_t> border(m, 0);
  for (std::size_t i = 1, k = 0; i < m; ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = border[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    border[i] = k;
  }
  for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
    while (k > 0 && text[i] != pattern[k]) k = border[k - 1];
    if (text[i] == pattern[k]) ++k;
    if (k == m) {
      found(i + 1 - m);
      k = border[k - 1];
    }
  }
}

}  // namespace

std::string redact_connection_url(std::string_view url) {
  std::string out;
  std::size_t copied = 0;
  for (const SecretField& field : find_secret_fields(url)) {
    out.append(url.substr(copied, field.begin - copied));
    out.append(kRedactedPassword);
    copied = field.end;
  }
  out.append(url.substr(copied));
  return out;
}

std::string redact_passwords_in(std::string_view text, std::string_view url) {
  std::vector<std::string> secrets;
  for (SecretField& field : find_secret_fields(url)) {
    secrets.emplace_back(url.substr(field.begin, field.end - field.begin));
    if (field.value) secrets.push_back(std::move(*field.value));
  }
  return mask_secrets_in(text, secrets);
}

std::string mask_secrets_in(std::string_view text, std::span<const std::string> secrets) {
  // A password given many times is searched for once.
  std::unordered_set<std::string_view> distinct;
  for (const std::string& s : secrets) {
    if (!s.empty()) distinct.insert(s);
  }
  if (distinct.empty()) return std::string(text);

  // Occurrences of one secret arrive in order of their start, so those that
  // overlap or touch are joined into one run before the run is marked: each
  // position is marked at most once per secret.
  std::vector<char> covered(text.size(), 0);
  auto mark = [&](std::size_t from, std::size_t to) { std::fill(covered.begin() + from, covered.begin() + to, 1); };
  for (std::string_view secret : distinct) {
    std::size_t run_start = 0;
    std::size_t run_end = 0;
    for_each_occurrence(text, secret, [&](std::size_t start) {
      if (start > run_end || run_end == 0) {
        mark(run_start, run_end);
        run_start = start;
      }
      run_end = start + secret.size();
    });
    mark(run_start, run_end);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!covered[i]) {
      out.push_back(text[i]);
    } else if (i == 0 || !covered[i - 1]) {
      out.append(kRedactedPassword);  // one mask per run, however many occurrences touch in it
    }
  }
  return out;
}

}  // namespace tamzel::postgres
