// A TCP relay on 127.0.0.1 that counts a client's round trips to a server: each
// time the client sends after the server has sent (or sends first) is one trip,
// however many writes it takes. The client connects to port() instead of the
// server; every connection made through it counts towards roundTrips().
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

class RoundTripCounter {
 public:
  RoundTripCounter() = default;
  ~RoundTripCounter();  // stop()
  RoundTripCounter(const RoundTripCounter&) = delete;
  RoundTripCounter& operator=(const RoundTripCounter&) = delete;

  // Listens on a free port and relays to 127.0.0.1:serverPort; false when it cannot listen.
  bool start(int serverPort);
  void stop();
  int port() const { return port_; }
  // Waits (up to timeoutMs) until every connection made through the relay has
  // been closed by both sides and its last bytes counted; false if one is still open.
  bool waitIdle(int timeoutMs) const;
  long roundTrips() const { return roundTrips_.load(); }
  void reset() { roundTrips_ = 0; }

 private:
  void relay();
  int serverPort_ = 0;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<long> roundTrips_{0};
  std::atomic<int> open_{0};  // connections being relayed
  std::thread thread_;
};
