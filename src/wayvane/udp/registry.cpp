/*
 * Implements the per-association client checks and the shared registry. admit_source compares a
 * datagram's source with what the control connection and request allow, while pin_client_addr
 * fixes the first source exactly; both report ClientAddressMismatch. The registry admits under one
 * exclusive lock and hands out shared pointers, so an association outlives its entry while relays
 * still hold it. close only cancels; taking the entry out of the map is a separate remove call.
 */
#include "wayvane/udp/registry.h"

#include "wayvane/udp/relay_address.h"

#include <fmt/format.h>

#include <algorithm>

namespace wayvane::udp {

std::string association_id_debug(UdpAssociationId id) {
  return fmt::format("UdpAssociationId({})", id);
}

// Creation time and last activity start at the same instant.
UdpAssociation::UdpAssociation(UdpAssociationId id, AssociationRequest request)
    : id_(id),
      listener_(std::move(request.listener)),
      client_tcp_peer_(request.client_tcp_peer),
      declared_(std::move(request.declared)),
      identity_(std::move(request.identity)),
      generation_(request.generation),
      created_(std::chrono::steady_clock::now()),
      last_activity_(created_) {}

namespace {

// Equality as the pin needs it: asio's endpoint comparison ignores the IPv6
// flow information.
bool same_source(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b) {
  // The endpoint comparison settles family, address and port first; for IPv4 that is the whole
  // answer.
  if (a != b) return false;
  if (!a.address().is_v6()) return true;
  // The raw sockaddr_in6 is read so that flow information and scope id are compared as well.
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
  const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
  return sa->sin6_flowinfo == sb->sin6_flowinfo && sa->sin6_scope_id == sb->sin6_scope_id;
}

}  // namespace

std::expected<void, UdpError> UdpAssociation::admit_source(
    const boost::asio::ip::udp::endpoint& source) const {
  // The mapping is undone on both sides, so an IPv4-mapped source matches the same IPv4 TCP peer.
  const auto host = unmapped_address(source.address());
  bool admitted = host == unmapped_address(client_tcp_peer_.address());
  if (admitted && declared_) {
    if (declared_->host.is_ip() && !declared_->host.ip().is_unspecified()) {
      admitted = host == unmapped_address(declared_->host.ip());
    }
    if (declared_->port != 0) admitted = admitted && source.port() == declared_->port;
  }
  if (admitted) return {};
  return std::unexpected(UdpError(UdpError::Kind::ClientAddressMismatch));
}

std::expected<void, UdpError> UdpAssociation::pin_client_addr(
    const boost::asio::ip::udp::endpoint& source) {
  std::lock_guard lock(mu_);
  // The first caller sets the pin; later calls only compare, so the pin is never replaced.
  if (!pinned_) {
    pinned_ = source;
    return {};
  }
  if (same_source(*pinned_, source)) return {};
  return std::unexpected(UdpError(UdpError::Kind::ClientAddressMismatch));
}

std::optional<boost::asio::ip::udp::endpoint> UdpAssociation::client_udp_addr() const {
  std::lock_guard lock(mu_);
  return pinned_;
}

void UdpAssociation::touch() {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  last_activity_ = now;
}

std::chrono::steady_clock::time_point UdpAssociation::last_activity() const {
  std::lock_guard lock(mu_);
  return last_activity_;
}

bool UdpAssociation::close() {
  // exchange lets exactly one caller see true, even with concurrent calls, so the token is
  // cancelled once.
  if (!open_.exchange(false)) return false;
  token_.cancel();
  return true;
}

std::expected<AssociationPtr, UdpError> UdpAssociationRegistry::create_association(
    AssociationRequest request) {
  std::unique_lock lock(mu_);
  // The global check comes first: with 1024 live entries at a limit of 1024, the request fails as
  // AssociationLimitExceeded even if its listener is under its own limit.
  if (associations_.size() >= limits_.max_associations_global) {
    return std::unexpected(UdpError(UdpError::Kind::AssociationLimitExceeded));
  }
  // The listener's entries are counted by a full scan of the map, so admission cost grows with the
  // live count.
  const auto on_listener = std::ranges::count_if(associations_, [&](const auto& entry) {
    return entry.second->listener() == request.listener;
  });
  if (static_cast<std::uint64_t>(on_listener) >= request.listener_limit) {
    return std::unexpected(UdpError(UdpError::Kind::PerListenerLimitExceeded));
  }
  // fetch_add runs under the write lock, so ids follow admission order.
  const auto id = next_id_.fetch_add(1);
  auto association = std::make_shared<UdpAssociation>(id, std::move(request));
  associations_.insert_or_assign(id, association);
  return association;
}

void UdpAssociationRegistry::remove(UdpAssociationId id) {
  // Declared before the lock so it is destroyed after the lock is released: if this held the last
  // reference, the association is destroyed unlocked.
  AssociationPtr dropped;  // released outside the lock
  std::unique_lock lock(mu_);
  if (auto it = associations_.find(id); it != associations_.end()) {
    dropped = std::move(it->second);
    associations_.erase(it);
  }
}

std::size_t UdpAssociationRegistry::active_count() const {
  std::shared_lock lock(mu_);
  return associations_.size();
}

std::size_t UdpAssociationRegistry::active_count_for_listener(std::string_view listener) const {
  std::shared_lock lock(mu_);
  return static_cast<std::size_t>(std::ranges::count_if(
      associations_, [&](const auto& entry) { return entry.second->listener() == listener; }));
}

std::vector<AssociationPtr> UdpAssociationRegistry::associations() const {
  std::shared_lock lock(mu_);
  std::vector<AssociationPtr> out;
  out.reserve(associations_.size());
  for (const auto& [id, association] : associations_) out.push_back(association);
  return out;
}

// Works on the copy from associations(), so close runs without the registry lock and entries stay
// until removed.
void UdpAssociationRegistry::close_all() {
  for (const auto& association : associations()) association->close();
}

std::expected<DecodedDatagram, UdpError> decode_packet(std::span<const std::uint8_t> data,
                                                       std::size_t size,
                                                       const UdpRelayLimits& limits) {
  // The size is checked before any parsing and uses the wire length, so a 70000-byte datagram read
  // truncated to 65535 bytes still fails as too large.
  if (size > limits.max_datagram_size) {
    return std::unexpected(UdpError::too_large(size, limits.max_datagram_size));
  }
  auto decoded = protocol::socks::decode_socks5_udp_datagram(data);
  if (!decoded) return std::unexpected(UdpError::codec(decoded.error()));
  // The payload span points into `data`, so that buffer must outlive any use of it.
  return DecodedDatagram{std::move(decoded->first), decoded->second};
}

}  // namespace wayvane::udp
