#pragma once
// A TCP forwarder on loopback in front of the test cluster, which a test can
// tell to go silent: while held it neither accepts nor moves a byte, yet
// closes nothing, so to its clients it looks like a server that stopped
// answering (a stopped process, a network that drops everything). Released,
// it forwards what waited meanwhile and carries on.
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamzel::postgres::testing {

class SilentProxy {
 public:
  // Forwards to the host and port of `url`, a postgres:// URL of the
  // cluster; throws when it cannot listen.
  explicit SilentProxy(const std::string& url);
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;
  ~SilentProxy();

  // `url` with the proxy's port in place of the server's.
  std::string url_through(const std::string& url) const;

  // Takes effect before it returns: once hold() is back, nothing more
  // passes until release().
  void hold();
  void release();

 private:
  struct Pair {
    int client;
    int server;
  };
  void loop();
  void wake();
  void accept_one();
  // Moves what is readable on `from` to `to`; false at the end of the
  // stream or on an error.
  static bool pass(int from, int to);

  std::string upstream_host_;
  int upstream_port_ = 0;
  int listener_ = -1;
  int port_ = 0;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::vector<Pair> pairs_;  // the loop thread's alone
  // Held while the loop moves bytes: hold() takes it, so once it has it no
  // transfer is under way and none starts until it is released.
  std::mutex forwarding_;
  std::mutex state_;
  bool held_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tamzel::postgres::testing
