/*
 * Builds UdpError values through one factory per payload kind, each setting only the fields its
 * kind reads, and renders them as text. The private-egress refusal is not a kind of its own: it is
 * Other carrying a fixed text and is recognized again by comparing that text.
 */
#include "wayvane/udp/error.h"

#include <fmt/format.h>

namespace wayvane::udp {

// Only size_ and maximum_ are set; to_string prints them as e.g. "datagram too large: 70000 >
// 65535".
UdpError UdpError::too_large(std::uint64_t size, std::uint64_t maximum) {
  UdpError e(Kind::DatagramTooLarge);
  e.size_ = size;
  e.maximum_ = maximum;
  return e;
}

UdpError UdpError::codec(protocol::socks::UdpCodecError error) {
  UdpError e(Kind::Codec);
  e.codec_ = error;
  return e;
}

UdpError UdpError::io(base::IoError error) {
  UdpError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

UdpError UdpError::other(std::string text) {
  UdpError e(Kind::Other);
  e.text_ = std::move(text);
  return e;
}

UdpError UdpError::family_not_served(std::string text) {
  UdpError e(Kind::ClientFamilyNotServed);
  e.text_ = std::move(text);
  return e;
}

namespace {
// Both private_egress and is_private_egress use this text.
constexpr std::string_view kPrivateEgress = "private network egress not allowed";
}

UdpError UdpError::private_egress() { return other(std::string(kPrivateEgress)); }

// Kind and text must both match: other with this text counts, but family_not_served with the same
// text does not.
bool UdpError::is_private_egress() const { return kind_ == Kind::Other && text_ == kPrivateEgress; }

std::string UdpError::to_string() const {
  switch (kind_) {
    case Kind::AssociationLimitExceeded:
      return "association limit exceeded";
    case Kind::PerListenerLimitExceeded:
      return "per-listener association limit exceeded";
    case Kind::TargetFlowLimitExceeded:
      return "target flow limit exceeded";
    case Kind::DatagramTooLarge:
      return fmt::format("datagram too large: {} > {}", size_, maximum_);
    case Kind::Codec:
      // An absent payload prints as an empty tail, "codec error: "; only the codec factory fills
      // it.
      return fmt::format("codec error: {}", codec_ ? codec_->to_string() : std::string());
    case Kind::Io:
      return fmt::format("IO error: {}", io_ ? io_->to_string() : std::string());
    case Kind::AssociationClosed:
      return "association closed";
    case Kind::ClientAddressMismatch:
      return "client address mismatch";
    case Kind::UnresolvedTarget:
      return "unresolved target";
    case Kind::MulticastTargetNotAllowed:
      return "multicast target not allowed";
    case Kind::BroadcastTargetNotAllowed:
      return "broadcast target not allowed";
    case Kind::UnspecifiedTargetNotAllowed:
      return "unspecified target not allowed";
    case Kind::PortZeroNotAllowed:
      return "port zero not allowed";
    // Both kinds print their carried text alone, with no prefix.
    case Kind::Other:
    case Kind::ClientFamilyNotServed:
      return text_;
  }
  // Reached only for a value outside the listed kinds; the text is empty unless a text factory set
  // it.
  return text_;
}

}  // namespace wayvane::udp
