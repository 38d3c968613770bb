/*
 * Forwards TCP bytes between clients and a server on the loopback address, and counts how often
 * the talk turns from the server to the client. start() opens the listening socket and a wake
 * pipe, then runs relay() on one thread, which keeps the list of connections to itself and so
 * needs no lock. Other threads follow it through the atomics roundTrips_ and open_. stop() ends
 * the thread through the pipe and closes the shared descriptors only after the join.
 */
#include "round_trip_counter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct Pair {
  int client;
  int server;
  bool serverSpokeLast;
};

// send() may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a vanished peer into false instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    ssize_t sent = send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

RoundTripCounter::~RoundTripCounter() {
  stop();
}

// Binding to port 0 lets the kernel choose, and getsockname() reads the choice back. After a
// failure the descriptors already opened stay in the members until stop().
bool RoundTripCounter::start(int serverPort) {
  serverPort_ = serverPort;
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 ||
      bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_, O_CLOEXEC) != 0)
    return false;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { relay(); });
  return true;
}

void RoundTripCounter::stop() {
  if (thread_.joinable()) {
    char byte = 0;
    if (write(wake_[1], &byte, 1) != 1) {
      // The pipe is ours and empty; a failed write leaves nothing to wake.
    }
    thread_.join();
  }
  for (int* fd : {&listener_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool RoundTripCounter::waitIdle(int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // relay() lowers open_ after counting a connection's last bytes, so zero here means that its
  // trips are already in roundTrips_.
  while (open_.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void RoundTripCounter::relay() {
  std::vector<Pair> pairs;
  char buffer[65536];
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const Pair& pair : pairs) {
      fds.push_back({pair.client, POLLIN, 0});
      fds.push_back({pair.server, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    // Only the pairs that were polled have results in fds.
    const size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      int server = client >= 0 ? connectTo(serverPort_) : -1;
      if (server >= 0) {
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Starting as if the server had spoken makes the client's first bytes count as a trip.
        pairs.push_back({client, server, true});
        ++open_;
      } else if (client >= 0) {
        close(client);
      }
    }
    std::vector<Pair> kept;
    for (size_t i = 0; i < pairs.size(); ++i) {
      Pair pair = pairs[i];
      if (i >= polled) {
        kept.push_back(pair);
        continue;
      }
      bool open = true;
      for (int side = 0; side < 2 && open; ++side) {
        // Two entries precede the pairs, so pair 1 has its client at fds[4] and its server at
        // fds[5].
        const pollfd& ready = fds[2 + 2 * i + static_cast<size_t>(side)];
        if (!(ready.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = recv(ready.fd, buffer, sizeof buffer, 0);
        // An end or error on one side closes both, so the other peer sees the connection end too.
        if (got <= 0) {
          open = false;
          break;
        }
        bool fromClient = side == 0;
        // The first client chunk clears the flag, so further chunks before a reply add nothing.
        if (fromClient && pair.serverSpokeLast) ++roundTrips_;
        pair.serverSpokeLast = !fromClient;
        open = sendAll(fromClient ? pair.server : pair.client, buffer, got);
      }
      if (open) {
        kept.push_back(pair);
      } else {
        close(pair.client);
        close(pair.server);
        --open_;
      }
    }
    pairs = kept;
  }
  for (const Pair& pair : pairs) {
    close(pair.client);
    close(pair.server);
  }
}
