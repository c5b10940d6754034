#pragma once
// A broker queue as a request/reply endpoint: each request's body goes to the queue's handler and
// the handler's text goes back to the request's reply-to queue under its correlation id.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "bus/amqp.hpp"
#include "bus/request_memory.hpp"
#include "platform/error.hpp"

namespace ombrix::bus {

// A request handler's answer: the reply text, and an error that never reaches the requester;
// the reply goes as "text/plain" unless `contentType` names another type.
struct Reply : std::pair<std::string, std::optional<Error>> {
  using pair::pair;
  std::optional<std::string> contentType;
};
using Handler = std::function<Reply(const std::string& request)>;

// What became of one request, told to ServerOptions::handled once its reply is known (before it
// is published). `error` is the handler's; a reply answered again from memory has none.
struct Outcome {
  const std::string& reply;
  const std::optional<Error>& error;
  bool fromMemory = false;
};

// The software version, as the device answers "version".
extern const std::string_view version;

// The device's own handler: logs every request; "version" gives `version`, anything else
// "unknown action".
Reply Action(const std::string& arg);
// The same, with `health` (when given) answering "health".
Reply DeviceAction(const std::string& arg, const std::function<Reply()>& health);

// A request delivered this many times without an acknowledgement on a quorum queue (its handling
// ends the process every time) is taken out of the queue by the broker and dead-lettered, through
// the default exchange, to kDeadLetterQueue, which the chain declares once for all its boxes;
// without that queue the broker drops it.
inline constexpr int kDeliveryLimit = 20;
inline constexpr std::string_view kDeadLetterQueue = "ombrix-dead-letters";

// The arguments a served queue is declared with, at the start and after every recovery: a classic
// queue (one node's); or a quorum queue (replicated over a cluster's nodes), on which one consumer
// at a time is served as the exclusive consumer is on a classic queue, so that a second box with
// the same id waits instead of taking every other request, with the delivery limit above.
Table QueueArguments(bool quorum);
// The type the broker has for a queue whose declaration (as a quorum queue when `declaredQuorum`)
// it refused for its type; none for any other error. The broker names the first argument that
// differs, and compares the dead-letter and single-consumer arguments before the type: a
// declaration as a classic queue that it refuses for one of those, which the queue has, means a
// quorum queue as this service declares it. A quorum declaration refused for one that the queue
// lacks says nothing sure of the type.
std::optional<std::string> RefusedQueueType(const Error& error, bool declaredQuorum);

// How a server is started; room for options of one queue.
struct ServerOptions {
  DialSettings dial;
  // Serves a quorum queue (QueueArguments) instead of a classic one.
  bool quorum = false;
  // A failed start is only returned, not logged: for the silent retries of a queue whose first
  // failure was logged already.
  bool quiet = false;
  // Where the handled requests are also kept (request_memory.hpp), so that a redelivery after a
  // restart is still recognised; in RAM only when empty.
  std::filesystem::path memoryFile;
  // A queue without a subscription for this long (deleted and not declarable, refused, consumed
  // exclusively elsewhere, the broker out of reach) is logged once, with the broker's reason, and
  // `subscription` is told; it is told again, with none, once the queue is served again.
  std::chrono::milliseconds unsubscribedAfter{60000};
  std::function<void(const std::optional<Error>& missing)> subscription;
  // Told of every request's outcome, on the consumer thread: keep it short.
  std::function<void(const Outcome&)> handled;
};

// One served queue. Threads: the consumer thread takes one delivery at a time from the delivery
// stream (re-subscribing there after a loss), runs the handler (unless the request is a
// redelivery of one it remembers handling: then the same reply goes again), publishes the reply and
// acknowledges, so the requests of a queue are handled one after another while every queue has
// its own connection and connection thread (I/O and recovery) and runs in parallel with the
// others. The threads are named after the queue.
class Server {
 public:
  // Connects, opens a channel, declares `queue`, sets the prefetch and starts consuming. A failed
  // step is logged as "<step>: <error>", what was opened is closed, and none is returned.
  static std::unique_ptr<Server> Start(const std::string& host, const std::string& queue, Handler action,
                                       const DialSettings& settings = {});
  // The same, returning the failure as "<step>: <error>"; it is logged too unless `options.quiet`.
  // "Open queue: Q" is logged on success either way.
  static Result<std::unique_ptr<Server>> Open(const std::string& host, const std::string& queue, Handler action,
                                              const ServerOptions& options = {});
  ~Server();  // stops consuming and closes the channel and the connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // From any thread, at once: no new request is taken. The one in hand, if any, is finished (its
  // reply published and the request acknowledged on the channel, which stays open for it); then
  // the channel is closed and the consumer thread ends. A delivery taken from the stream after
  // this is left unacknowledged, so that the broker delivers it again, to the next run.
  void Stop();
  // Waits until the consumer has ended after Stop, at most until `deadline`; whether it has.
  bool AwaitStopped(std::chrono::steady_clock::time_point deadline);

 private:
  friend void Serve(std::string host, std::string queue, Handler action, ServerOptions options);
  // The start-up steps of Open without the consumer thread and the "Open queue" line.
  static Result<std::unique_ptr<Server>> open(const std::string& host, const std::string& queue, Handler action,
                                              const ServerOptions& options);
  Server(std::string queue, std::unique_ptr<Connection> connection, std::unique_ptr<Channel> channel,
         Deliveries deliveries, Handler action, const ServerOptions& options);
  void consume();
  // The reply to publish for `request`, or none when it is to be acknowledged without one.
  std::optional<Reply> answer(const DeliveredMessage& request);
  // The handler's reply; a handler that throws fails its request with an empty reply.
  Reply handle(const std::string& body);
  void tell(const Reply& reply, bool fromMemory) const;

  std::string queue_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Channel> channel_;
  Deliveries deliveries_;
  Handler action_;
  RequestMemory memory_;  // the consumer thread's alone
  std::function<void(const Outcome&)> handled_;

  // The request answered last, and how often the broker has handed it back since (the consumer
  // thread's alone). One request is in hand at a time and it is acknowledged right after its reply
  // is published, so a redelivery of the request answered last means that the channel ended
  // between the two: after a broker restart, once; every time, when it is the publication itself
  // that ends the channel or the connection (a reply-to the broker fails on or refuses).
  struct Answered {
    std::string digest;
    Properties properties;
    Reply reply;
    int returns = 0;
  };
  std::optional<Answered> last_;

  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by stopMutex_: Stop was called
  bool inHand_ = false;    // guarded by stopMutex_: a request is being handled
  bool ended_ = false;     // guarded by stopMutex_: consume() has returned
  std::thread consumer_;
};

// Serves `queue` on the broker named by `host` with `action` (may be empty). Blocks for the rest
// of the process's life after a successful start, handling the requests on the calling thread;
// returns once a start-up failure is logged.
void Serve(std::string host, std::string queue, Handler action, ServerOptions options = {});

}  // namespace ombrix::bus
