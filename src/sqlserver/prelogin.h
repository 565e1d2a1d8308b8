// The PRELOGIN exchange that opens every TDS 7.x connection, as far as it
// tells whether a server encrypts: the one message a client sends before
// anything else, and the server's answer. Used to explain a failed
// connection, never to make one: nothing here sends a login.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sqlserver/client.h"

namespace sqlserver {

// What a server answers about encryption in its PRELOGIN reply.
enum class ServerEncryption {
  kLoginOnly,     // ENCRYPT_OFF: TLS for the login packet alone
  kOn,            // ENCRYPT_ON: TLS for the whole session
  kNotSupported,  // ENCRYPT_NOT_SUP: no TLS at all
  kRequired,      // ENCRYPT_REQ: TLS for the whole session, required
};

// One whole PRELOGIN packet (header included) as db-lib sends it for
// encryption: version, encryption (ON for kRequire, OFF for kRequest), the
// default instance, thread id 0, MARS off.
std::string PreloginRequest(Encryption encryption);

// How many more bytes of a reply are needed before it holds one whole
// packet: 0 once it does.
size_t PreloginReplyBytesMissing(std::string_view received);

// The encryption a server's PRELOGIN reply packet announces. Fails with
// ErrorKind::kMalformed when the bytes are no PRELOGIN reply; a reply without
// the encryption option means no encryption, as in db-lib.
base::Result<ServerEncryption> ParsePreloginReply(std::string_view packet);

}  // namespace sqlserver
