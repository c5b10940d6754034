/*
 * Forwards loopback TCP connections to a target port and injects network faults on the way. The
 * public methods set flags under a mutex and mostly wake a single thread through an eventfd; that
 * thread owns the sockets of the connections and applies the flags at the top of each poll pass.
 * Bytes read from one side are queued with a due time and sent to the other side once it has come.
 * A small AMQP frame parser watches the client's bytes, so that a connection can go silent at the
 * moment it subscribes. Observations flow back through timestamps under the same mutex.
 */
#include "support/fault_proxy.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ombrix::testing {
namespace {

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closes with an RST rather than a FIN.
void resetClose(int fd) {
  // Pipes hold -1 for a side that was never connected or is already closed.
  if (fd < 0) return;
  // Lingering for zero seconds makes close discard unsent data and send the RST.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Reads `n` bytes from `at`, most significant first: 00 3C gives 60. The caller ensures they are
// there; the cast keeps bytes from 0x80 up from being sign-extended.
std::uint32_t be(const std::string& s, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

// One client connection and its server side. It lives on the stack of run() and is touched by that
// thread alone, so it needs no lock.
struct FaultProxy::Pipe {
  int client = -1;
  int server = -1;  // -1: never connected, or closed by the server while blackholed
  bool blackholed = false;
  bool dead = false;
  // Bytes on their way and when they may go: [0] client to server, [1] server to client.
  std::deque<std::pair<Clock::time_point, std::string>> out[2];
  // Where the client's frames stand: the protocol header, then frames (type, channel, size,
  // payload, end); a method frame's payload begins with its class and method ids.
  std::size_t protocolLeft = 8;
  // Payload and end bytes still to pass over before the next frame header.
  std::size_t skip = 0;
  // The frame header gathered so far, kept between calls because a read may end anywhere in a
  // frame.
  std::string head;

  // Whether these bytes of the client carry basic.consume (class 60, method 20).
  bool carriesConsume(const char* data, std::size_t n) {
    bool found = false;
    for (std::size_t i = 0; i < n;) {
      if (protocolLeft > 0) {
        std::size_t k = std::min(protocolLeft, n - i);
        protocolLeft -= k, i += k;
      } else if (skip > 0) {
        std::size_t k = std::min(skip, n - i);
        skip -= k, i += k;
      } else {
        head.push_back(data[i++]);
        // Seven bytes make a full header: type (1), channel (2), size (4, at offset 3).
        if (head.size() == 7) {
          const std::uint32_t size = be(head, 3, 4);
          // Not a method frame, or too short to hold both ids: pass over the payload and the end
          // byte.
          if (head[0] != 1 || size < 4) skip = size + 1, head.clear();
        } else if (head.size() == 11) {
          if (be(head, 7, 2) == 60 && be(head, 9, 2) == 20) found = true;
          // Four payload bytes are already in `head`. A payload of 20 leaves 16 and the end byte,
          // 17 in all.
          skip = be(head, 3, 4) - 4 + 1;
          head.clear();
        }
      }
    }
    return found;
  }
};

FaultProxy::FaultProxy(int targetPort) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel pick a free port; getsockname then tells which.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fault proxy: cannot listen");
  port_ = ntohs(a.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since run() uses both descriptors at once.
  thread_ = std::thread([this] { run(); });
}

FaultProxy::~FaultProxy() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  wake();
  // The descriptors may be closed only after the thread that polls them has ended.
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

// Makes poll() return. Several wakes before the thread reads the counter merge into one, which is
// enough because the flags hold the state.
void FaultProxy::wake() {
  std::uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;
}

void FaultProxy::Blackhole() {
  {
    std::lock_guard lock(m_);
    blackhole_ = true;
  }
  wake();
}

void FaultProxy::Restore() {
  {
    std::lock_guard lock(m_);
    blackhole_ = false;
    // A one-time request, unlike `blackhole_`, which is a lasting state; run() clears it when it
    // takes it.
    restore_ = true;
  }
  wake();
}

void FaultProxy::Reset() {
  {
    std::lock_guard lock(m_);
    reset_ = true;
  }
  wake();
}

void FaultProxy::Delay(std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(m_);
    delay_ = delay;
  }
  wake();
}

void FaultProxy::BlackholeAtNextConsume() {
  {
    std::lock_guard lock(m_);
    armConsume_ = true;
    // Forgets an earlier strike, so that consumeDropped() speaks of this arming.
    consumeDropped_.reset();
  }
  wake();
}

std::optional<FaultProxy::Clock::time_point> FaultProxy::consumeDropped() const {
  std::lock_guard lock(m_);
  return consumeDropped_;
}

// Searches the recorded closes before waiting, so one that happened before the call but not before
// `since` is found at once.
std::optional<FaultProxy::Clock::time_point> FaultProxy::awaitClientClose(Clock::time_point since,
                                                                         Clock::time_point deadline) const {
  std::unique_lock lock(m_);
  std::optional<Clock::time_point> found;
  changed_.wait_until(lock, deadline, [&] {
    for (auto t : clientCloses_)
      if (t >= since) return found = t, true;
    return false;
  });
  return found;
}

// Needs no wake: the flag is read at the moment a connection is accepted.
void FaultProxy::Refuse(bool on) {
  std::lock_guard lock(m_);
  refuse_ = on;
}

std::vector<FaultProxy::Clock::time_point> FaultProxy::acceptTimes() const {
  std::lock_guard lock(m_);
  return acceptTimes_;
}

void FaultProxy::run() {
  std::list<Pipe> pipes;
  char buf[65536];
  for (;;) {
    bool blackhole, restore, reset, arm;
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(m_);
      if (stop_) break;
      // Copies the flags and clears the one-time ones under one lock, so a request made meanwhile
      // is kept for the next pass.
      blackhole = blackhole_, restore = restore_, reset = reset_, arm = armConsume_, delay = delay_;
      restore_ = reset_ = false;
    }
    for (auto& p : pipes) {
      // Restore also resets a pipe silenced by the consume trigger, as it goes by the pipe's own
      // mark.
      if (reset || (restore && p.blackholed)) {
        resetClose(p.client), resetClose(p.server);
        p.client = p.server = -1;
        p.dead = true;
      } else if (blackhole && !p.blackholed) {
        p.blackholed = true;
      }
      // Bytes still held back by a delay are lost too.
      if (p.blackholed) p.out[0].clear(), p.out[1].clear();
    }
    pipes.remove_if([](const Pipe& p) { return p.dead; });

    const auto now = Clock::now();
    // Layout: wake, listener, then client and server of each pipe in list order. The loop after
    // poll() relies on it.
    std::vector<pollfd> fds = {{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
    auto next = now + std::chrono::hours(1);
    for (auto& p : pipes) {
      short toClient = POLLIN, toServer = POLLIN;
      for (int d = 0; d < 2; ++d) {
        if (p.out[d].empty()) continue;
        // Asks for POLLOUT only when a chunk is due; a writable socket would otherwise end every
        // poll() at once.
        if (p.out[d].front().first <= now) (d == 0 ? toServer : toClient) |= POLLOUT;
        else next = std::min(next, p.out[d].front().first);
      }
      fds.push_back({p.client, toClient, 0});
      fds.push_back({p.server, toServer, 0});  // a negative fd is ignored
    }
    // Rounded up: a chunk due in 0.4 ms gives 1, where 0 would spin until it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(ms, 0, 3600000)));
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      ssize_t n = ::read(wakeFd_, &count, sizeof count);
      (void)n;
    }
    const std::size_t polled = pipes.size();  // those accepted below have no entry in `fds` yet
    if (fds[1].revents & POLLIN) {
      for (int fd; (fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
        bool refuse;
        {
          std::lock_guard lock(m_);
          acceptTimes_.push_back(Clock::now());
          refuse = refuse_;
        }
        if (refuse) {
          resetClose(fd);
          continue;
        }
        Pipe p;
        p.client = fd;
        // Under a blackhole the server side stays -1, and the client sees a connection that was
        // accepted but never answers.
        p.blackholed = blackhole;
        if (!blackhole) {
          p.server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
          if (::connect(p.server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(p.server), ::close(fd);
            continue;
          }
          // Set only after connect(), which therefore blocks and gives its result directly.
          nonBlocking(p.server);
        }
        pipes.push_back(std::move(p));
      }
    }
    std::size_t i = 2;
    const auto at = Clock::now();
    auto it = pipes.begin();
    for (std::size_t k = 0; k < polled; ++k, ++it) {
      Pipe& p = *it;
      const short c = fds[i].revents, s = fds[i + 1].revents;
      i += 2;
      if (c & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(p.client, buf, sizeof buf);
        // End of stream or a real error ends both sides; EAGAIN merely means nothing to read.
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
          resetClose(p.client), resetClose(p.server);
          p.client = p.server = -1;
          p.dead = true;
          std::lock_guard lock(m_);
          clientCloses_.push_back(at);
          changed_.notify_all();
          continue;
        }
        if (n > 0) {
          // Runs for every read, armed or not, because the parser loses its place in the frames if
          // it misses bytes.
          const bool consume = p.carriesConsume(buf, static_cast<std::size_t>(n));
          if (!p.blackholed && arm && consume) {
            p.blackholed = true;
            p.out[0].clear(), p.out[1].clear();
            // Clears the local copy too, so a second pipe subscribing in this same pass is left
            // alone.
            arm = false;
            std::lock_guard lock(m_);
            armConsume_ = false;
            consumeDropped_ = at;
          }
          // With no delay the chunk is already due and goes out further down in this pass.
          if (!p.blackholed) p.out[0].emplace_back(at + delay, std::string(buf, static_cast<std::size_t>(n)));
        }
      }
      if (p.server >= 0 && (s & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(p.server, buf, sizeof buf);
        if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
          // The server's close reaches the client, unless the link is silent.
          ::close(p.server);
          p.server = -1;
          if (!p.blackholed) {
            ::close(p.client);
            p.client = -1;
            p.dead = true;
          }
          continue;
        }
        if (n > 0 && !p.blackholed) p.out[1].emplace_back(at + delay, std::string(buf, static_cast<std::size_t>(n)));
      }
      for (int d = 0; d < 2; ++d) {
        const int fd = d == 0 ? p.server : p.client;
        // Only the front is looked at, so order holds even if the delay was shortened between two
        // chunks.
        while (fd >= 0 && !p.out[d].empty() && p.out[d].front().first <= at) {
          auto& chunk = p.out[d].front().second;
          ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n < 0) break;
          chunk.erase(0, static_cast<std::size_t>(n));
          // After a partial send the rest stays in front, still due, and the next poll() waits for
          // room.
          if (!chunk.empty()) break;
          p.out[d].pop_front();
        }
      }
    }
    // Dead pipes are removed only here, since removing one inside the loop would shift the others
    // against `fds`.
    pipes.remove_if([](const Pipe& p) { return p.dead; });
  }
  for (auto& p : pipes) resetClose(p.client), resetClose(p.server);
}

}  // namespace ombrix::testing
