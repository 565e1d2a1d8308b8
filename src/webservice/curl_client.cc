// The one file of the project that includes libcurl.
//
// libcurl's defaults that this client overrides, and why:
// - It reads proxies from the environment itself (lower-case http_proxy
//   only, its own NO_PROXY rules, ALL_PROXY); the client sets CURLOPT_PROXY
//   and CURLOPT_NOPROXY on every request from ProxyRules instead.
// - It adds "Content-Type: application/x-www-form-urlencoded" and
//   "Expect: 100-continue" to posts; both are removed unless configured.
// - Left to follow redirects, it keeps a custom method, knows no rule for
//   credentials and its own proxy rules apply to each hop; the client follows
//   redirects itself, one request per hop on the same handle.
// - Custom headers named Host, Content-Length or Transfer-Encoding replace
//   the ones it derives; such configured headers are dropped.
// - A header given with an empty value is taken as "remove this header";
//   empty values are sent with its "Name;" form.
// - A post body given as a null pointer makes it read the body from standard
//   input; an empty body is given as "".
#include <curl/curl.h>

#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "webservice/curl_client.h"
#include "webservice/header_rules.h"
#include "webservice/redirect_rules.h"
#include "webservice/url_text.h"

namespace webservice {
namespace {

// How the client names itself when no User-Agent is configured.
constexpr char kUserAgent[] = "courier";
// The content coding asked for when no Accept-Encoding is configured.
constexpr char kAcceptEncoding[] = "gzip";
constexpr int kNoResponseStatus = 503;
constexpr int kCreatedStatus = 201;

// libcurl's process-wide state: set up at the first client, released when
// the process ends normally. libcurl requires exactly one set-up before any
// other call, whatever number of clients a process makes.
class CurlProcessState {
 public:
  CurlProcessState() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlProcessState() {
    if (ok_) curl_global_cleanup();
  }
  CurlProcessState(const CurlProcessState&) = delete;
  CurlProcessState& operator=(const CurlProcessState&) = delete;
  bool Ready() const { return ok_; }

 private:
  bool ok_;
};

bool CurlReady() {
  static CurlProcessState state;
  return state.Ready();
}

struct UrlHandleDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

std::string TakeUrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

// One request target, parsed.
struct Target {
  std::string url;
  std::string scheme;  // "http" or "https"
  std::string host;    // without the brackets of an IPv6 address
  int port = 0;
};

enum class UrlOutcome {
  kOk,
  kNoRequest,   // a URL, but not one a request can go to: the 503 outcome
  kUnparsable,  // not a URL at all: the error of DoPost
};

struct ParsedUrl {
  UrlOutcome outcome = UrlOutcome::kOk;
  Target target;
  std::string reason;  // for kUnparsable
};

// Reads a URL held by u (after curl_url_set succeeded on it).
ParsedUrl TargetOf(CURLU* u) {
  ParsedUrl p;
  p.target.scheme = TakeUrlPart(u, CURLUPART_SCHEME);
  if (p.target.scheme != "http" && p.target.scheme != "https") {
    p.outcome = UrlOutcome::kNoRequest;
    return p;
  }
  p.target.url = TakeUrlPart(u, CURLUPART_URL);
  std::string host = TakeUrlPart(u, CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  p.target.host = std::move(host);
  p.target.port = std::atoi(TakeUrlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  if (p.target.url.empty() || p.target.host.empty()) p.outcome = UrlOutcome::kNoRequest;
  return p;
}

// The configured endpoint: empty, or of another scheme, it is a URL no post
// can reach; text that is no URL at all is refused with the parser's reason.
ParsedUrl ParseEndpoint(const std::string& url) {
  ParsedUrl p;
  if (url.empty()) {
    p.outcome = UrlOutcome::kNoRequest;
    return p;
  }
  p.reason = UrlTextProblem(url);
  if (!p.reason.empty()) {
    p.outcome = UrlOutcome::kUnparsable;
    return p;
  }
  std::string scheme = UrlScheme(url);
  if (scheme != "http" && scheme != "https") {
    p.outcome = UrlOutcome::kNoRequest;
    return p;
  }
  UrlHandle u(curl_url());
  if (!u) {
    p.outcome = UrlOutcome::kNoRequest;
    return p;
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc == CURLUE_NO_HOST) {
    p.outcome = UrlOutcome::kNoRequest;
    return p;
  }
  if (rc != CURLUE_OK) {
    p.outcome = UrlOutcome::kUnparsable;
    p.reason = curl_url_strerror(rc);
    return p;
  }
  return TargetOf(u.get());
}

// The target a Location header names, resolved against the URL that was
// answered; any failure is kNoRequest.
ParsedUrl ResolveLocation(const Target& from, const std::string& location) {
  ParsedUrl p;
  p.outcome = UrlOutcome::kNoRequest;
  UrlHandle u(curl_url());
  if (!u || !UrlTextProblem(location).empty() ||
      curl_url_set(u.get(), CURLUPART_URL, from.url.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK) {
    return p;
  }
  return TargetOf(u.get());
}

// A header line in libcurl's list syntax.
std::string CurlHeaderLine(const HeaderField& f) {
  if (f.value.empty()) return f.name + ";";
  return f.name + ": " + f.value;
}

bool AppendLine(HeaderList* list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list->get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list->release();  // grown holds the old list
  list->reset(grown);
  return true;
}

// The header lists of every request: with and without credentials.
bool BuildHeaderLists(const OutgoingHeaders& h, HeaderList* full, HeaderList* without_credentials) {
  for (const HeaderField& f : h.fields) {
    std::string line = CurlHeaderLine(f);
    if (!AppendLine(full, line)) return false;
    if (!IsCredentialHeader(f.name) && !AppendLine(without_credentials, line)) return false;
  }
  for (HeaderList* list : {full, without_credentials}) {
    if (!h.has_content_type && !AppendLine(list, "Content-Type:")) return false;
    if (!h.has_expect && !AppendLine(list, "Expect:")) return false;
  }
  return true;
}

// What one request brought back.
struct Exchange {
  CURLcode code = CURLE_OK;
  int status = 0;
  // True once the header block of a final (not 1xx) answer has ended.
  bool final_headers = false;
  std::string location;
  std::string body;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // A body too large for memory is a failed read; the allocation failure
  // must not unwind through libcurl, which is C.
  try {
    ex->body.append(data, n);
  } catch (const std::bad_alloc&) {
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// A header line without its line end and the blanks around its text.
std::string_view TrimWhite(std::string_view s) {
  while (!s.empty() && (base::IsAsciiBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return base::TrimAsciiBlanks(s);
}

// Sees every header line of every answer, interim ones included; libcurl
// hands over status lines, header lines and the empty line that ends a block.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    ex->status = 0;
    for (size_t i = sp + 1; sp != line.npos && i < line.size() && i < sp + 4; ++i) {
      if (!base::IsAsciiDigit(line[i])) break;
      ex->status = ex->status * 10 + (line[i] - '0');
    }
    ex->final_headers = false;
    ex->location.clear();
  } else if (TrimWhite(line).empty()) {
    if (ex->status >= 200) ex->final_headers = true;
  } else if (base::StartsWithIgnoringAsciiCase(line, "location:") && ex->location.empty()) {
    ex->location = std::string(TrimWhite(line.substr(9)));
  }
  return n;
}

class CurlClient : public Client {
 public:
  CurlClient(const std::string& url, const std::map<std::string, std::string>& headers,
             const ClientOptions& options);

  base::Result<PostResult> DoPost(std::string_view data) override;

 private:
  struct Hop {
    Target target;
    bool post = true;
    bool credentials = true;
  };

  static PostResult NoResponse() { return {kNoResponseStatus, kConnectionFailure, true}; }

  bool SetUpHandle(const OutgoingHeaders& headers, const ClientOptions& options);
  // Sends one request of a post and waits for its answer.
  Exchange Perform(const Hop& hop, std::string_view data);

  ProxyRules proxy_rules_;
  ParsedUrl endpoint_;
  // False when posts cannot be sent at all (a header HTTP does not allow,
  // libcurl unusable): every post is then the 503 outcome.
  bool usable_ = false;
  EasyHandle easy_;
  HeaderList headers_;
  HeaderList headers_without_credentials_;
};

CurlClient::CurlClient(const std::string& url, const std::map<std::string, std::string>& headers,
                       const ClientOptions& options)
    : proxy_rules_(options.proxy_env) {
  if (!CurlReady()) return;
  endpoint_ = ParseEndpoint(url);
  if (endpoint_.outcome != UrlOutcome::kOk) return;
  base::Result<OutgoingHeaders> prepared = PrepareHeaders(headers);
  if (!prepared.err.ok()) return;
  easy_.reset(curl_easy_init());
  if (!easy_) return;
  usable_ = BuildHeaderLists(prepared.value, &headers_, &headers_without_credentials_) &&
            SetUpHandle(prepared.value, options);
}

bool CurlClient::SetUpHandle(const OutgoingHeaders& headers, const ClientOptions& options) {
  CURL* h = easy_.get();
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // The client decides about proxies; libcurl's own reading of the
  // environment is switched off by always naming one (or "" for none).
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The configured headers (the bearer token among them) go to the web
  // service only, never to a proxy's CONNECT.
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  // One limit for name resolution, connection and TLS handshake together:
  // libcurl has no limit of its own for the handshake. Waiting for and
  // reading the answer has none.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, 0L);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (!headers.has_user_agent) set(CURLOPT_USERAGENT, kUserAgent);
  // Asking for gzip also makes libcurl decode it; with a configured
  // Accept-Encoding the body is handed over as it came.
  if (!headers.has_accept_encoding) set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  return ok;
}

Exchange CurlClient::Perform(const Hop& hop, std::string_view data) {
  Exchange ex;
  CURL* h = easy_.get();
  std::string proxy = proxy_rules_.ProxyFor(hop.target.scheme, hop.target.host, hop.target.port);
  bool ok = curl_easy_setopt(h, CURLOPT_URL, hop.target.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER,
                             hop.credentials ? headers_.get()
                                             : headers_without_credentials_.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK;
  if (hop.post) {
    ok = ok &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.empty() ? "" : data.data()) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  if (!ok) {
    ex.code = CURLE_FAILED_INIT;
    return ex;
  }
  ex.code = curl_easy_perform(h);
  return ex;
}

base::Result<PostResult> CurlClient::DoPost(std::string_view data) {
  base::Result<PostResult> r;
  if (endpoint_.outcome == UrlOutcome::kUnparsable) {
    r.err = base::Error("the endpoint is not a valid URL: " + endpoint_.reason,
                        base::ErrorKind::kInvalidArgument);
    return r;
  }
  if (!usable_) {
    r.value = NoResponse();
    return r;
  }
  Hop hop{endpoint_.target};
  for (int redirects = 0;; ++redirects) {
    Exchange ex = Perform(hop, data);
    if (!ex.final_headers) {
      r.value = NoResponse();
      return r;
    }
    RedirectRequest next = ex.location.empty() ? RedirectRequest::kNone : RequestAfter(ex.status);
    if (next == RedirectRequest::kNone) {
      // A body cut short is a failed post whatever its status: the answer
      // was not heard out. It carries what arrived before the break.
      const bool failed = ex.code != CURLE_OK || ex.status != kCreatedStatus;
      r.value = {ex.status, std::move(ex.body), failed};
      return r;
    }
    // The body of a redirect is not read to its end when it fails; the
    // redirect is followed all the same.
    ParsedUrl dest = ResolveLocation(hop.target, ex.location);
    if (redirects == kMaxRedirects || dest.outcome != UrlOutcome::kOk) {
      r.value = NoResponse();
      return r;
    }
    hop.post = hop.post && next == RedirectRequest::kRepeat;
    hop.credentials =
        hop.credentials && MayCarryCredentials(endpoint_.target.host, dest.target.host);
    hop.target = std::move(dest.target);
  }
}

}  // namespace

std::unique_ptr<Client> NewCurlClient(const std::string& url,
                                      const std::map<std::string, std::string>& headers,
                                      const ClientOptions& options) {
  return std::make_unique<CurlClient>(url, headers, options);
}

std::unique_ptr<Client> NewClient(const std::string& url,
                                  const std::map<std::string, std::string>& headers) {
  ClientOptions options;
  options.proxy_env = ProxyEnvFromProcess();
  return NewCurlClient(url, headers, options);
}

}  // namespace webservice
