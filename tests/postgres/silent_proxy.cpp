#include "tests/postgres/silent_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tamzel::postgres::testing {

namespace {

// The host:port part of postgres://user:password@host:port/database.
std::pair<std::size_t, std::size_t> authority_of(const std::string& url) {
  const std::size_t at = url.find('@');
  const std::size_t start = at == std::string::npos ? url.find("://") + 3 : at + 1;
  return {start, url.find('/', start)};
}

int connect_to(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SilentProxy::SilentProxy(const std::string& url) {
  const auto [start, end] = authority_of(url);
  const std::string authority = url.substr(start, end - start);
  const std::size_t colon = authority.rfind(':');
  upstream_host_ = authority.substr(0, colon);
  upstream_port_ = std::stoi(authority.substr(colon + 1));

  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("the proxy cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("the proxy cannot make its wake-up pipe");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  thread_ = std::thread([this] { loop(); });
}

SilentProxy::~SilentProxy() {
  {
    std::lock_guard lock(state_);
    stopping_ = true;
  }
  wake();
  thread_.join();
  for (const Pair& p : pairs_) {
    ::close(p.client);
    ::close(p.server);
  }
  ::close(listener_);
  ::close(wake_read_);
  ::close(wake_write_);
}

std::string SilentProxy::url_through(const std::string& url) const {
  const auto [start, end] = authority_of(url);
  const std::string authority = url.substr(start, end - start);
  return url.substr(0, start) + authority.substr(0, authority.rfind(':') + 1) + std::to_string(port_) +
         url.substr(end);
}

void SilentProxy::hold() {
  {
    std::lock_guard lock(state_);
    held_ = true;
  }
  wake();
  // A round of forwarding that began before the flag was raised ends first.
  std::lock_guard wait_for_round(forwarding_);
}

void SilentProxy::release() {
  {
    std::lock_guard lock(state_);
    held_ = false;
  }
  wake();
}

void SilentProxy::wake() {
  const char byte = 0;
  [[maybe_unused]] const auto written = ::write(wake_write_, &byte, 1);
}

void SilentProxy::accept_one() {
  const int client = ::accept(listener_, nullptr, nullptr);
  if (client < 0) return;
  const int server = connect_to(upstream_host_, upstream_port_);
  if (server < 0) {
    ::close(client);
    return;
  }
  pairs_.push_back({client, server});
}

bool SilentProxy::pass(int from, int to) {
  char buf[65536];
  const ssize_t n = ::read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t w = ::write(to, buf + sent, static_cast<std::size_t>(n - sent));
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

void SilentProxy::loop() {
  while (true) {
    bool held = false;
    {
      std::lock_guard lock(state_);
      if (stopping_) return;
      held = held_;
    }
    // Held, the proxy watches nothing but its wake-up pipe: connections
    // wait in the listen backlog and bytes in the kernel's buffers.
    std::vector<pollfd> fds{{wake_read_, POLLIN, 0}};
    if (!held) {
      fds.push_back({listener_, POLLIN, 0});
      for (const Pair& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      char drain[64];
      [[maybe_unused]] const auto n = ::read(wake_read_, drain, sizeof drain);
    }
    std::lock_guard round(forwarding_);
    {
      std::lock_guard lock(state_);
      if (held_ || stopping_) continue;
    }
    if (held) continue;
    // fds[2 + 2i] and fds[3 + 2i] belong to pairs_[i] as it was when polled.
    std::vector<Pair> kept;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      const Pair p = pairs_[i];
      const bool client_ok = fds[2 + 2 * i].revents == 0 || pass(p.client, p.server);
      const bool server_ok = fds[3 + 2 * i].revents == 0 || pass(p.server, p.client);
      if (client_ok && server_ok) {
        kept.push_back(p);
      } else {
        ::close(p.client);
        ::close(p.server);
      }
    }
    pairs_ = std::move(kept);
    if (fds[1].revents != 0) accept_one();
  }
}

}  // namespace tamzel::postgres::testing
