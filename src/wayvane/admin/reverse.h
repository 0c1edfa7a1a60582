// The service-wide list of running reverse-tunnel servers that "/-/reverse"
// shows: each server's id, control address and live counters. The runtime
// registers every server it starts; the admin endpoint only reads.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wayvane/metrics/blocks.h"

namespace wayvane::admin {

// A reverse server's configured id: immutable text shared by reference
// count. Equal when the texts are equal byte for byte.
class ReverseServerId {
 public:
  static ReverseServerId from(std::string_view text) { return ReverseServerId(std::string(text)); }
  const std::string& str() const { return *text_; }

  friend bool operator==(const ReverseServerId& a, const ReverseServerId& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  explicit ReverseServerId(std::string text)
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  std::shared_ptr<const std::string> text_;
};

struct ReverseServerEntry {
  ReverseServerId id;
  // "127.0.0.1:7000" or "[::1]:7000".
  std::string control_bind;
  // Keeps the counters alive after the server's task has ended.
  std::shared_ptr<const protocol::reverse::ReverseServerState> state;
};

// A plain copy of one entry, with the counters read from the live state.
struct ReverseServerEntrySnapshot {
  std::string id;
  std::string control_bind;
  protocol::reverse::ReverseServerStateSnapshot state;
};

// Safe for concurrent use: registrations are exclusive, snapshots share a
// read lock. Entries are never removed.
class ReverseRegistry {
 public:
  ReverseRegistry();
  ReverseRegistry(const ReverseRegistry&) = delete;
  ReverseRegistry& operator=(const ReverseRegistry&) = delete;

  // Stores `entry` under its id; an entry with an equal id is replaced (and
  // its state handle released).
  void register_server(ReverseServerEntry entry);
  // One copy per stored entry, in no particular order (it differs from run
  // to run); readers that need an order impose their own.
  std::vector<ReverseServerEntrySnapshot> snapshot() const;

 private:
  struct IdHash {
    std::size_t seed;
    std::size_t operator()(const ReverseServerId& id) const;
  };
  // Called with the lock held: a registration that failed half-way leaves
  // the map in an unknown state, and the registry refuses all further use.
  void check_not_poisoned() const;

  mutable std::shared_mutex mu_;
  bool poisoned_ = false;
  std::unordered_map<ReverseServerId, ReverseServerEntry, IdHash> entries_;
};

}  // namespace wayvane::admin
