/*
 * Parses textual filter directives and matches them. parse_directive accepts a bare level, a
 * target, target=level, or target[span{field=value,...}]=level. It trims blanks and rejects
 * structural characters in names, with an error that quotes the offending piece. Field values are
 * compiled into patterns by FieldMatch::make. Directive's matchers check a target prefix, an
 * optional span name, and that each wanted field appears among a span's fields.
 */
#include "core/log/directive.hpp"

namespace tamzel::log {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  // Empty or all-blank input gives an empty view.
  if (first == std::string_view::npos) return {};
  // The length runs from the first to the last non-blank character inclusive: " ab " gives first 1
  // and last 2, so length 2 and "ab".
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Targets, span names and field names are plain identifiers-with-paths
// ("tamzel_runtime::worker", "db.save_snapshot"); the characters that
// structure a directive (and blanks) cannot appear in them.
bool is_valid_name(std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '[': case ']': case '{': case '}': case '=': case ',': case ' ': case '\t':
      case '\r': case '\n':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

Result<LevelFilter, std::string> parse_level(std::string_view text) {
  if (auto level = parse_level_filter(text)) return *level;
  return Err(std::string("invalid level ") + quoted(text) +
             ", expected one of trace, debug, info, warn, error, off");
}

Result<std::vector<FieldMatch>, std::string> parse_fields(std::string_view text) {
  std::vector<FieldMatch> out;
  // A field list of only blanks, as in "{ }", is rejected before any splitting.
  if (trim(text).empty()) return Err(std::string("empty field filter \"{}\""));
  std::size_t start = 0;
  // The <= lets the piece after the last comma be read. Then end is size and start becomes size+1,
  // which ends the loop. A trailing comma yields an empty piece and so an invalid field name.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    const std::size_t eq = part.find('=');
    // With no '=', eq is npos, so the whole piece is the name and the value stays unset.
    const std::string_view name = trim(part.substr(0, eq));
    if (name.empty() || !is_valid_name(name)) return Err("invalid field name in " + quoted(part));
    std::optional<std::string> value;
    // The value is trimmed: "a= x " gives "x", and "a=" gives an empty value, which is still
    // compiled as a pattern.
    if (eq != std::string_view::npos) value = std::string(trim(part.substr(eq + 1)));
    auto field = FieldMatch::make(std::string(name), std::move(value));
    if (!field) return Err("invalid field filter " + quoted(part) + ": " + field.error());
    out.push_back(std::move(field).value());
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<FieldMatch, std::string> FieldMatch::make(std::string name, std::optional<std::string> value) {
  // A field without a value matches any value of that name.
  if (!value) return FieldMatch(std::move(name), std::nullopt, std::nullopt);
  auto pattern = FieldPattern::compile(*value);
  if (!pattern) return Err(std::move(pattern).error());
  return FieldMatch(std::move(name), std::move(value), std::move(pattern).value());
}

bool FieldMatch::matches(const Value& value) const {
  if (!pattern_) return true;
  const std::string text = value.text();
  // Literal equality is checked first, then a whole-text pattern match, so a value passes by
  // either.
  return text == *value_ || pattern_->matches_whole(text);
}

bool Directive::matches_target(std::string_view target_name) const {
  // This is a prefix test, so the target "tamzel" also matches "tamzel_runtime::worker", and an
  // empty target matches every target.
  return target_name.starts_with(target);
}

bool Directive::matches_span(const Metadata& meta, std::span<const Field> span_fields) const {
  if (!matches_target(meta.target)) return false;
  if (span && *span != meta.name) return false;
  // Each wanted field needs some span field with the same name and a matching value. Order does
  // not matter, and an empty list passes.
  for (const FieldMatch& want : fields) {
    bool found = false;
    for (const Field& have : span_fields) {
      if (have.name == want.name() && want.matches(have.value)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

Result<Directive, std::string> parse_directive(std::string_view piece) {
  const std::string_view text = trim(piece);
  if (text.empty()) return Err(std::string("empty directive"));
  Directive d;
  d.level = LevelFilter::at(Level::Trace);  // a target alone enables every level

  const std::size_t open = text.find('[');
  if (open == std::string_view::npos) {
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      // A bare level sets the default; anything else is a target.
      if (auto level = parse_level_filter(text)) {
        d.level = *level;
        return d;
      }
      if (!is_valid_name(text)) return Err("invalid target " + quoted(text));
      d.target = std::string(text);
      return d;
    }
    const std::string_view target = trim(text.substr(0, eq));
    // "=info" is rejected because the target before "=" is empty.
    if (target.empty()) return Err("missing target before \"=\" in " + quoted(text));
    if (!is_valid_name(target)) return Err("invalid target " + quoted(target));
    auto level = parse_level(trim(text.substr(eq + 1)));
    if (!level) return Err(std::move(level).error());
    d.target = std::string(target);
    d.level = *level;
    return d;
  }

  const std::string_view target = trim(text.substr(0, open));
  if (!is_valid_name(target)) return Err("invalid target " + quoted(target));
  d.target = std::string(target);

  // The span part runs to the last "]", so field values may hold brackets
  // (regular expressions such as [0-9]+).
  const std::size_t close = text.rfind(']');
  // A "]" before the "[", as in "a]b[c", counts as unclosed.
  if (close == std::string_view::npos || close < open) return Err("unclosed \"[\" in " + quoted(text));
  const std::string_view tail = trim(text.substr(close + 1));
  if (!tail.empty()) {
    // After "]" only "=level" may follow, as in "t[s]=warn". Without it the level stays Trace.
    if (tail.front() != '=') return Err("unexpected text after \"]\" in " + quoted(text));
    auto level = parse_level(trim(tail.substr(1)));
    if (!level) return Err(std::move(level).error());
    d.level = *level;
  }

  const std::string_view inner = text.substr(open + 1, close - open - 1);
  // The first '{' splits the span name from the fields. The rest must end with '}', which is
  // stripped before the fields are split.
  const std::size_t brace = inner.find('{');
  std::string_view name = inner;
  if (brace != std::string_view::npos) {
    name = inner.substr(0, brace);
    const std::string_view rest = trim(inner.substr(brace + 1));
    if (rest.empty() || rest.back() != '}') return Err("unclosed \"{\" in " + quoted(text));
    auto fields = parse_fields(rest.substr(0, rest.size() - 1));
    if (!fields) return Err(std::move(fields).error());
    d.fields = std::move(fields).value();
  }
  name = trim(name);
  if (!is_valid_name(name)) return Err("invalid span name " + quoted(name));
  // An empty span name leaves span unset, so "t[{id=1}]" filters by fields alone.
  if (!name.empty()) d.span = std::string(name);
  if (!d.is_span_scoped()) return Err("empty span filter in " + quoted(text));
  return d;
}

}  // namespace tamzel::log
