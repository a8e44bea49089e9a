#pragma once
// The process-wide subscriber that the facility tests share: it can be
// installed only once per process, so every test of this binary runs against
// the same filter and layers and clears what they captured first.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log/console.hpp"
#include "core/log/layer.hpp"
#include "core/log/subscriber.hpp"
#include "tests/log/ansi_text.hpp"

namespace tamzel::log::testing {

// The filter every test here runs under.
inline constexpr std::string_view kTestFilter =
    "info,log_test::verbose=trace,log_test::muted=off,[scoped{mode=loud}]=trace";

struct RecordedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::string> fields;      // "name=value"
  std::vector<SpanId> spans;            // outermost first
  std::vector<std::string> span_names;  // outermost first
};

struct RecordedSpan {
  SpanId id;
  std::optional<SpanId> parent;
  std::string name;
  std::vector<std::string> fields;  // as recorded at creation, then each record
  int enters = 0;
  int exits = 0;
  bool closed = false;
  // Order in which the spans closed (1 = first), 0 while open.
  int close_order = 0;
};

// Keeps everything it is told, for the tests to inspect.
class RecordingLayer : public Layer {
 public:
  void on_new_span(const SpanData& span) override;
  void on_record(const SpanData& span, const Field& field) override;
  void on_enter(const SpanData& span) override;
  void on_exit(const SpanData& span) override;
  void on_close(const SpanData& span, UtcInstant end) override;
  void on_event(const Event& event) override;

  void clear();
  std::vector<RecordedEvent> events() const;
  // Events with this message only.
  std::vector<RecordedEvent> events(std::string_view message) const;
  std::optional<RecordedSpan> span(SpanId id) const;
  // Every span recorded since the last clear, in creation order.
  std::vector<RecordedSpan> spans() const;

 private:
  mutable std::mutex mu_;
  std::vector<RecordedEvent> events_;
  std::map<SpanId, RecordedSpan> spans_;
  int closes_ = 0;
};

struct TestLog {
  RecordingLayer* recorder;
  // Lines of the colourless and the coloured console layers.
  std::vector<std::string> plain_lines() const;
  std::vector<std::string> ansi_lines() const;
  // Text handed to the colourless layer's writer, calls concatenated.
  std::string plain_text() const;
  void set_clock(UtcInstant now);
  void clear();
};

// Installs the shared subscriber on first use.
TestLog& test_log();

}  // namespace tamzel::log::testing
