#pragma once
// The human-readable console layer: one line per event,
//
//   2026-12-12T13:44:34.123456Z  INFO workflow{instance_id=order-7}:task{attempt=2}: tamzel_runtime::worker: task completed task_id=3fa4...
//
// a UTC timestamp with microseconds, the level right-aligned to five
// columns, the enclosing spans from the outermost as name{fields}:, the
// target, the message and the event's fields. With colour, the level is
// coloured, span names bold, field names italic and punctuation dimmed; the
// same line with its escape sequences removed is the colourless line.
// Without colour not a single escape byte is written. Span entry and exit
// write nothing.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log/layer.hpp"
#include "core/time/instant.hpp"

namespace tamzel::log {

class ConsoleLayer : public Layer {
 public:
  // Receives each complete line, line end included; calls are serialised.
  using Writer = std::function<void(std::string_view line)>;
  using Clock = std::function<UtcInstant()>;

  // Writes to standard output with the system clock.
  explicit ConsoleLayer(bool ansi);
  ConsoleLayer(bool ansi, Writer writer, Clock clock);

  void on_event(const Event& event) override;
  void before_fork() override;
  void after_fork() override;

  // The line for an event at `now`, line end included.
  std::string format(const Event& event, UtcInstant now) const;

 private:
  bool ansi_;
  Writer writer_;
  Clock clock_;
  std::mutex write_mu_;
};

// Writes all of `bytes` to standard output with write(2), retrying after
// interruptions and partial writes; gives up silently on errors.
void write_to_stdout(std::string_view bytes) noexcept;

}  // namespace tamzel::log
