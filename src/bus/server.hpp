#pragma once
// A broker queue as a request/reply endpoint: each request's body goes to the queue's handler and
// the handler's text goes back to the request's reply-to queue under its correlation id.
//
// Threads: the queue's connection has its link thread (amqp.hpp), which owns the socket, reads
// the requests and publishes the replies. The handler runs on the queue's worker thread ("serve
// <queue>"), which takes one request at a time from the delivery stream, handles it (unless it is
// a redelivery of one it remembers handling: then the same reply goes again) and hands the reply
// and the acknowledgement back to the link thread; a print takes up to 30 s while the heartbeats
// go on. A quick handler (ServerOptions::onConnectionThread) runs on the link thread instead,
// without a hand-off and without a worker. Either way the requests of a queue are handled one
// after another, and every queue has its own connection and runs in parallel with the others.
#include <atomic>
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
#include "bus/queue_type.hpp"
#include "bus/reply.hpp"
#include "bus/request_memory.hpp"
#include "platform/error.hpp"

namespace ombrix::bus {

// What became of one request, told to ServerOptions::handled once its reply is known (before it
// is published). `error` is the handler's; a reply answered again from memory has none.
struct Outcome {
  const std::string& reply;
  const std::optional<Error>& error;
  bool fromMemory = false;
};

// How a server is started; room for options of one queue.
struct ServerOptions {
  DialSettings dial;
  // Serves a quorum queue (QueueArguments) instead of a classic one, and acknowledges each request
  // there once the broker has confirmed its reply (Channel::PublishThenAck).
  bool quorum = false;
  // A failed start is only returned, not logged: for the silent retries of a queue whose first
  // failure was logged already.
  bool quiet = false;
  // The handler answers at once (no device, no spooler): it runs on the connection's thread.
  bool onConnectionThread = false;
  // Where the handled requests are also kept (request_memory.hpp), so that a redelivery after a
  // restart is still recognised; in RAM only when empty.
  std::filesystem::path memoryFile;
  // A queue without a subscription for this long (deleted and not declarable, refused, consumed
  // exclusively elsewhere, the broker out of reach) is logged once, with the broker's reason, and
  // `subscription` is told; it is told again, with none, once the queue is served again.
  std::chrono::milliseconds unsubscribedAfter{60000};
  std::function<void(const std::optional<Error>& missing)> subscription;
  // Told of every request's outcome, on the thread that handles it: keep it short.
  std::function<void(const Outcome&)> handled;
};

// One served queue.
class Server {
 public:
  // Connects, opens a channel, declares `queue`, sets the prefetch and starts consuming. A failed
  // step fails as "<step>: <error>", logged too unless `options.quiet`, with what was opened
  // closed. "Open queue: Q" is logged on success either way.
  static Result<std::unique_ptr<Server>> Open(const std::string& host, const std::string& queue, Handler action,
                                              const ServerOptions& options = {});
  ~Server();  // stops consuming and closes the channel and the connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // From any thread, at once: no new request is taken. The one in hand, if any, is finished (its
  // reply published and the request acknowledged on the channel, which stays open for it); then
  // the channel is closed and the consumer ends. A delivery taken from the stream after this is
  // left unacknowledged, so that the broker delivers it again, to the next run.
  void Stop();
  // Waits until the consumer has ended after Stop, at most until `deadline`; whether it has.
  bool AwaitStopped(std::chrono::steady_clock::time_point deadline);

 private:
  Server(std::string queue, std::unique_ptr<Connection> connection, std::unique_ptr<Channel> channel, Handler action,
         const ServerOptions& options);
  void work(Deliveries deliveries);
  // Whether a delivery is taken: not once a stop was asked for.
  bool take();
  // Handles one request, publishes its reply and acknowledges it.
  void respond(const Delivery& delivery);
  // Ends a request in hand; whether the server is stopping.
  bool done();
  void ended();
  // The reply to publish for `request`, or none when it is to be acknowledged without one.
  std::optional<Reply> answer(const DeliveredMessage& request);
  // The handler's reply; a handler that throws fails its request with an empty reply.
  Reply handle(const std::string& body);
  void tell(const Reply& reply, bool fromMemory) const;

  std::string queue_;
  std::unique_ptr<Connection> connection_;
  std::unique_ptr<Channel> channel_;
  Handler action_;
  RequestMemory memory_;  // the handling thread's alone
  std::function<void(const Outcome&)> handled_;
  bool onConnectionThread_;
  bool confirmReplies_;  // a quorum queue's: each request acknowledged once its reply is confirmed

  // The request answered last, and how often the broker has handed it back since, when its reply
  // may have been what ended the link (the handling thread's alone). One request is in hand at a
  // time and it is acknowledged right after its reply is published (on a quorum queue, once the
  // reply is confirmed), so a redelivery of the request answered last means that the channel ended
  // between the two: after a broker restart or a network loss, once; every time, when it is the
  // publication itself that ends the channel or the connection (a reply-to the broker fails on or
  // refuses).
  struct Answered {
    std::string digest;
    Properties properties;
    Reply reply;
    int returns = 0;
    // Whether its last publication may have ended the link: always, on a classic queue, where the
    // request is acknowledged with the reply; on a quorum queue, set from the link thread when the
    // broker ended the link while the reply was on its way.
    std::shared_ptr<std::atomic<bool>> suspect;
  };
  std::optional<Answered> last_;

  std::mutex stopMutex_;
  std::condition_variable stopped_;
  bool stopping_ = false;  // guarded by stopMutex_: Stop was called
  bool inHand_ = false;    // guarded by stopMutex_: a request is being handled
  bool ended_ = false;     // guarded by stopMutex_: the consumer has ended
  std::thread worker_;
};

}  // namespace ombrix::bus
