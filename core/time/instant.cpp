/*
 * Implements UtcInstant: construction from Unix seconds and nanoseconds that clamps to
 * kMinSecs..kMaxSecs, saturating arithmetic, conversion between day counts and proleptic Gregorian
 * dates, and RFC 3339 output and parsing. Text output splits seconds into a civil date with
 * civil_from_unix and appends a 3, 6 or 9 digit fraction. The parser walks a Cursor through
 * fixed-width digit groups, the fraction and an offset. It checks field ranges only after all
 * input is read, then converts through days_from_civil and from_unix. Cursor steps return a static
 * message on error and null on success.
 */
#include "core/time/instant.hpp"

#include <cstdio>
#include <ctime>

namespace tamzel {

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is shifted to begin in March so that a leap day is the last day of its year; January
  // and February count in the previous year.
  y -= m <= 2;
  // Floor division for negative years keeps era a whole 400-year block: y=-1 gives era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 in this count. For 1970-01-01: y=1969, era=4, yoe=369,
  // doy=306, doe=135080, and 4*146097+135080-719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilDateTime civil_from_unix(std::int64_t secs) {
  // Floor-split into days and seconds of the day: -1 gives day -1 and 86399 s, which is 23:59:59
  // on 1969-12-31.
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year within the 146097-day era, corrected for the 4-, 100- and 400-year leap cycles.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February of the next civil year,
  // hence the +1 on y.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return {y, m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

UtcInstant UtcInstant::from_unix(std::int64_t secs, std::uint32_t nanos) {
  // Whole seconds in nanos carry first; the bound is checked before the add so secs cannot
  // overflow.
  if (nanos >= Duration::kNanosPerSec) {
    const std::int64_t carry = nanos / Duration::kNanosPerSec;
    nanos %= Duration::kNanosPerSec;
    if (secs > kMaxSecs - carry) return max();
    secs += carry;
  }
  // Out-of-range input clamps to the nearest end instead of failing.
  if (secs > kMaxSecs) return max();
  if (secs < kMinSecs) return min();
  return UtcInstant(secs, nanos);
}

UtcInstant UtcInstant::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return from_unix(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

UtcInstant UtcInstant::saturating_add(Duration d) const {
  // secs_ never exceeds kMaxSecs, so kMaxSecs - secs_ is the room left; a larger d.secs saturates
  // to max().
  if (d.secs > static_cast<std::uint64_t>(kMaxSecs - secs_)) return max();
  std::int64_t s = secs_ + static_cast<std::int64_t>(d.secs);
  std::uint32_t n = nanos_ + d.nanos;
  if (n >= Duration::kNanosPerSec) {
    n -= Duration::kNanosPerSec;
    // A nanosecond carry at the last second also saturates.
    if (s == kMaxSecs) return max();
    ++s;
  }
  return UtcInstant(s, n);
}

UtcInstant UtcInstant::saturating_sub(Duration d) const {
  // secs_ never falls below kMinSecs, so this difference is the room below; a borrow at kMinSecs
  // saturates to min().
  if (d.secs > static_cast<std::uint64_t>(secs_ - kMinSecs)) return min();
  std::int64_t s = secs_ - static_cast<std::int64_t>(d.secs);
  std::uint32_t n;
  if (nanos_ >= d.nanos) {
    n = nanos_ - d.nanos;
  } else {
    if (s == kMinSecs) return min();
    --s;
    n = nanos_ + Duration::kNanosPerSec - d.nanos;
  }
  return UtcInstant(s, n);
}

Duration UtcInstant::duration_since(UtcInstant earlier) const {
  // If earlier is not earlier, the result is zero, so the subtraction below stays non-negative.
  if (*this <= earlier) return {};
  std::uint64_t s = static_cast<std::uint64_t>(secs_ - earlier.secs_);
  std::uint32_t n;
  if (nanos_ >= earlier.nanos_) {
    n = nanos_ - earlier.nanos_;
  } else {
    --s;
    n = nanos_ + Duration::kNanosPerSec - earlier.nanos_;
  }
  return {s, n};
}

namespace {

void append_year(std::string& out, std::int64_t year) {
  char buf[32];
  // Years 0..9999 print as four digits; others get a sign and at least four digits: -1 prints
  // "-0001" and 12345 prints "+12345".
  if (year >= 0 && year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  } else {
    std::snprintf(buf, sizeof buf, "%c%04lld", year < 0 ? '-' : '+',
                  static_cast<long long>(year < 0 ? -year : year));
  }
  out += buf;
}

void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  // The fraction takes the fewest of 3, 6 or 9 digits that hold it exactly: 120000000 ns prints
  // ".120" and 1500 ns prints ".000001500".
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  out += buf;
}

std::string date_time_text(std::int64_t secs, std::uint32_t nanos, char separator) {
  const CivilDateTime c = civil_from_unix(secs);
  std::string out;
  append_year(out, c.year);
  char buf[32];
  std::snprintf(buf, sizeof buf, "-%02u-%02u%c%02u:%02u:%02u", c.month, c.day, separator, c.hour,
                c.minute, c.second);
  out += buf;
  append_fraction(out, nanos);
  return out;
}

}  // namespace

std::string UtcInstant::rfc3339(std::string_view offset) const {
  std::string out = date_time_text(secs_, nanos_, 'T');
  out += offset;
  return out;
}

std::string UtcInstant::display() const {
  std::string out = date_time_text(secs_, nanos_, ' ');
  out += " UTC";
  return out;
}

namespace {

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void bump() { ++i_; }
  std::size_t pos() const { return i_; }
  std::string_view rest() const { return s_.substr(i_); }
  // Exactly n digits.
  const char* digits(unsigned n, std::int64_t& out) {
    // out is built most significant digit first; the cursor stops at the first byte that is not a
    // digit.
    out = 0;
    for (unsigned k = 0; k < n; ++k) {
      if (at_end()) return kTooShort;
      const char c = peek();
      if (c < '0' || c > '9') return kInvalid;
      out = out * 10 + (c - '0');
      bump();
    }
    return nullptr;
  }
  const char* expect(char c) {
    if (at_end()) return kTooShort;
    if (peek() != c) return kInvalid;
    bump();
    return nullptr;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; the parser's range check reaches this only after month has passed.
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Case-insensitive only for ASCII letters; all other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<UtcInstant, std::string> UtcInstant::parse_rfc3339(std::string_view text) {
  Cursor c(text);
  std::int64_t year, month, day, hour, minute, second;
  const char* err = nullptr;
// TZ_TRY returns a step's message as the parse error; the macro is undefined once the offset is
// read.
#define TZ_TRY(expr)               \
  if ((err = (expr)) != nullptr) { \
    return Err(std::string(err));  \
  }
  // Years outside 0000..9999 are written with a sign and at least four
  // digits (the instants we hold reach +262143), so read them back too.
  if (!c.at_end() && (c.peek() == '+' || c.peek() == '-')) {
    const bool negative = c.peek() == '-';
    c.bump();
    TZ_TRY(c.digits(4, year));
    int extra = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // At most five digits beyond the first four are taken, nine in all, so year cannot overflow
      // before the range check.
      if (++extra > 5) return Err(std::string(kOutOfRange));
      year = year * 10 + (c.peek() - '0');
      c.bump();
    }
    if (negative) year = -year;
  } else {
    TZ_TRY(c.digits(4, year));
  }
  TZ_TRY(c.expect('-'));
  TZ_TRY(c.digits(2, month));
  TZ_TRY(c.expect('-'));
  TZ_TRY(c.digits(2, day));
  // Input that ends right after the date is too short rather than invalid.
  if (c.at_end()) return Err(std::string(kTooShort));
  if (c.peek() != 'T' && c.peek() != 't' && c.peek() != ' ') return Err(std::string(kInvalid));
  c.bump();
  TZ_TRY(c.digits(2, hour));
  TZ_TRY(c.expect(':'));
  TZ_TRY(c.digits(2, minute));
  TZ_TRY(c.expect(':'));
  TZ_TRY(c.digits(2, second));
  std::uint32_t nanos = 0;
  if (!c.at_end() && c.peek() == '.') {
    c.bump();
    int count = 0;
    while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
      // Digits past the ninth are read but ignored; fewer than nine are scaled up below, so ".5"
      // gives 500000000.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      c.bump();
    }
    // A dot must be followed by at least one digit.
    if (count == 0) return Err(std::string(c.at_end() ? kTooShort : kInvalid));
    for (int k = count; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset_secs = 0;
  if (c.at_end()) return Err(std::string(kTooShort));
  const char sign = c.peek();
  if (sign == 'Z' || sign == 'z') {
    c.bump();
  } else if (c.rest().size() >= 3 && iequals(c.rest().substr(0, 3), "utc")) {
    for (int k = 0; k < 3; ++k) c.bump();
  } else if (sign == '+' || sign == '-') {
    c.bump();
    std::int64_t oh, om;
    TZ_TRY(c.digits(2, oh));
    TZ_TRY(c.expect(':'));
    TZ_TRY(c.digits(2, om));
    if (oh > 23 || om > 59) return Err(std::string(kOutOfRange));
    // Local time minus the offset gives UTC: 10:00+02:00 has offset_secs 7200 and becomes 08:00Z.
    offset_secs = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  } else {
    return Err(std::string(kInvalid));
  }
#undef TZ_TRY
  // Trailing bytes are reported before field ranges, which are checked only once the whole text
  // has been read.
  if (!c.at_end()) return Err(std::string(kTrailing));
  // Fields are checked as integers before any conversion; short-circuiting reaches days_in_month
  // only for a valid month.
  if (year > 262143 || year < -262144 || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 60) {
    return Err(std::string(kOutOfRange));
  }
  // A leap second folds into the next second's start plus the fraction.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset_secs;
  // An offset can carry a time at the edge of the range past it; clamping
  // would read back an instant other than the one written.
  if (secs > kMaxSecs || secs < kMinSecs) return Err(std::string(kOutOfRange));
  // The range was checked above, and nanos is below 1e9, so from_unix does not clamp or carry
  // here.
  return UtcInstant::from_unix(secs, nanos);
}

}  // namespace tamzel
