// TAMZEL_LOG values and the field values their patterns are matched
// against: parsing never crashes or recurses deeply, and matching takes
// linear time (libFuzzer's -timeout catches a slow input).
// Input: the filter text, a byte 0xff, then a field value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/log/field_pattern.hpp"
#include "core/log/filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamzel::log;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\xff');
  const std::string_view filter_text = input.substr(0, split);
  const std::string_view value = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  if (auto pattern = FieldPattern::compile(filter_text)) (void)pattern->matches_whole(value);

  auto filter = Filter::parse(filter_text);
  if (!filter) return 0;
  static constexpr Metadata kSpan{Kind::Span, Level::Info, "tamzel_runtime::execution", "workflow"};
  const Field fields[] = {{"instance_id", std::string(value)}, {"attempt", std::uint64_t{size}}};
  const auto decision = filter->span_decision(kSpan, fields, LevelFilter::off());
  static constexpr Metadata kEvent{Kind::Event, Level::Debug, "tamzel_runtime::execution", ""};
  (void)filter->event_enabled(kEvent, decision.scope);
  (void)filter->interest(kSpan);
  return 0;
}
