#!/usr/bin/env python3
"""Makes the certificates of the TLS tests with the openssl command line.

    python3 test_pki.py DIR

writes into DIR (which must exist), every key unencrypted and every
certificate valid for 30 days from now:

  ca.pem                 "Kelvane Test CA", the authority the tests trust
  server.pem/.key        signed by it, for 127.0.0.1 and localhost
  wrong-host.pem/.key    signed by it, for db.wrong-host.example only
  other-ca.pem           "Kelvane Other CA", trusted by nobody
  other.pem/.key         signed by the other CA, for 127.0.0.1 and localhost

Made at test time, never kept: nothing here is a secret.
"""

import os
import subprocess
import sys

DAYS = "30"
EC = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
LOOPBACK = "IP:127.0.0.1,DNS:localhost"


def _openssl(args, cwd):
    done = subprocess.run(["openssl"] + args, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" %
                           (" ".join(args), done.stdout.decode("utf-8", "replace")))


def _authority(cwd, name, subject):
    _openssl(["req", "-x509"] + EC + ["-keyout", name + ".key", "-out", name + ".pem",
              "-days", DAYS, "-subj", "/CN=" + subject,
              "-addext", "basicConstraints=critical,CA:TRUE",
              "-addext", "keyUsage=critical,keyCertSign,cRLSign"], cwd)


def _server(cwd, name, ca, alt_names, serial):
    ext = name + ".ext"
    with open(os.path.join(cwd, ext), "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=%s\n" % alt_names)
    _openssl(["req", "-new"] + EC + ["-keyout", name + ".key", "-out", name + ".csr",
              "-subj", "/CN=" + alt_names.split(",")[0].split(":", 1)[1]], cwd)
    _openssl(["x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
              "-set_serial", str(serial), "-days", DAYS, "-extfile", ext, "-out", name + ".pem"],
             cwd)
    for leftover in (ext, name + ".csr"):
        os.remove(os.path.join(cwd, leftover))


def make(directory):
    """Writes the files listed in the module's description into directory."""
    _authority(directory, "ca", "Kelvane Test CA")
    _authority(directory, "other-ca", "Kelvane Other CA")
    _server(directory, "server", "ca", LOOPBACK, 1)
    _server(directory, "wrong-host", "ca", "DNS:db.wrong-host.example", 2)
    _server(directory, "other", "other-ca", LOOPBACK, 3)


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: test_pki.py DIR\n")
        return 2
    try:
        make(argv[0])
    except (OSError, RuntimeError) as e:
        sys.stderr.write("test_pki: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
