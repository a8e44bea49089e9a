#pragma once
// The worker's command queue: room for one command, any number of senders on
// any threads, and one receiver, the worker's actor loop. Sending never
// waits: a full queue or a loop that has ended drops the command. The queue
// closes when the last sender goes (the loop treats that like a shutdown
// command) and when the loop ends (later commands are dropped).
//
// The loop does not take a command by waiting for it: it waits until one is
// there (ready), then takes it (try_receive). A wait that loses a race to the
// poll timer is cancelled without taking anything, so no command is lost.
//
// A command, or the last sender's going, also asks for the loop's stop: the
// store calls the loop runs under it end at once, wherever the store is.
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/async.hpp"
#include "core/base/stop.hpp"
#include "core/base/wait_slot.hpp"
#include "core/time/duration.hpp"

namespace tamzel::runtime::worker {

enum class WorkerCommand { Shutdown };

class CommandChannel {
 public:
  enum class Received { Nothing, Command, Closed };

  // For a loop on `runtime`.
  static std::shared_ptr<CommandChannel> make(const boost::asio::any_io_executor& runtime);

  // Any thread. False when the queue is full or the loop has ended.
  bool try_send(WorkerCommand command);
  // Any thread: every sender is gone.
  void close_sending();

  // The loop's side. Takes the waiting command, or reports a closed queue.
  Received try_receive();
  // Completes once try_receive would not answer Nothing; cancellable.
  Async<void> ready();
  // Whether try_receive would not answer Nothing; takes nothing.
  bool has_news();
  // The loop has ended: the queue takes no more commands.
  void close_receiving();

  // Asked for with the first command, or when every sender is gone.
  const Stop& stop() const { return stop_; }

 private:
  explicit CommandChannel(const boost::asio::any_io_executor& runtime) : stop_(runtime) {}
  // Asks for the stop unless the loop has ended (its runtime may be gone).
  void stop_locked() const;
  bool has_news_locked() const { return command_.has_value() || sending_closed_; }
  void wake();

  std::mutex mu_;
  std::optional<WorkerCommand> command_;
  bool sending_closed_ = false;
  bool receiving_closed_ = false;
  WaitSlot<> slot_;
  std::weak_ptr<CommandChannel> self_;
  Stop stop_;
};

// The sending end held by the worker's handle; the queue closes when it goes.
class CommandSender {
 public:
  explicit CommandSender(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
  CommandSender(CommandSender&&) noexcept = default;
  CommandSender& operator=(CommandSender&&) = delete;
  CommandSender(const CommandSender&) = delete;
  ~CommandSender() {
    if (channel_) channel_->close_sending();
  }

  bool try_send(WorkerCommand command) const { return channel_->try_send(command); }

 private:
  std::shared_ptr<CommandChannel> channel_;
};

// The receiving end owned by the actor loop; the queue stops taking commands
// when it goes, however the loop ends.
class CommandReceiver {
 public:
  explicit CommandReceiver(std::shared_ptr<CommandChannel> channel) : channel_(std::move(channel)) {}
  CommandReceiver(CommandReceiver&&) noexcept = default;
  CommandReceiver& operator=(CommandReceiver&&) = delete;
  CommandReceiver(const CommandReceiver&) = delete;
  ~CommandReceiver() {
    if (channel_) channel_->close_receiving();
  }

  CommandChannel::Received try_receive() const { return channel_->try_receive(); }
  Async<void> ready() const { return channel_->ready(); }
  bool has_news() const { return channel_->has_news(); }
  const Stop& stop() const { return channel_->stop(); }

 private:
  std::shared_ptr<CommandChannel> channel_;
};

// Waits `span` unless a command comes first (taking nothing); true when
// one did.
Async<bool> command_within(const CommandReceiver& commands, Duration span);

}  // namespace tamzel::runtime::worker
