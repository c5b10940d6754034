#pragma once
// Provisioning: how a box obtains from the back office, in this order, an identity (identifier,
// id, activation code), a broker connection string and a bearer token. The connection string is
// issued once a shop operator has attached the box to a store with the activation code, which the
// box prints on a receipt printer.
//
// Where a box stands is read from its record (stageOf), so a restart resumes where the last run
// stopped. The machine below moves it on in passes, one step at a time; the service drives it
// (core/service.hpp), pausing between steps as each step says, and discovery only tells it of a
// receipt printer.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backoffice/models.hpp"
#include "config/config.hpp"
#include "peripheral/printer.hpp"
#include "platform/error.hpp"

namespace ombrix::core {

enum class Stage {
  Unregistered,   // no identity yet
  Registered,     // an identity and an activation code; no printer to print the code on yet
  PrintingCode,   // the activation code is being printed
  AwaitingStore,  // the code is printed: waiting for a shop operator to attach it to a store
  Paired,         // attached: a connection string, no token yet
  Authorised,     // a connection string and a token: provisioning is over
};

// The stage the record shows: Unregistered, Registered, Paired or Authorised. The two others are
// only the machine's, while it prints and polls.
Stage stageOf(const config::Config& config);

// Its name: "unregistered", "registered", "printing code", "awaiting store", "paired", "authorised".
std::string_view nameOf(Stage stage);

// What the machine reaches the outside through.
struct ProvisioningSeams {
  // The connectivity probe; every call probes anew.
  std::function<bool()> online;
  std::function<Result<backoffice::OmbrixAutoRegisterResponse>(const config::Config&)> registerOmbrix;
  // One poll: the connection string, or none yet. An error (logged) ends provisioning.
  std::function<Result<std::optional<std::string>>(const config::Config&)> pollConnectionString;
  // The token, empty included. An error (logged) ends provisioning.
  std::function<Result<std::string>(const config::Config&)> fetchToken;
  // Loads the record again from its files; an error (logged) ends provisioning.
  std::function<Status()> reload;
  // Saves a new record and, when that took, loads it back: whether it took (a failure is logged
  // and changes nothing); an error (a reload that failed, logged) ends provisioning.
  std::function<Result<bool>(const config::Config&)> save;
  // The status line for the service manager.
  std::function<void(std::string_view)> status;
};

class Provisioning {
 public:
  // `record` is the service's, read as it is at every step.
  Provisioning(ProvisioningSeams seams, const config::Config& record) : seams_(std::move(seams)), record_(record) {}

  // What the driver does after a step: the next step after `pause` (zero: at once), or none.
  struct Next {
    bool over = false;  // the pass has gone as far as it can
    std::chrono::milliseconds pause{0};
  };

  // Begins a pass unless one is under way. A pass moves the box on as far as it can go now:
  // with a printer known, from Unregistered to Authorised.
  void startPass();
  bool passUnderWay() const { return step_ != Step::Over; }
  // One step of the pass under way. An error (logged where it happened) ends provisioning and the
  // process with it; the pass is then over.
  Result<Next> step();

  // A receipt printer to print the activation code on, from this pass on.
  void usePrinter(peripheral::ReceiptPrinter printer) { printer_ = std::move(printer); }
  const std::optional<peripheral::ReceiptPrinter>& printer() const { return printer_; }

  Stage stage() const;
  // The status line while the box is not paired; none once it is.
  std::optional<std::string> statusText() const;

 private:
  // The steps of a pass, in order. Each guard begins with a probe of its own, so a network lost
  // between two steps skips the later ones without a word.
  enum class Step {
    NetworkWait,    // until the probe answers: "No internet connection" every 3 s
    Activation,     // Unregistered: register, save the identity with an empty connection string
    Pairing,        // Registered with a printer: print the activation code
    Polling,        // AwaitingStore: poll every 10 s until a connection string is saved
    Authorisation,  // Paired: fetch the token and save it, empty or not
    Over,
  };

  Result<Next> advance();
  Result<Next> activateOmbrix();
  Result<Next> awaitConnection();  // one poll
  Result<Next> fetchToken();

  ProvisioningSeams seams_;
  const config::Config& record_;
  std::optional<peripheral::ReceiptPrinter> printer_;
  Step step_ = Step::Over;
  bool printing_ = false;
  bool offline_ = false;  // the last probe of the network wait failed
};

}  // namespace ombrix::core
