// UDP associations (one per successful SOCKS5 UDP ASSOCIATE), the
// service-wide registry that admits them against its limits, the relay
// limits and the size-checked decoding of a client datagram.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "wayvane/base/cancel.h"
#include "wayvane/core/types.h"
#include "wayvane/protocol/socks/udp_codec.h"
#include "wayvane/udp/error.h"

namespace wayvane::udp {

using UdpAssociationId = std::uint64_t;
// UdpAssociationId(7): the association_id field of events.
std::string association_id_debug(UdpAssociationId id);

// Limits and timers of the association relay; a plain value.
struct UdpRelayLimits {
  // An association whose client sent nothing for this long ends.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // A target flow that carried no client datagram for this long is removed.
  std::chrono::steady_clock::duration target_idle_timeout = std::chrono::seconds(30);
  // The service-wide admission limit; only the registry's copy is consulted.
  // (Each listener's own limit comes with its requests.)
  std::uint64_t max_associations_global = 1024;
  std::uint64_t max_targets_per_association = 64;
  // Largest client datagram accepted, header included.
  std::uint64_t max_datagram_size = 65535;
  // Whether the first client source address is pinned and others refused.
  bool client_pin = true;
};

// What one UDP ASSOCIATE asks the registry for.
struct AssociationRequest {
  std::string listener;
  // The most live associations the listener admits.
  std::uint64_t listener_limit = 256;
  // The control connection's client.
  boost::asio::ip::tcp::endpoint client_tcp_peer;
  // DST.ADDR and DST.PORT of the request: where the client said it would
  // send from (zeros, or none, when it did not know).
  std::optional<core::TargetAddr> declared;
  core::ClientIdentity identity;
  std::uint64_t generation = 0;
};

// One association: shared by the registry, its relay task and (through its
// token) the TCP control connection.
class UdpAssociation {
 public:
  UdpAssociation(UdpAssociationId id, AssociationRequest request);

  UdpAssociationId id() const { return id_; }
  const std::string& listener() const { return listener_; }
  const core::ClientIdentity& client_identity() const { return identity_; }
  const boost::asio::ip::tcp::endpoint& client_tcp_peer() const { return client_tcp_peer_; }
  const std::optional<core::TargetAddr>& declared() const { return declared_; }
  std::uint64_t generation() const { return generation_; }
  std::chrono::steady_clock::time_point created() const { return created_; }
  // Cancelled by `close`; the relay ends when it is.
  const base::CancellationToken& token() const { return token_; }

  // Whether a datagram from `source` may belong to the association's client:
  // its IP address must be the control connection's client's, and the
  // declared address and port, each when not zero, must match too (an
  // IPv4-mapped IPv6 address counts as its IPv4 address; a declared name
  // is no address). ClientAddressMismatch otherwise. Whoever reaches the
  // relay port first can thus no longer take the association over.
  std::expected<void, UdpError> admit_source(const boost::asio::ip::udp::endpoint& source) const;
  // Pins the first source address; a later different one (family, address,
  // port, and for IPv6 flow information and scope) is ClientAddressMismatch
  // and leaves the pin.
  std::expected<void, UdpError> pin_client_addr(const boost::asio::ip::udp::endpoint& source);
  std::optional<boost::asio::ip::udp::endpoint> client_udp_addr() const;
  void touch();
  std::chrono::steady_clock::time_point last_activity() const;

  // Ends the association once: the first call clears `is_open` and cancels
  // the token (waking every waiter); later calls do nothing. Returns whether
  // this call closed it. The registry entry stays until the relay removes it.
  bool close();
  bool is_open() const { return open_.load(); }

 private:
  UdpAssociationId id_;
  std::string listener_;
  boost::asio::ip::tcp::endpoint client_tcp_peer_;
  std::optional<core::TargetAddr> declared_;
  core::ClientIdentity identity_;
  std::uint64_t generation_;
  std::chrono::steady_clock::time_point created_;
  base::CancellationToken token_;
  std::atomic<bool> open_{true};
  mutable std::mutex mu_;  // the two fields below; held for a read or write only
  std::optional<boost::asio::ip::udp::endpoint> pinned_;
  std::chrono::steady_clock::time_point last_activity_;
};

using AssociationPtr = std::shared_ptr<UdpAssociation>;

// The live associations of one service. Admission and removal take the lock
// for writing, counting and enumeration for reading; it is never held across
// a suspension or while another lock is taken. Safe from any thread.
class UdpAssociationRegistry {
 public:
  explicit UdpAssociationRegistry(UdpRelayLimits limits) : limits_(limits) {}

  const UdpRelayLimits& limits() const { return limits_; }

  // Under one hold of the write lock: AssociationLimitExceeded when the live
  // count is at least the service-wide limit, PerListenerLimitExceeded when
  // the request's listener has at least the request's `listener_limit`;
  // otherwise takes the next id (the first is 1; refusals consume none) and
  // registers the new association.
  std::expected<AssociationPtr, UdpError> create_association(AssociationRequest request);
  // Removes the entry, if any.
  void remove(UdpAssociationId id);
  std::size_t active_count() const;
  std::size_t active_count_for_listener(std::string_view listener) const;
  // The live associations, copied under the read lock.
  std::vector<AssociationPtr> associations() const;
  // Closes every live association (outside the lock).
  void close_all();

 private:
  UdpRelayLimits limits_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::shared_mutex mu_;
  std::unordered_map<UdpAssociationId, AssociationPtr> associations_;
};

// A decoded client datagram; the payload is a view into the datagram.
struct DecodedDatagram {
  protocol::socks::SocksAddr target;
  std::span<const std::uint8_t> payload;
};

// DatagramTooLarge when `size` (the datagram's length on the wire, which
// may exceed what was read of it) is above the limit, then the SOCKS5 UDP
// header (Codec on failure). A datagram of exactly the limit passes.
std::expected<DecodedDatagram, UdpError> decode_packet(std::span<const std::uint8_t> data,
                                                       std::size_t size,
                                                       const UdpRelayLimits& limits);
inline std::expected<DecodedDatagram, UdpError> decode_packet(std::span<const std::uint8_t> data,
                                                              const UdpRelayLimits& limits) {
  return decode_packet(data, data.size(), limits);
}

}  // namespace wayvane::udp
