// The process-wide dispatcher of the three signals a service reacts to
// (SIGINT, SIGTERM, SIGHUP). Several services, and the host program, share
// one process, so:
// - the handler of a signal is installed once, at its first subscription, and
//   never removed; the disposition found then is kept and honoured: a handler
//   function (such as the Python interpreter's SIGINT handler) is called on
//   every delivery, also while services are subscribed; the default action
//   (ending the process) and "ignore" apply only while nobody is subscribed;
// - the handler only writes to a self-pipe; a reader thread
//   ("wayvane-signals") hands every delivery to every subscription of that
//   signal, where it stays pending until taken. Deliveries of the same signal
//   that are not yet taken coalesce into one;
// - SIGINT found ignored when a subscription asks for it stays ignored (the
//   convention for programs started in the background or under nohup): no
//   handler is installed for it then, and that subscription never sees it.
// A process forked after the first subscription starts afresh: the child
// forgets its parent's subscriptions and self-pipe, its signals go to the
// dispositions that were in place before the dispatcher, and a new
// subscription in the child sets everything up again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "wayvane/base/io.h"

namespace wayvane::base {

enum class SignalKind : std::uint8_t { Interrupt, Terminate, Hangup };

// Has `cleanup` run before a SIGTERM or SIGHUP whose disposition was the
// default action ends the process while nobody is subscribed to it: the
// handlers of both are installed (as a subscription installs them), such a
// delivery is handed to the reader thread, which runs `cleanup` and then
// gives the signal its default action, so the process ends as it would
// have, a moment later. `cleanup` must not wait for the thread the signal
// interrupted. One function per process (a later call replaces it); fails
// only as `SignalSubscription::create` does.
IoResult<void> set_termination_cleanup(void (*cleanup)());

// SIGINT, SIGTERM, SIGHUP.
int signal_number(SignalKind kind);
// "SIGINT", "SIGTERM", "SIGHUP".
std::string_view signal_name(SignalKind kind);

// A subscriber's view of the signals it asked for. Creating and destroying
// subscriptions is safe from any thread. One subscription is awaited by one
// coroutine at a time; `unsubscribe` may end that wait from another thread.
class SignalSubscription {
 public:
  // Installs the handlers still missing, then subscribes to `kinds` from now
  // on. Fails only when the handler, the pipe or the reader thread cannot be
  // set up (the error says which).
  static IoResult<SignalSubscription> create(std::initializer_list<SignalKind> kinds);

  SignalSubscription() = default;  // subscribed to nothing
  SignalSubscription(SignalSubscription&&) noexcept = default;
  SignalSubscription& operator=(SignalSubscription&& other) noexcept;
  ~SignalSubscription();

  // Waits for a pending delivery and takes it; when several signals are
  // pending, successive calls take them in turn. Throws
  // boost::system::system_error: operation_aborted when the awaiting operation
  // is cancelled (a pending delivery then stays pending) or the subscription
  // is ended meanwhile; bad_descriptor on an empty subscription.
  Task<SignalKind> next();
  // Takes a pending delivery without waiting.
  std::optional<SignalKind> try_next();
  // Ends the subscription early (the destructor does the same).
  void unsubscribe();
  bool is_subscribed() const;

  struct State;

 private:
  explicit SignalSubscription(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace wayvane::base
