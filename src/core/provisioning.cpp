/*
 * Takes the box from unregistered to authorised in small steps: network wait, activation, pairing,
 * polling, authorisation. Each call to step() does one step's work and returns a pause or the end
 * of the pass, so the caller drives the loop. Whether a step has work to do is read from record_,
 * so a pass skips what is already achieved. Changes are made on a copy and handed to seams_.save.
 */
#include "core/provisioning.hpp"

#include "platform/log.hpp"

namespace ombrix::core {
namespace {

using std::chrono::seconds;

constexpr std::chrono::milliseconds kOfflinePause = seconds(3);
constexpr std::chrono::milliseconds kPollPause = seconds(10);

}  // namespace

// The first empty field decides, whatever the later ones hold. After a new registration clears the
// connection string but keeps the token, the stage is Registered; once a connection string is
// saved it goes straight to Authorised and no token is fetched.
Stage stageOf(const config::Config& config) {
  if (config.Identifier.empty()) return Stage::Unregistered;
  if (config.ConnectionString.empty()) return Stage::Registered;
  if (config.Token.empty()) return Stage::Paired;
  return Stage::Authorised;
}

std::string_view nameOf(Stage stage) {
  switch (stage) {
    case Stage::Unregistered: return "unregistered";
    case Stage::Registered: return "registered";
    case Stage::PrintingCode: return "printing code";
    case Stage::AwaitingStore: return "awaiting store";
    case Stage::Paired: return "paired";
    case Stage::Authorised: return "authorised";
  }
  return "";
}

// Does nothing while a pass is under way, so a box that is polling is not sent back to the network
// wait.
void Provisioning::startPass() {
  if (step_ == Step::Over) step_ = Step::NetworkWait;
}

// Printing and polling come first because the record cannot express them: by its fields alone,
// both would read as Registered.
Stage Provisioning::stage() const {
  if (printing_) return Stage::PrintingCode;
  if (step_ == Step::Polling) return Stage::AwaitingStore;
  return stageOf(record_);
}

std::optional<std::string> Provisioning::statusText() const {
  if (step_ == Step::NetworkWait && offline_) return "waiting for the network";
  const std::string& code = record_.ActivationCode;
  switch (stage()) {
    case Stage::Unregistered: return "not registered with the back office; waiting for a receipt printer";
    case Stage::Registered: return "waiting for a receipt printer to print activation code " + code;
    case Stage::PrintingCode: return "printing activation code " + code;
    case Stage::AwaitingStore: return "waiting for the store to attach code " + code;
    case Stage::Paired:
    case Stage::Authorised: return std::nullopt;
  }
  return std::nullopt;
}

Result<Provisioning::Next> Provisioning::step() {
  auto next = advance();
  // Any error ends the pass; further calls report it over until startPass() begins again at the
  // network wait.
  if (!next) step_ = Step::Over;
  return next;
}

Result<Provisioning::Next> Provisioning::advance() {
  switch (step_) {
    case Step::NetworkWait:
      offline_ = !seams_.online();
      if (offline_) {
        log::Println("No internet connection");
        seams_.status("waiting for the network");
        return Next{.pause = kOfflinePause};
      }
      step_ = Step::Activation;
      return Next{};
    case Step::Activation:
      // Moved on before the work, so a registration that brings nothing is not repeated in this
      // pass.
      step_ = Step::Pairing;
      if (seams_.online() && stageOf(record_) == Stage::Unregistered) return activateOmbrix();
      return Next{};
    case Step::Pairing:
      // The default way on when there is no code to print or no printer; only a printed code
      // diverts to polling. A record still without a connection string then ends the pass at
      // authorisation.
      step_ = Step::Authorisation;
      if (seams_.online() && stageOf(record_) == Stage::Registered && printer_) {
        // Must be set before statusText(), which picks its text by stage(); otherwise the status
        // would still speak of waiting for a printer.
        printing_ = true;
        seams_.status(*statusText());
        // A printer that fails to print does not stop the pairing: polling starts all the same.
        printer_->PrintActivationCode(record_.ActivationCode);
        printing_ = false;
        step_ = Step::Polling;
      }
      return Next{};
    case Step::Polling:
      return awaitConnection();
    case Step::Authorisation:
      step_ = Step::Over;
      if (seams_.online() && stageOf(record_) == Stage::Paired) return fetchToken();
      return Next{.over = true};
    case Step::Over:
      return Next{.over = true};
  }
  return Next{.over = true};
}

Result<Provisioning::Next> Provisioning::activateOmbrix() {
  // A failure changes nothing and logs nothing beyond what the registration logged.
  if (!seams_.online()) return Next{};
  auto registered = seams_.registerOmbrix(record_);
  // An answer without an activation code counts as a failed registration, as pairing would have
  // nothing to print.
  if (!registered || registered->ActivationCode.empty()) return Next{};
  // A new identity always comes with an empty connection string; peripherals and token stay.
  config::Config next = record_;
  next.Identifier = registered->DeviceIdentifier;
  next.ActivationCode = registered->ActivationCode;
  next.OmbrixId = registered->OmbrixId;
  next.ConnectionString.clear();
  if (auto saved = seams_.save(next); !saved) return std::unexpected(saved.error());
  return Next{};
}

Result<Provisioning::Next> Provisioning::awaitConnection() {
  if (auto loaded = seams_.reload(); !loaded) return std::unexpected(loaded.error());
  // The step is Polling here, so statusText() always has a value to dereference.
  seams_.status(*statusText());
  auto connection = seams_.pollConnectionString(record_);
  if (!connection) return std::unexpected(connection.error());
  // Three outcomes: an error has already ended the pass, an empty answer means polling again after
  // the pause, and a string is saved.
  if (*connection) {
    config::Config next = record_;
    next.ConnectionString = **connection;
    auto saved = seams_.save(next);
    if (!saved) return std::unexpected(saved.error());
    if (*saved) {
      step_ = Step::Authorisation;
      return Next{};
    }
  }
  // A failed save (a full disk) waits like an empty answer: the next poll would fail alike.
  return Next{.pause = kPollPause};
}

Result<Provisioning::Next> Provisioning::fetchToken() {
  auto token = seams_.fetchToken(record_);
  if (!token) return std::unexpected(token.error());
  config::Config next = record_;
  next.Token = *token;
  if (auto saved = seams_.save(next); !saved) return std::unexpected(saved.error());
  return Next{.over = true};
}

}  // namespace ombrix::core
