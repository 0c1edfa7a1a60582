/*
 * Implements the registry's locking: registrations hold mu_ exclusively, snapshots share it, and
 * both first check the poison flag. An exception during an insert sets that flag, so every later
 * call ends the process.
 */
#include "wayvane/admin/reverse.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <random>

namespace wayvane::admin {

namespace {
std::size_t random_seed() {
  std::random_device device;
  return (static_cast<std::size_t>(device()) << 32) ^ device();
}
}  // namespace

std::size_t ReverseRegistry::IdHash::operator()(const ReverseServerId& id) const {
  // XOR with the per-run seed moves every bucket placement, while equal ids still hash equally.
  return std::hash<std::string_view>()(id.str()) ^ seed;
}

// The seed makes the iteration order differ between runs, so no reader can
// come to rely on one.
ReverseRegistry::ReverseRegistry() : entries_(0, IdHash{random_seed()}) {}

void ReverseRegistry::check_not_poisoned() const {
  if (poisoned_) {
    std::fputs("fatal: reverse registry poisoned\n", stderr);
    std::terminate();
  }
}

void ReverseRegistry::register_server(ReverseServerEntry entry) {
  // The key is copied before `entry` is moved, because the id is needed both as the map key and
  // inside the stored entry; the copy shares the text's reference count.
  ReverseServerId key = entry.id;
  std::unique_lock lock(mu_);
  check_not_poisoned();
  try {
    entries_.insert_or_assign(std::move(key), std::move(entry));
  } catch (...) {
    poisoned_ = true;
    throw;
  }
}

std::vector<ReverseServerEntrySnapshot> ReverseRegistry::snapshot() const {
  std::shared_lock lock(mu_);
  check_not_poisoned();
  std::vector<ReverseServerEntrySnapshot> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) {
    // Each copy takes the id text and bind address as plain strings, plus a read of the live
    // counters made while the shared lock is held.
    out.push_back(
        ReverseServerEntrySnapshot{id.str(), entry.control_bind, entry.state->snapshot()});
  }
  return out;
}

}  // namespace wayvane::admin
