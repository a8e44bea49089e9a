#include "postgres/url_redaction.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/text/percent_encoding.hpp"
#include "postgres/connection_faults.hpp"
#include "postgres/connection_text.hpp"
#include "postgres/lookalike_secrets.hpp"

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

bool libpq_refuses(std::string_view text) {
  const std::string copy(text);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(copy.c_str(), &error);
  const bool refused = options == nullptr;
  PQconninfoFree(options);
  PQfreemem(error);
  return refused;
}

// Where the text holds what could be secret, in text order, stretches that
// overlap or touch joined. A password option's value counts even when it
// is empty, so that the shown text never tells an empty password apart.
std::vector<Span> secret_stretches(std::string_view text, const ConnectionReading& reading) {
  std::vector<Span> found;
  found.reserve(reading.options.size() + 1);
  for (const ReadOption& option : reading.options) {
    if (is_password_option(option.keyword)) {
      found.push_back(option.value.written);
      continue;
    }
    const std::vector<Span> inside = find_lookalike_secrets(option.value.text);
    if (inside.empty()) continue;
    ValueWalk walk(option.value, text);
    for (const Span s : inside) {
      const std::size_t begin = walk.written_at(s.begin);
      found.push_back({begin, walk.written_at(s.end)});
    }
  }
  if (reading.url) {
    if (std::optional<Span> password = user_information_password(text)) found.push_back(*password);
  }
  std::sort(found.begin(), found.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::vector<Span> joined;
  for (const Span s : found) {
    if (!joined.empty() && s.begin <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, s.end);
    } else {
      joined.push_back(s);
    }
  }
  return joined;
}

std::string masked(std::string_view text, const std::vector<Span>& stretches) {
  std::string out;
  std::size_t copied = 0;
  for (const Span s : stretches) {
    out.append(text.substr(copied, s.begin - copied));
    out.append(kRedactedPassword);
    copied = s.end;
  }
  out.append(text.substr(copied));
  return out;
}

// A piece, and the piece percent-decoded where that reads: a value libpq
// passes on unread (a database name holding a URL) may be decoded by
// whoever reads it next. A piece equal to the one before is left out (a
// password written as libpq reads it is both the stretch and the value).
void add_piece(std::vector<std::string>& out, std::string piece) {
  if (piece.empty() || (!out.empty() && out.back() == piece)) return;
  std::optional<std::string> decoded = text::percent_decode(piece);
  out.push_back(std::move(piece));
  if (decoded && *decoded != out.back()) out.push_back(std::move(*decoded));
}

// Each stretch as written, and what libpq read from it in each option the
// stretch reaches into: a password that libpq read partly as a host name
// shows in its messages as that host name.
std::vector<std::string> pieces_of(std::string_view text, const std::vector<Span>& stretches,
                                   const std::vector<ReadOption>& options) {
  std::vector<const ReadValue*> values;
  for (const ReadOption& option : options) {
    if (!option.value.written.empty()) values.push_back(&option.value);
  }
  std::sort(values.begin(), values.end(),
            [](const ReadValue* a, const ReadValue* b) { return a->written.begin < b->written.begin; });
  std::vector<std::optional<ValueWalk>> walks(values.size());
  std::vector<std::string> out;
  out.reserve(2 * stretches.size());
  std::size_t first = 0;
  for (const Span s : stretches) {
    if (s.empty()) continue;
    add_piece(out, std::string(text.substr(s.begin, s.end - s.begin)));
    while (first < values.size() && values[first]->written.end <= s.begin) ++first;
    for (std::size_t v = first; v < values.size() && values[v]->written.begin < s.end; ++v) {
      const ReadValue& value = *values[v];
      if (s.begin <= value.written.begin && value.written.end <= s.end) {
        add_piece(out, value.text);  // the whole value, a password most often
        continue;
      }
      // One walk per value, however many stretches lie in it.
      if (!walks[v]) walks[v].emplace(value, text);
      const std::size_t begin = walks[v]->index_at(s.begin);
      add_piece(out, value.text.substr(begin, walks[v]->index_at(s.end) - begin));
    }
  }
  return out;
}

}  // namespace

RedactedUrl::RedactedUrl(std::string_view text) : refusal_(unreadable_bytes(text)) {
  if (!refusal_) {
    const ConnectionReading reading = read_connection_text(text);
    if (libpq_refuses(text)) {
      refusal_ = describe_refusal(text, reading.fault);
    } else if (reading.fault) {
      // libpq reads what the reading here would refuse: no stretch of the
      // text can be told safe to show, and its messages are masked as
      // broadly as can be.
      secrets_ = pieces_of(text, find_lookalike_secrets(text), reading.options);
      shown_ = "(not shown)";
      return;
    } else {
      const std::vector<Span> stretches = secret_stretches(text, reading);
      shown_ = masked(text, stretches);
      secrets_ = pieces_of(text, stretches, reading.options);
      return;
    }
  }
  shown_ = "(not shown: " + *refusal_ + ")";
}

std::string RedactedUrl::mask(std::string_view message) const { return mask_secrets_in(message, secrets_); }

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
