#pragma once
// A TCP proxy on loopback that breaks the network the ways a real one breaks: traffic dropped
// without a close (a cable pulled, a NAT entry forgotten), connections reset, bytes delayed.
// Put between a client and a real server; one thread of its own does the forwarding.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ombrix::testing {

class FaultProxy {
 public:
  using Clock = std::chrono::steady_clock;

  // Listens on a free loopback port and forwards each connection to 127.0.0.1:`targetPort`.
  explicit FaultProxy(int targetPort);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  int port() const { return port_; }

  // From now on every byte of every connection, both ways, is read and thrown away; nothing is
  // closed. New connections are accepted and treated alike (they never reach the server).
  void Blackhole();
  // Traffic passes again for new connections; the blackholed ones are reset at both ends, as the
  // peers' own time-outs would end them.
  void Restore();
  // Resets every connection at both ends (RST).
  void Reset();
  // While on, each new connection is reset as soon as it is accepted (a broker restarting).
  void Refuse(bool on);
  // Holds every byte for `delay` before passing it on (0: none).
  void Delay(std::chrono::milliseconds delay);
  // The next connection whose client sends basic.consume is blackholed from the read that
  // carried it (the subscription's round trip never ends); the others pass.
  void BlackholeAtNextConsume();

  // When the armed BlackholeAtNextConsume struck, if it did.
  std::optional<Clock::time_point> consumeDropped() const;
  // The first time after `since` that a client closed or reset its end, waited for until `deadline`.
  std::optional<Clock::time_point> awaitClientClose(Clock::time_point since, Clock::time_point deadline) const;
  // When connections were accepted (refused ones too), oldest first.
  std::vector<Clock::time_point> acceptTimes() const;

 private:
  struct Pipe;
  void run();
  void wake();

  int port_ = 0;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  const int targetPort_;

  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  bool stop_ = false;                           // guarded by m_
  bool blackhole_ = false;                      // guarded by m_
  bool restore_ = false;                        // guarded by m_: reset the blackholed pipes
  bool reset_ = false;                          // guarded by m_
  bool armConsume_ = false;                     // guarded by m_
  bool refuse_ = false;                         // guarded by m_
  std::vector<Clock::time_point> acceptTimes_;  // guarded by m_
  std::chrono::milliseconds delay_{0};          // guarded by m_
  std::optional<Clock::time_point> consumeDropped_;  // guarded by m_
  std::vector<Clock::time_point> clientCloses_;  // guarded by m_
  std::thread thread_;
};

}  // namespace ombrix::testing
