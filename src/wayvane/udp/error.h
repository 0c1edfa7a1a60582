// The error of the UDP relays and of association admission.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wayvane/base/io.h"
#include "wayvane/protocol/socks/udp_codec.h"

namespace wayvane::udp {

class UdpError {
 public:
  // In this order; the display texts are in `to_string`.
  enum class Kind : std::uint8_t {
    AssociationLimitExceeded,
    PerListenerLimitExceeded,
    TargetFlowLimitExceeded,
    DatagramTooLarge,  // size, maximum
    Codec,             // a SOCKS5 UDP header error
    Io,                // an I/O error
    AssociationClosed,
    ClientAddressMismatch,
    UnresolvedTarget,
    MulticastTargetNotAllowed,
    BroadcastTargetNotAllowed,
    UnspecifiedTargetNotAllowed,
    PortZeroNotAllowed,
    Other,  // text
    // The association could never receive a datagram from its client's
    // address family (text).
    ClientFamilyNotServed,
  };

  explicit UdpError(Kind kind) : kind_(kind) {}
  static UdpError too_large(std::uint64_t size, std::uint64_t maximum);
  static UdpError codec(protocol::socks::UdpCodecError error);
  static UdpError io(base::IoError error);
  static UdpError other(std::string text);
  static UdpError family_not_served(std::string text);
  // The private-egress guard's refusal: Other, "private network egress not
  // allowed".
  static UdpError private_egress();

  Kind kind() const { return kind_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t maximum() const { return maximum_; }
  const protocol::socks::UdpCodecError* codec_error() const { return codec_ ? &*codec_ : nullptr; }
  const base::IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  const std::string& text() const { return text_; }
  bool is_private_egress() const;

  // "association limit exceeded", "per-listener association limit exceeded",
  // "target flow limit exceeded", "datagram too large: {} > {}", "codec error:
  // {}", "IO error: {}", "association closed", "client address mismatch",
  // "unresolved target", "multicast target not allowed", "broadcast target not
  // allowed", "unspecified target not allowed", "port zero not allowed", or
  // the carried text (Other, ClientFamilyNotServed).
  std::string to_string() const;

 private:
  Kind kind_;
  std::uint64_t size_ = 0;
  std::uint64_t maximum_ = 0;
  std::optional<protocol::socks::UdpCodecError> codec_;
  std::optional<base::IoError> io_;
  std::string text_;
};

}  // namespace wayvane::udp
