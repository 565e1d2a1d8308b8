// Which proxy, if any, carries a request: the settings of the environment
// variables HTTPS_PROXY, HTTP_PROXY and NO_PROXY (or their lower-case forms),
// read once when a client is made.
//
// - An https request goes through HTTPS_PROXY, an http request through
//   HTTP_PROXY; neither falls back on the other. A setting without a scheme
//   ("proxy:3128") means an http proxy; http, https, socks5 and socks5h
//   proxies are known (socks5 names the target to the proxy, which resolves
//   it).
// - Requests to the local host ("localhost", 127.0.0.0/8, ::1) always go
//   direct.
// - NO_PROXY is a comma-separated list of entries, letter case and blanks
//   around entries ignored; "*" sends everything direct. An entry is an IP
//   address, an address block ("10.0.0.0/8"), or a domain name: "example.com"
//   matches that host and its subdomains, ".example.com" and "*.example.com"
//   only the subdomains. An entry with a port ("example.com:8443",
//   "[::1]:8443") matches only requests to that port (the scheme's default
//   port when the URL names none).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webservice/ip_address.h"

namespace webservice {

// The three settings; each is the upper-case variable, or the lower-case one
// when the upper-case one is unset or empty.
struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
};

// Reads the settings through lookup, which gives a variable's value or
// nullopt when it is unset.
ProxyEnv ReadProxyEnv(const std::function<std::optional<std::string>(const char* name)>& lookup);

// The settings of this process's environment.
ProxyEnv ProxyEnvFromProcess();

class ProxyRules {
 public:
  explicit ProxyRules(const ProxyEnv& env);

  // The proxy for a request to scheme://host:port, as a URL with its scheme
  // ("http://proxy:3128"), or "" to go direct. scheme is lower case; host is
  // the URL's host (an IPv6 address without brackets); port is the port the
  // request goes to.
  std::string ProxyFor(std::string_view scheme, std::string_view host, int port) const;

 private:
  struct DomainEntry {
    std::string suffix;  // ".example.com"
    bool also_exact = false;
    std::string port;  // "" for any port
  };
  struct AddressEntry {
    IpAddress ip;
    std::string port;
  };

  bool GoesDirect(std::string_view host, int port) const;

  std::string https_proxy_;
  std::string http_proxy_;
  bool all_direct_ = false;
  std::vector<DomainEntry> domains_;
  std::vector<AddressEntry> addresses_;
  std::vector<IpNetwork> networks_;
};

}  // namespace webservice
