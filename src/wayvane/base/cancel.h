// Cancellation tokens with children: cancelling a token cancels every token
// derived from it, never the other way round.
#pragma once

#include <functional>
#include <memory>

#include "wayvane/base/io.h"

namespace wayvane::base {

class CancellationToken {
 public:
  CancellationToken();

  // A token cancelled whenever this one is (and also on its own).
  CancellationToken child_token() const;
  // Idempotent; may be called from any thread.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled. Cancelling the awaiting operation
  // abandons the wait (it throws operation_aborted like any Asio operation).
  Task<void> cancelled() const;

  // Runs `fn` once, on the cancelling thread, when the token is cancelled (at
  // once when it already is). The registration ends when the returned object
  // is destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class CancellationToken;
    std::shared_ptr<void> entry_;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

  struct State;

 private:
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs `task`, but gives up (returning false) as soon as `token` is cancelled.
// Returns true when the task finished first; an exception of the task is
// rethrown at once.
Task<bool> run_until_cancelled(const CancellationToken& token, Task<void> task);

}  // namespace wayvane::base
