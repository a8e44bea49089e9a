/*
 * Builds one console line per event and writes it. format assembles the timestamp, padded level,
 * span chain, target, message and fields through LineBuilder. LineBuilder wraps a styled piece in
 * an escape sequence and a reset only when colour is on. on_event formats outside the lock and
 * hands the finished line to the writer under write_mu_. before_fork and after_fork hold that same
 * mutex across a process fork, so no other thread holds it mid-write while the fork happens.
 */
#include "core/log/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tamzel::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";  // magenta
    case Level::Debug: return "\x1b[34m";  // blue
    case Level::Info: return "\x1b[32m";   // green
    case Level::Warn: return "\x1b[33m";   // yellow
    case Level::Error: return "\x1b[31m";  // red
  }
  // A level outside the switch gets an empty style, so it is written uncoloured.
  return {};
}

// RFC 3339 in UTC with exactly six fraction digits, whatever their value, so
// that the columns after it line up.
void append_timestamp(std::string& out, UtcInstant t) {
  const CivilDateTime c = civil_from_unix(t.unix_secs());
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ",
                              static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second,
                              t.subsec_nanos() / 1000);
  // A failed snprintf returns a negative count and leaves the timestamp out.
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

class LineBuilder {
 public:
  LineBuilder(std::string& out, bool ansi) : out_(out), ansi_(ansi) {}

  void styled(std::string_view style, std::string_view text) {
    if (ansi_) out_ += style;
    out_ += text;
    // Resetting after each styled piece keeps its style from running into the plain text that
    // follows.
    if (ansi_) out_ += kReset;
  }
  void plain(std::string_view text) { out_ += text; }

  void field(const Field& f) {
    styled(kItalic, f.name);
    styled(kDim, "=");
    // The field value is appended as is, without any style.
    f.value.append_to(out_);
  }

 private:
  std::string& out_;
  bool ansi_;
};

}  // namespace

void write_to_stdout(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked for. The loop drops the written prefix and retries
    // with the rest. It retries after EINTR and gives up on any other error.
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

ConsoleLayer::ConsoleLayer(bool ansi) : ConsoleLayer(ansi, &write_to_stdout, &UtcInstant::now) {}

ConsoleLayer::ConsoleLayer(bool ansi, Writer writer, Clock clock)
    : ansi_(ansi), writer_(std::move(writer)), clock_(std::move(clock)) {}

std::string ConsoleLayer::format(const Event& event, UtcInstant now) const {
  std::string out;
  out.reserve(160);
  LineBuilder line(out, ansi_);

  std::string ts;
  append_timestamp(ts, now);
  line.styled(kDim, ts);
  line.plain(" ");

  const std::string_view name = level_name(event.metadata.level);
  // Pads the level name on the left to five columns: "INFO" becomes " INFO" and "ERROR" stays as
  // it is.
  std::string padded(5 - name.size(), ' ');
  padded += name;
  line.styled(level_colour(event.metadata.level), padded);
  line.plain(" ");

  std::vector<const SpanData*> spans;
  // Follows parent links from the innermost span, then reads the list in reverse so the outermost
  // span comes first.
  for (const SpanData* s = event.span; s; s = s->parent()) spans.push_back(s);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    const SpanData& span = **it;
    line.styled(kBold, span.name());
    bool first = true;
    span.for_each_field([&](const Field& f) {
      // Braces appear only when the span has at least one field, so a span without fields prints
      // as name: alone.
      if (first) {
        line.styled(kBold, "{");
      } else {
        line.plain(" ");
      }
      first = false;
      line.field(f);
    });
    if (!first) line.styled(kBold, "}");
    line.styled(kDim, ":");
  }
  if (!spans.empty()) line.plain(" ");

  std::string target(event.metadata.target);
  target += ':';
  line.styled(kDim, target);
  line.plain(" ");
  line.plain(event.message);
  // A space goes before the first field only when there is a message, so an empty message gives
  // "target: k=v".
  bool separate = !event.message.empty();
  for (const Field& f : event.fields) {
    if (separate) line.plain(" ");
    separate = true;
    line.field(f);
  }
  // The line end is appended outside the builder, so it is never styled.
  out += '\n';
  return out;
}

void ConsoleLayer::on_event(const Event& event) {
  // Formatted before taking the lock: only the write itself is serialised,
  // and it hands over the whole line at once.
  const std::string text = format(event, clock_());
  // Only the writer call runs under the lock, so lines from different threads never interleave.
  std::lock_guard lock(write_mu_);
  writer_(text);
}

void ConsoleLayer::before_fork() { write_mu_.lock(); }
void ConsoleLayer::after_fork() { write_mu_.unlock(); }

}  // namespace tamzel::log
