#pragma once
// The queues this process serves, each held in one place with its server, its record and its
// state. A queue is started on a thread of its own, so that no caller (the udev loop above all)
// ever waits for a broker, and a failed start is tried again every 5 seconds until the queue is
// served: a box that boots before the shop's router or during a broker restart serves every
// device once the broker can be reached.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bus/server.hpp"
#include "core/health.hpp"
#include "peripheral/peripheral.hpp"
#include "platform/clock.hpp"

namespace ombrix::core {

// What a queue answers with: the handler of the box's own queue, of a cash drawer or of a printer.
using QueueHandler = std::shared_ptr<const peripheral::Handler>;
using QueueKind = peripheral::Kind;

class Queues {
 public:
  enum class State { Starting, Served, Retrying };

  // Starts serving a queue: its server, or the failure of the step that failed (logged unless
  // `options.quiet`). A fake may return an empty server as a success.
  using Starter = std::function<Result<std::unique_ptr<bus::Server>>(
      const std::string& host, const std::string& queue, bus::Handler action, const bus::ServerOptions& options)>;

  static constexpr std::chrono::seconds kRetryEvery{5};

  Queues(Starter start, platform::Clock& clock) : start_(std::move(start)), clock_(clock) {}
  // Waits for the starts under way (a retry's pause included), then closes every server.
  ~Queues();
  Queues(const Queues&) = delete;
  Queues& operator=(const Queues&) = delete;

  // Serves `queue` on the broker named by `host` with `handler`, and returns at once. A queue held
  // already, in whatever state, keeps its server and its starts: with a handler of the same kind
  // nothing changes; with one of another kind its requests go to the new handler from now on.
  // `options` are the queue's own; only the first start logs a failure.
  void serve(const std::string& host, const std::string& queue, QueueHandler handler, bus::ServerOptions options = {});

  // Whether `queue` is held with a handler of `kind`.
  bool holds(const std::string& queue, QueueKind kind) const;
  // The queue's state; none when it is not held.
  std::optional<State> state(const std::string& queue) const;
  // How many queues are held with a peripheral's handler.
  std::size_t peripherals() const;
  // How many queues are served now: started, not waiting for a retry, and subscribed (a queue
  // without a subscription for a minute is not).
  std::size_t served() const;
  // The started queues that have had no subscription for a minute, each with the broker's reason.
  std::vector<std::pair<std::string, std::string>> waiting() const;

  // Every queue held, by name, for the "health" answer.
  struct View {
    HealthQueue health;
    QueueKind kind;  // of its handler
  };
  std::vector<View> views() const;

  // Stops every queue at once, for the end of the process: no server takes a new request, and
  // each finishes the one in hand (replied to and acknowledged); a queue waiting to be started
  // again is not; a start under way is waited for and its server stopped like the others. No
  // queue is served from then on. Returns whether all of that was over by `deadline`.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Entry {
    std::string host;
    std::string queue;
    bus::ServerOptions options;
    QueueHandler handler;                        // guarded by mutex_; a request in flight keeps its own
    State state = State::Starting;               // guarded by mutex_
    std::optional<Error> unsubscribed;           // guarded by mutex_: why it has no subscription
    std::chrono::steady_clock::time_point unsubscribedSince;  // guarded by mutex_
    QueueCounters counters;                      // guarded by mutex_
    std::unique_ptr<bus::Server> server;         // guarded by mutex_
    bool starting = false;                       // guarded by mutex_: inside start_
    std::thread starter;
  };

  // The starter thread of `entry`: starts until the queue is served or the object goes.
  void keepStarting(Entry& entry);
  bus::Reply handle(Entry& entry, const std::string& request);

  Starter start_;
  platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable startEnded_;                   // a start returned
  std::condition_variable stopEnded_;                    // a server stopped
  bool stopping_ = false;                                // guarded by mutex_
  std::size_t stopsLeft_ = 0;                            // guarded by mutex_
  std::vector<std::thread> stoppers_;                    // made by stop(), joined by the destructor
  std::map<std::string, std::unique_ptr<Entry>> entries_;  // guarded by mutex_; entries are never removed
};

}  // namespace ombrix::core
