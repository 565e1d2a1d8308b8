// The certificate authorities the operating system trusts to sign a
// server's certificate, for a TLS library that cannot read the system's
// trust store by itself.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// On Windows: every certificate of the current user's and the machine's
// "ROOT" (trusted root authorities) and "CA" (intermediate authorities)
// stores, as PEM text, so that a TLS library built for OpenSSL, whose
// default paths are empty there, trusts what Windows trusts. Fails when the
// stores cannot be opened or hold no certificate.
//
// Elsewhere: empty text and no error: the TLS libraries of POSIX systems
// read the system's trusted certificates themselves (GnuTLS's "system"
// trust, /etc/ssl/certs on Debian).
base::Result<std::string> TrustedRootsPem();

}  // namespace platform
