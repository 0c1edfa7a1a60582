/*
 * Runs accept_socks5 and accept_socks4 over an in-memory stream and checks each case three ways:
 * the result as rendered by describe, the exact bytes the server wrote back, and, on success, that
 * the bytes after the request are still unread on the returned stream. The SOCKS5 table covers
 * method choice, username/password sub-negotiation, greeting version, address types and commands.
 * A separate test makes the method answer's write fail. The SOCKS4 table covers user ids, the
 * SOCKS4a name form and a command other than CONNECT.
 */
#include <gtest/gtest.h>

#include "support/memory_stream.h"
#include "wayvane/server/accept_socks.h"

namespace wayvane::server {
namespace {

using testing::bytes;
using testing::MemoryStream;
using testing::run_task;

// "tunnel <target> <identity>", "udp <declared> <identity>", "auth failed" or
// "handshake: <text>".
std::string describe(const std::expected<AcceptedSession, AcceptError>& r) {
  // Every authentication failure is reduced to one fixed text, so those cases do not depend on the
  // error's wording; any other error keeps its own text behind "handshake: ".
  if (!r) {
    if (r.error().kind() == AcceptError::Kind::AuthenticationFailed) return "auth failed";
    return "handshake: " + r.error().to_string();
  }
  // reply_context is printed as its integer value: the SOCKS5 cases expect ctx=2 and the SOCKS4
  // cases expect ctx=1.
  if (auto* t = std::get_if<PendingTunnel>(&*r)) {
    return fmt::format("tunnel {} {} ctx={}", t->target.to_string(), t->identity.debug(),
                       static_cast<int>(t->reply_context));
  }
  if (auto* u = std::get_if<PendingUdpAssociate>(&*r)) {
    return fmt::format("udp {} {}", u->declared->to_string(), u->identity.debug());
  }
  // Any result that is neither a tunnel nor a UDP association is printed as "forward"; no case
  // here expects it.
  return "forward";
}

const std::string kConnect = bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80});

TEST(AcceptSocks5, MethodAuthAndRequestMatrix) {
  const auto none = InboundAuthentication::none();
  const auto creds = InboundAuthentication::password("bob", "pw");
  // Sub-negotiation version 1, then a length-prefixed user "bob" (3 bytes) and a length-prefixed
  // password "pw" (2 bytes).
  const std::string good_auth = bytes({1, 3, 'b', 'o', 'b', 2, 'p', 'w'});
  struct Case {
    const char* name;
    InboundAuthentication auth;
    std::string client;
    std::string written;
    std::string result;
  };
  // In `written`, 5,0 and 5,2 are the chosen method, 5,0xFF means no acceptable method, and 1,0 or
  // 1,1 is the sub-negotiation's success or failure. With the wrong greeting version nothing is
  // written.
  const Case cases[] = {
      {"no methods", none, bytes({5, 0}), bytes({5, 0xFF}), "handshake: method negotiation failed"},
      {"no-auth found anywhere", none, bytes({5, 2, 0, 2}) + kConnect, bytes({5, 0}),
       "tunnel 10.0.0.1:80 Anonymous ctx=2"},
      {"user/pass chosen", creds, bytes({5, 2, 0, 2}) + good_auth + kConnect, bytes({5, 2, 1, 0}),
       "tunnel 10.0.0.1:80 User(\"bob\") ctx=2"},
      {"only no-auth offered to an authenticating listener", creds, bytes({5, 1, 0}),
       bytes({5, 0xFF}), "handshake: method negotiation failed"},
      {"only user/pass offered to an open listener", none, bytes({5, 1, 2}), bytes({5, 0xFF}),
       "handshake: method negotiation failed"},
      {"wrong password", creds, bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 2, 'p', 'x'}),
       bytes({5, 2, 1, 1}), "auth failed"},
      {"wrong user", creds, bytes({5, 1, 2, 1, 3, 'b', 'o', 'x', 2, 'p', 'w'}), bytes({5, 2, 1, 1}),
       "auth failed"},
      {"closed after method choice", creds, bytes({5, 1, 2}), bytes({5, 2, 1, 1}), "auth failed"},
      {"sub-negotiation version 5", creds, bytes({5, 1, 2, 5, 3, 'b', 'o', 'b', 2, 'p', 'w'}),
       bytes({5, 2, 1, 1}), "auth failed"},
      {"wrong greeting version", none, bytes({4, 1, 0}), "",
       "handshake: unsupported SOCKS version: 4"},
      {"ATYP 2", none, bytes({5, 1, 0, 5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), bytes({5, 0}),
       "handshake: unsupported address type: 2"},
      {"CMD 4", none, bytes({5, 1, 0, 5, 4, 0, 1, 1, 2, 3, 4, 0, 80}), bytes({5, 0}),
       "handshake: unsupported command: 4"},
      {"BIND", none, bytes({5, 1, 0, 5, 2, 0, 1, 10, 0, 0, 1, 0, 80}),
       bytes({5, 0, 5, 7, 0, 1, 10, 0, 0, 1, 0, 80}), "handshake: unsupported command: 2"},
      {"UDP ASSOCIATE", none, bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0}), bytes({5, 0}),
       "udp 0.0.0.0:0 Anonymous"},
      {"domain CONNECT", none, bytes({5, 1, 0, 5, 1, 0, 3, 3, 'a', '.', 'b', 1, 0xBB}),
       bytes({5, 0}), "tunnel a.b:443 Anonymous ctx=2"},
  };
  for (const auto& c : cases) {
    // "PAYLOAD" follows every client input, so a successful handshake that read past its request
    // would fail the check on remaining().
    auto [stream, state] = MemoryStream::make(c.client + "PAYLOAD");
    // Cases that end in end of stream must not see the trailing bytes.
    if (std::string_view(c.name) == "closed after method choice") state->input = c.client;
    auto r = run_task(accept_socks5(std::move(stream), c.auth));
    EXPECT_EQ(describe(r), c.result) << c.name;
    // The output is compared on failures too, so each refusal pins down exactly what went on the
    // wire before the error.
    EXPECT_EQ(state->output, c.written) << c.name;
    if (r) {
      // The joined stream continues right after the request.
      EXPECT_EQ(state->remaining(), "PAYLOAD") << c.name;
    }
  }
}

// A failed write of the method answer is reported with an IoError as its cause, not as a protocol
// error.
TEST(AcceptSocks5, MethodAnswerWriteFailureIsPlainIoError) {
  auto [s2, st2] = MemoryStream::make(bytes({5, 1, 0}));
  st2->fail_writes = true;
  auto r2 = run_task(accept_socks5(std::move(s2), InboundAuthentication::none()));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(std::holds_alternative<base::IoError>(r2.error().cause()));
}

TEST(AcceptSocks4, FormsAndIdentity) {
  struct Case {
    std::string client;
    std::string result;
  };
  const Case cases[] = {
      {bytes({4, 1, 0, 80, 10, 0, 0, 1}) + "alice" + bytes({0}),
       "tunnel 10.0.0.1:80 User(\"alice\") ctx=1"},
      {bytes({4, 1, 0, 80, 10, 0, 0, 1, 0}), "tunnel 10.0.0.1:80 Anonymous ctx=1"},
      {bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0}) + "example.com" + bytes({0}),
       "tunnel example.com:443 Anonymous ctx=1"},
      {bytes({4, 2, 0, 80, 10, 0, 0, 1, 0}),
       "handshake: unsupported command: 0x02 (only CONNECT is supported)"},
  };
  for (const auto& c : cases) {
    auto [stream, state] = MemoryStream::make(c.client + "PAYLOAD");
    auto r = run_task(accept_socks4(std::move(stream)));
    EXPECT_EQ(describe(r), c.result);
    // accept_socks4 writes nothing in any of these cases, the refused command included.
    EXPECT_TRUE(state->output.empty());
    if (r) {
      EXPECT_EQ(state->remaining(), "PAYLOAD");
    }
  }
}

}  // namespace
}  // namespace wayvane::server
