#include "postgres/url_redaction.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "postgres/connection_text.hpp"

namespace tamzel::postgres {

namespace {

// All secrets searched for at once (Aho-Corasick): one pass over the text
// whatever the number of secrets, so a text quoting thousands of distinct
// passwords costs what a text with one does.
class SecretMatcher {
 public:
  explicit SecretMatcher(const std::unordered_set<std::string_view>& secrets) {
    nodes_.emplace_back();
    for (std::string_view secret : secrets) add(secret);
    link();
  }

  // For each end position e of `text` (1..size), the start of the longest
  // secret that ends there, or e when none does. Every other secret ending
  // at e is a suffix of that one, so it alone tells what e covers.
  std::vector<std::size_t> longest_ending_at(std::string_view text) const {
    std::vector<std::size_t> start(text.size() + 1);
    std::size_t state = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      std::optional<std::size_t> next = child(state, c);
      while (!next && state != 0) {
        state = nodes_[state].fail;
        next = child(state, c);
      }
      state = next.value_or(0);
      start[i + 1] = i + 1 - nodes_[state].longest;
    }
    return start;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::size_t>> children;  // sorted by byte
    std::size_t fail = 0;
    std::size_t longest = 0;  // length of the longest secret that is a suffix of this node's text
  };

  std::optional<std::size_t> child(std::size_t node, unsigned char c) const {
    const auto& kids = nodes_[node].children;
    const auto it = std::lower_bound(kids.begin(), kids.end(), c, [](const auto& kid, unsigned char b) {
      return kid.first < b;
    });
    if (it == kids.end() || it->first != c) return std::nullopt;
    return it->second;
  }

  void add(std::string_view secret) {
    std::size_t node = 0;
    for (const char ch : secret) {
      const auto c = static_cast<unsigned char>(ch);
      if (std::optional<std::size_t> next = child(node, c)) {
        node = *next;
        continue;
      }
      const std::size_t created = nodes_.size();
      auto& kids = nodes_[node].children;
      kids.insert(std::lower_bound(kids.begin(), kids.end(), c,
                                   [](const auto& kid, unsigned char b) { return kid.first < b; }),
                  {c, created});
      nodes_.emplace_back();
      node = created;
    }
    nodes_[node].longest = secret.size();
  }

  // Failure links breadth first: a node's link is the longest proper suffix
  // of its text that is also a prefix of some secret.
  void link() {
    std::deque<std::size_t> queue;
    for (const auto& [c, kid] : nodes_[0].children) queue.push_back(kid);
    while (!queue.empty()) {
      const std::size_t node = queue.front();
      queue.pop_front();
      for (const auto& [c, kid] : nodes_[node].children) {
        std::size_t f = nodes_[node].fail;
        std::optional<std::size_t> target = child(f, c);
        while (!target && f != 0) {
          f = nodes_[f].fail;
          target = child(f, c);
        }
        nodes_[kid].fail = target.value_or(0);
        nodes_[kid].longest = std::max(nodes_[kid].longest, nodes_[nodes_[kid].fail].longest);
        queue.push_back(kid);
      }
    }
  }

  std::vector<Node> nodes_;
};

}  // namespace

std::string redact_connection_url(std::string_view url) {
  std::string out;
  std::size_t copied = 0;
  bool masked = false;
  for (const SecretField& field : find_secret_fields(url)) {
    // Pieces of one password lie side by side, and one mask shows them.
    if (!masked || field.begin != copied) {
      out.append(url.substr(copied, field.begin - copied));
      out.append(kRedactedPassword);
    }
    copied = field.end;
    masked = true;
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

  // Position j is covered when some occurrence [start, e) with e > j
  // starts at or before it: a sweep from the right keeps the least start.
  const std::vector<std::size_t> start = SecretMatcher(distinct).longest_ending_at(text);
  std::vector<char> covered(text.size(), 0);
  std::size_t least = text.size();
  for (std::size_t j = text.size(); j-- > 0;) {
    least = std::min(least, start[j + 1]);
    covered[j] = least <= j;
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
