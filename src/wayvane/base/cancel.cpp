/*
 * Each token keeps its state behind a mutex. cancel sets the flag once, swaps out the children,
 * waiters and callback entries under the lock, then wakes, calls and cascades outside it, so
 * callbacks and children may take other locks. child_token, cancelled and on_cancel either
 * register under the lock or, when already cancelled, act at once. The token holds only weak
 * references to callback entries, which are owned by their Registrations.
 */
#include "wayvane/base/cancel.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "wayvane/base/runtime.h"
#include "wayvane/base/sync.h"

namespace wayvane::base {

// The entry has its own mutex so that a registration ending on one thread and a cancel on another
// cannot both run fn: whichever empties fn first wins.
struct CallbackEntry {
  std::mutex mu;
  std::function<void()> fn;  // cleared when the registration ends or it ran
};

namespace {

// Drops the entries that are gone once a list has doubled since its last
// pass: a token with many live children (the service's connections token
// has one per connection) pays a constant amortised cost per addition, not
// a scan of every live one.
template <class List, class Gone>
void prune(List& list, std::size_t& next_pass, Gone gone) {
  if (list.size() < next_pass) return;
  std::erase_if(list, gone);
  // Example: a pass that leaves 10 live entries sets the next pass for when the list reaches 20.
  // The floor of 16 stops small lists from pruning on every push.
  next_pass = std::max<std::size_t>(16, 2 * list.size());
}

}  // namespace

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::shared_ptr<Parker>> waiters;
  std::vector<std::weak_ptr<CallbackEntry>> callbacks;
  std::size_t prune_children_at = 16;
  std::size_t prune_waiters_at = 16;
  std::size_t prune_callbacks_at = 16;

  void cancel() {
    std::vector<std::weak_ptr<State>> children_now;
    std::vector<std::shared_ptr<Parker>> waiters_now;
    std::vector<std::weak_ptr<CallbackEntry>> callbacks_now;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      children_now.swap(children);
      waiters_now.swap(waiters);
      callbacks_now.swap(callbacks);
    }
    for (auto& w : waiters_now) w->wake();
    for (auto& weak : callbacks_now) {
      // An entry whose Registration was destroyed has expired and is skipped. A live one has fn
      // moved out under its mutex, so a concurrent ~Registration cannot clear it mid-call.
      if (auto entry = weak.lock()) {
        std::function<void()> fn;
        {
          std::lock_guard lock(entry->mu);
          fn = std::move(entry->fn);
          entry->fn = nullptr;
        }
        if (fn) fn();
      }
    }
    // Children are cancelled after this token's waiters and callbacks, and each child recurses
    // into its own descendants.
    for (auto& weak : children_now) {
      if (auto child = weak.lock()) child->cancel();
    }
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  bool cancel_now = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      cancel_now = true;
    } else {
      prune(state_->children, state_->prune_children_at,
            [](const std::weak_ptr<State>& w) { return w.expired(); });
      state_->children.push_back(child);
    }
  }
  if (cancel_now) child->cancel();
  return CancellationToken(child);
}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  std::shared_ptr<Parker> parker;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) co_return;
    prune(state_->waiters, state_->prune_waiters_at,
          [](const std::shared_ptr<Parker>& p) { return p.use_count() == 1; });
    parker = Parker::create();
    state_->waiters.push_back(parker);
  }
  co_await parker->wait();
}

CancellationToken::Registration& CancellationToken::Registration::operator=(
    Registration&& other) noexcept {
  if (this != &other) {
    // Moving the current entry into a temporary ends the old registration through its destructor
    // when the temporary leaves scope.
    Registration old(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

CancellationToken::Registration::~Registration() {
  if (auto entry = std::static_pointer_cast<CallbackEntry>(entry_)) {
    std::lock_guard lock(entry->mu);
    entry->fn = nullptr;
  }
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  auto entry = std::make_shared<CallbackEntry>();
  entry->fn = std::move(fn);
  bool run_now = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) {
      run_now = true;
    } else {
      prune(state_->callbacks, state_->prune_callbacks_at,
            [](const std::weak_ptr<CallbackEntry>& w) { return w.expired(); });
      state_->callbacks.push_back(entry);
    }
  }
  // The token is already cancelled, so the callback runs here on the registering thread. The
  // returned Registration then holds an entry whose fn is empty.
  if (run_now) {
    auto f = std::move(entry->fn);
    entry->fn = nullptr;
    f();
  }
  Registration reg;
  reg.entry_ = entry;
  return reg;
}

Task<bool> run_until_cancelled(const CancellationToken& token, Task<void> task) {
  co_return (co_await until_cancelled(token, std::move(task))).has_value();
}

}  // namespace wayvane::base
