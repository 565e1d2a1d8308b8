#include "webservice/proxy_rules.h"

#include <cstdlib>

#include "base/ascii.h"

namespace webservice {
namespace {

using base::AsciiLower;
using base::TrimAsciiBlanks;

// A proxy setting as a URL libcurl takes: a known scheme kept (socks5 made
// socks5h, so that the proxy resolves the target's name), anything else
// read as host[:port] of an http proxy.
std::string ProxyUrl(std::string_view setting) {
  if (setting.empty()) return "";
  size_t sep = setting.find("://");
  if (sep != std::string_view::npos) {
    std::string scheme = AsciiLower(setting.substr(0, sep));
    std::string_view rest = setting.substr(sep);
    if (scheme == "socks5") return "socks5h" + std::string(rest);
    if (scheme == "http" || scheme == "https" || scheme == "socks5h") {
      return scheme + std::string(rest);
    }
  }
  return "http://" + std::string(setting);
}

// Splits "host:port" or "[v6]:port"; a plain host or IPv6 address has no
// port.
void SplitHostPort(std::string_view entry, std::string_view* host, std::string_view* port) {
  *host = entry;
  *port = {};
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return;
    *host = entry.substr(1, close - 1);
    if (entry.size() > close + 1 && entry[close + 1] == ':') *port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.find(':');
  // More than one colon: an IPv6 address without brackets and without port.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos) {
    return;
  }
  *host = entry.substr(0, colon);
  *port = entry.substr(colon + 1);
}

}  // namespace

ProxyEnv ReadProxyEnv(const std::function<std::optional<std::string>(const char* name)>& lookup) {
  auto either = [&](const char* upper, const char* lower) {
    std::optional<std::string> v = lookup(upper);
    if (!v || v->empty()) v = lookup(lower);
    return v.value_or("");
  };
  return ProxyEnv{either("HTTPS_PROXY", "https_proxy"), either("HTTP_PROXY", "http_proxy"),
                  either("NO_PROXY", "no_proxy")};
}

ProxyEnv ProxyEnvFromProcess() {
  return ReadProxyEnv([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

ProxyRules::ProxyRules(const ProxyEnv& env)
    : https_proxy_(ProxyUrl(env.https_proxy)), http_proxy_(ProxyUrl(env.http_proxy)) {
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = AsciiLower(TrimAsciiBlanks(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      all_direct_ = true;
      return;
    }
    if (std::optional<IpNetwork> net = ParseIpNetwork(entry)) {
      networks_.push_back(*net);
      continue;
    }
    std::string_view host, port;
    SplitHostPort(entry, &host, &port);
    if (host.empty()) continue;
    if (std::optional<IpAddress> ip = ParseIpAddress(host)) {
      addresses_.push_back({*ip, std::string(port)});
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    DomainEntry domain;
    domain.also_exact = host.front() != '.';
    domain.suffix = domain.also_exact ? "." + std::string(host) : std::string(host);
    domain.port = std::string(port);
    domains_.push_back(std::move(domain));
  }
}

std::string ProxyRules::ProxyFor(std::string_view scheme, std::string_view host, int port) const {
  const std::string& proxy = scheme == "https" ? https_proxy_ : http_proxy_;
  if (proxy.empty() || (scheme != "https" && scheme != "http")) return "";
  return GoesDirect(host, port) ? "" : proxy;
}

bool ProxyRules::GoesDirect(std::string_view raw_host, int port) const {
  std::string host = AsciiLower(TrimAsciiBlanks(raw_host));
  std::optional<IpAddress> ip = ParseIpAddress(host);
  if (host == "localhost" || (ip && ip->IsLoopback())) return true;
  if (all_direct_) return true;
  std::string port_text = std::to_string(port);
  auto port_matches = [&](const std::string& p) { return p.empty() || p == port_text; };
  if (ip) {
    for (const IpNetwork& net : networks_) {
      if (net.Contains(*ip)) return true;
    }
    for (const AddressEntry& a : addresses_) {
      if (a.ip == *ip && port_matches(a.port)) return true;
    }
  }
  for (const DomainEntry& d : domains_) {
    bool matches = host.ends_with(d.suffix) ||
                   (d.also_exact && std::string_view(host) == std::string_view(d.suffix).substr(1));
    if (matches && port_matches(d.port)) return true;
  }
  return false;
}

}  // namespace webservice
