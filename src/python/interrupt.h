// Ctrl-C during a blocking call: the module's blocking calls wait without the
// interpreter lock, so the interpreter cannot run its signal handlers
// meanwhile. A SignalWatch gives such a call an Interrupt that, on the main
// thread (the only one the interpreter runs handlers on), takes the lock
// back at least every 100 ms and runs them. When one raises (KeyboardInterrupt
// from the default SIGINT handler), its exception stays set, the call gives
// its operation up, and raised() tells the method to return that exception.
// On other threads the calls wait without slices, as the interpreter never
// interrupts them.
#pragma once

#include "pyutil.h"
#include "wayvane/embed/interrupt.h"

namespace wayvane::python {

class SignalWatch {
 public:
  // With the interpreter lock held.
  SignalWatch() : handles_signals_(_PyOS_IsMainThread() != 0) {}
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The Interrupt for calls made while `release` keeps the lock released;
  // valid while both live.
  embed::Interrupt interrupt(GilRelease& release) {
    if (!handles_signals_) return {};
    return embed::Interrupt([this, &release] { return check(release); });
  }
  // A handler raised; its exception is set.
  bool raised() const { return raised_; }

 private:
  bool check(GilRelease& release) {
    // Once one raised, no handler runs again: its exception stays the one
    // reported.
    if (!raised_) raised_ = release.holding([] { return PyErr_CheckSignals() != 0; });
    return raised_;
  }

  bool handles_signals_;
  bool raised_ = false;
};

}  // namespace wayvane::python
