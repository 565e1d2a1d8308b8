// The one file of the project that includes libcurl.
//
// A batch of posts runs on libcurl's multi interface in the caller's flow of
// control: a pool of up to a window of easy handles, reused, driven by
// curl_multi_perform and curl_multi_poll, the caller taking the outcomes in
// steps (StartPosts, ContinuePosts); a single post is a batch of one. The
// connections live in the multi handle and are kept from batch to batch.
//
// libcurl is told to leave signals alone (CURLOPT_NOSIGNAL). Otherwise it
// sets SIGPIPE to be ignored and back around each of its calls, three system
// calls a post, in case a write to a connection the peer has closed raises
// it. It needs no such guard here: on Linux it sends on its sockets with
// MSG_NOSIGNAL, TLS records included (OpenSSL writes through libcurl's own
// socket layer), and Windows has no SIGPIPE. A write to a standard output
// whose reader has gone still raises SIGPIPE and ends the process, as it did
// outside libcurl's calls before. Its resolver runs on threads on both
// systems, so its time limits need no SIGALRM either.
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
// - A request that went out on a kept-alive connection and got no answer
//   at all before that connection closed, or whose HTTP/2 stream the server
//   refused or retired with GOAWAY, is sent again on a new connection, up
//   to five times; but libcurl counts those tries over a handle's life, not
//   per request, so a reused handle would in time give up at once, with
//   "Failed sending data to the peer". Every post therefore starts on a
//   handle reset and set up anew.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "webservice/curl_client.h"
#include "webservice/header_rules.h"
#include "webservice/redirect_rules.h"
#include "webservice/retry_rules.h"
#include "webservice/url_text.h"

namespace webservice {
namespace {

// How the client names itself when no User-Agent is configured.
constexpr char kUserAgent[] = "courier";
// The content coding asked for when no Accept-Encoding is configured.
constexpr char kAcceptEncoding[] = "gzip";
constexpr int kNoResponseStatus = 503;
constexpr int kCreatedStatus = 201;
// Times a post that never left goes again, as libcurl sends a refused
// stream again up to five times.
constexpr int kMaxResends = 5;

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

constexpr char kIdempotencyKeyHeader[] = "Idempotency-Key:";

// base with the post's Idempotency-Key in place of any configured one; empty
// when a line cannot be added.
HeaderList WithIdempotencyKey(const curl_slist* base, std::string_view key) {
  HeaderList list;
  for (const curl_slist* line = base; line != nullptr; line = line->next) {
    if (base::StartsWithIgnoringAsciiCase(line->data, kIdempotencyKeyHeader)) continue;
    if (!AppendLine(&list, line->data)) return {};
  }
  if (!AppendLine(&list, std::string(kIdempotencyKeyHeader) + " " + std::string(key))) return {};
  return list;
}

// What one request brought back.
struct Exchange {
  CURLcode code = CURLE_OK;
  int status = 0;
  // True once the header block of a final (not 1xx) answer has ended.
  bool final_headers = false;
  std::string location;
  std::string retry_after;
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
    ex->retry_after.clear();
  } else if (TrimWhite(line).empty()) {
    if (ex->status >= 200) ex->final_headers = true;
  } else if (base::StartsWithIgnoringAsciiCase(line, "location:") && ex->location.empty()) {
    ex->location = std::string(TrimWhite(line.substr(9)));
  } else if (base::StartsWithIgnoringAsciiCase(line, "retry-after:") && ex->retry_after.empty()) {
    ex->retry_after = std::string(TrimWhite(line.substr(12)));
  }
  return n;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The order in which the posts of a batch may start: a post is ready once
// every earlier post of its key has been answered, and ready posts start
// lowest index first.
class PostOrder {
 public:
  explicit PostOrder(std::span<const Post> posts) : next_of_key_(posts.size(), kNone) {
    std::unordered_map<std::string_view, size_t> last_of_key;
    last_of_key.reserve(posts.size());
    for (size_t i = 0; i < posts.size(); ++i) {
      auto [it, first] = last_of_key.try_emplace(posts[i].key, i);
      if (first) {
        ready_.push(i);
      } else {
        next_of_key_[it->second] = i;
        it->second = i;
      }
    }
  }

  bool HasReady() const { return !ready_.empty(); }
  size_t TakeReady() {
    size_t i = ready_.top();
    ready_.pop();
    return i;
  }
  // Puts back a post taken but not started.
  void PutBack(size_t i) { ready_.push(i); }
  // Post i has its outcome: the next post of its key becomes ready.
  void Answered(size_t i) {
    if (next_of_key_[i] != kNone) ready_.push(next_of_key_[i]);
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::vector<size_t> next_of_key_;
  std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready_;
};

class CurlClient : public Client {
 public:
  CurlClient(const std::string& url, const std::map<std::string, std::string>& headers,
             const ClientOptions& options);

  base::Result<PostResult> DoPost(std::string_view data) override;
  ConnectionCheck CheckConnection() override;
  base::Error DoPosts(std::span<const Post> posts, std::vector<PostResult>* results) override;
  base::Error StartPosts(std::span<const Post> posts, std::vector<PostResult>* results) override;
  size_t ContinuePosts(bool wait) override;

 private:
  struct Hop {
    Target target;
    bool post = true;
    bool credentials = true;
  };
  // One easy handle of the pool and the post it carries.
  struct Slot {
    EasyHandle easy;
    Exchange ex;
    // libcurl's words for the failure of the slot's last request.
    char error_text[CURL_ERROR_SIZE] = {};
    bool busy = false;
    size_t post = 0;
    Hop hop;
    int redirects = 0;
    // The request headers of the post under way, when it has headers of its
    // own (an Idempotency-Key).
    HeaderList own_headers;
  };

  static PostResult NoResponse(std::string cause = "") {
    return {kNoResponseStatus, kConnectionFailure, true, std::move(cause)};
  }

  // An idle slot, made when the pool has none, its handle set up for a new
  // post; null when none can be made.
  Slot* IdleSlot();
  bool SetUpHandle(Slot* slot);
  // Why the slot's request failed, in libcurl's words.
  static std::string FailureCause(const Slot& slot);
  // Sets up the slot's hop and adds its handle to the multi handle.
  bool StartHop(Slot* slot, std::string_view data);
  // Takes in the answer to the slot's hop: true with the post's outcome in
  // *out, or false when the next hop of a redirect has started.
  bool AfterHop(Slot* slot, std::string_view data, PostResult* out);
  // Starts the ready posts of the batch while the window has room.
  void FillWindow();
  // Sets the outcome of a post, which lets the next post of its key start.
  void Answer(size_t post, PostResult result);
  // Answers the post of the slot and gives the slot back to the pool.
  void Finish(Slot* slot, PostResult result);
  // Starts post on the idle slot.
  void StartPost(Slot* slot, size_t post);
  // Gives the slot back to the pool; its post is answered or waits.
  void Release(Slot* slot);
  // Takes the outcome of the slot's try: the post's outcome, or, when the
  // service certainly did not take it and tries are left, a later try.
  void Conclude(Slot* slot, PostResult result);
  // What the slot's try says about trying again.
  static TryOutcome OutcomeOfTry(const Slot& slot);
  // True when the slot's request never left: its HTTP/2 connection had
  // stopped taking new streams (a GOAWAY came in as the request was handed
  // to it), which libcurl reports as an error of the framing layer, without
  // sending it again itself as it does a refused stream.
  static bool NeverLeft(const Slot& slot);
  // The wait before the next try of the slot's post, tried times tried.
  std::chrono::milliseconds NextTryDelay(const Slot& slot, int tried);
  // How long a wait for something to do may last: a second at most, less
  // when a post's next try is due sooner.
  long WaitMillis() const;
  // Lets libcurl do what it can now. The slots whose hop ended, taken out of
  // the multi handle, go to ended_ with their codes set. False when the
  // multi handle itself fails.
  bool Perform();
  // The multi handle failed: what is in flight gets no answer.
  void FailInFlight();

  ProxyRules proxy_rules_;
  ParsedUrl endpoint_;
  ClientOptions options_;
  OutgoingHeaders outgoing_;
  size_t window_ = 1;
  // False when posts cannot be sent at all (a header HTTP does not allow,
  // libcurl unusable): every post is then the 503 outcome.
  bool usable_ = false;
  HeaderList headers_;
  HeaderList headers_without_credentials_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;
  // The batch under way: its posts and their outcomes, the order in which
  // they may start, which have their outcome, how many from the first on
  // do, and how many are in flight.
  std::span<const Post> posts_;
  std::vector<PostResult>* results_ = nullptr;
  std::optional<PostOrder> order_;
  std::vector<bool> answered_;
  size_t answered_prefix_ = 0;
  size_t in_flight_ = 0;
  std::vector<Slot*> ended_;
  // Tries made of each post of the batch, and the posts waiting for their
  // next try with the time it is due, soonest last. A waiting post holds
  // back the later posts of its key: it has not been answered.
  struct Waiting {
    std::chrono::steady_clock::time_point due;
    size_t post;
  };
  std::vector<int> tries_;
  // Times each post of the batch went again because it never left.
  std::vector<int> resends_;
  std::vector<Waiting> waiting_;
  std::mt19937_64 jitter_{std::random_device{}()};
  // Declared after the slots, so that it is cleaned up before their handles;
  // it holds the connections every handle shares.
  MultiHandle multi_;
};

CurlClient::CurlClient(const std::string& url, const std::map<std::string, std::string>& headers,
                       const ClientOptions& options)
    : proxy_rules_(options.proxy_env),
      options_(options),
      window_(static_cast<size_t>(std::max(options.max_in_flight, 1))) {
  if (!CurlReady()) return;
  endpoint_ = ParseEndpoint(url);
  if (endpoint_.outcome != UrlOutcome::kOk) return;
  base::Result<OutgoingHeaders> prepared = PrepareHeaders(headers);
  if (!prepared.err.ok()) return;
  outgoing_ = std::move(prepared.value);
  multi_.reset(curl_multi_init());
  if (!multi_) return;
  // Over HTTP/1.1 every post in flight has a connection of its own, and all
  // of them stay open for the next batch; over HTTP/2 the posts share one.
  usable_ = curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, static_cast<long>(window_)) ==
                CURLM_OK &&
            curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING,
                              static_cast<long>(CURLPIPE_MULTIPLEX)) == CURLM_OK &&
            BuildHeaderLists(outgoing_, &headers_, &headers_without_credentials_);
}

CurlClient::Slot* CurlClient::IdleSlot() {
  if (!idle_.empty()) {
    Slot* slot = idle_.back();
    idle_.pop_back();
    curl_easy_reset(slot->easy.get());
    if (SetUpHandle(slot)) return slot;
    // A handle that cannot be set up again is dropped for a new one.
    slots_.erase(std::find_if(slots_.begin(), slots_.end(),
                              [slot](const std::unique_ptr<Slot>& s) { return s.get() == slot; }));
  }
  if (slots_.size() >= window_) return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->easy.reset(curl_easy_init());
  if (!slot->easy || !SetUpHandle(slot.get())) return nullptr;
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

bool CurlClient::SetUpHandle(Slot* slot) {
  CURL* h = slot->easy.get();
  bool ok = true;
  auto set = [&](CURLoption opt, auto value) {
    ok = ok && curl_easy_setopt(h, opt, value) == CURLE_OK;
  };
  set(CURLOPT_PRIVATE, static_cast<void*>(slot));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, slot->error_text);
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
  // reading the answer has none unless one is given, for the whole request.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.response_timeout.count()));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.ca_file.empty()) set(CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!outgoing_.has_user_agent) set(CURLOPT_USERAGENT, kUserAgent);
  // Asking for gzip also makes libcurl decode it; with a configured
  // Accept-Encoding the body is handed over as it came.
  if (!outgoing_.has_accept_encoding) set(CURLOPT_ACCEPT_ENCODING, kAcceptEncoding);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&slot->ex));
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&slot->ex));
  return ok;
}

std::string CurlClient::FailureCause(const Slot& slot) {
  if (slot.error_text[0] != '\0') return slot.error_text;
  if (slot.ex.code != CURLE_OK) return curl_easy_strerror(slot.ex.code);
  return "";
}

bool CurlClient::StartHop(Slot* slot, std::string_view data) {
  slot->ex = Exchange{};
  slot->error_text[0] = '\0';
  CURL* h = slot->easy.get();
  const Hop& hop = slot->hop;
  std::string proxy = proxy_rules_.ProxyFor(hop.target.scheme, hop.target.host, hop.target.port);
  // Over TLS a post waits for a connection being set up to the same server,
  // in case that one can carry it alongside the others (HTTP/2).
  const long pipewait = hop.target.scheme == "https" ? 1L : 0L;
  curl_slist* headers = hop.credentials ? headers_.get() : headers_without_credentials_.get();
  if (const std::string_view key = posts_[slot->post].idempotency_key; !key.empty()) {
    slot->own_headers = WithIdempotencyKey(headers, key);
    if (!slot->own_headers) return false;
    headers = slot->own_headers.get();
  }
  bool ok = curl_easy_setopt(h, CURLOPT_URL, hop.target.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PIPEWAIT, pipewait) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  if (hop.post) {
    ok = ok &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.empty() ? "" : data.data()) == CURLE_OK;
  } else {
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  return ok && curl_multi_add_handle(multi_.get(), h) == CURLM_OK;
}

bool CurlClient::AfterHop(Slot* slot, std::string_view data, PostResult* out) {
  Exchange& ex = slot->ex;
  if (!ex.final_headers) {
    *out = NoResponse(FailureCause(*slot));
    return true;
  }
  RedirectRequest next = ex.location.empty() ? RedirectRequest::kNone : RequestAfter(ex.status);
  if (next == RedirectRequest::kNone) {
    // A body cut short is a failed post whatever its status: the answer was
    // not heard out. Its message says so before what arrived, so that a 201
    // cut short never reads as accepted.
    if (ex.code != CURLE_OK) {
      std::string cause = FailureCause(*slot);
      *out = {ex.status, std::string(kCutShortAnswer) + " (" + cause + "): " + ex.body, true,
              std::move(cause)};
      return true;
    }
    *out = {ex.status, std::move(ex.body), ex.status != kCreatedStatus, ""};
    return true;
  }
  // The body of a redirect is not read to its end when it fails; the
  // redirect is followed all the same.
  ParsedUrl dest = ResolveLocation(slot->hop.target, ex.location);
  if (slot->redirects == kMaxRedirects || dest.outcome != UrlOutcome::kOk) {
    *out = NoResponse(slot->redirects == kMaxRedirects
                          ? "more than " + std::to_string(kMaxRedirects) + " redirects"
                          : "a redirect to a location that cannot be followed");
    return true;
  }
  ++slot->redirects;
  Hop& hop = slot->hop;
  hop.post = hop.post && next == RedirectRequest::kRepeat;
  hop.credentials = hop.credentials && MayCarryCredentials(endpoint_.target.host, dest.target.host);
  hop.target = std::move(dest.target);
  if (StartHop(slot, data)) return false;
  *out = NoResponse();
  return true;
}

bool CurlClient::Perform() {
  int running = 0;
  if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) return false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    char* slot_pointer = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &slot_pointer);
    auto* slot = reinterpret_cast<Slot*>(slot_pointer);
    slot->ex.code = msg->data.result;
    ended_.push_back(slot);
  }
  // The message data does not outlive the removal of its handle.
  for (Slot* slot : ended_) curl_multi_remove_handle(multi_.get(), slot->easy.get());
  return true;
}

void CurlClient::Answer(size_t post, PostResult result) {
  (*results_)[post] = std::move(result);
  order_->Answered(post);
  answered_[post] = true;
  while (answered_prefix_ < answered_.size() && answered_[answered_prefix_]) ++answered_prefix_;
}

void CurlClient::Finish(Slot* slot, PostResult result) {
  Answer(slot->post, std::move(result));
  Release(slot);
}

TryOutcome CurlClient::OutcomeOfTry(const Slot& slot) {
  const Exchange& ex = slot.ex;
  if (!ex.final_headers) {
    switch (ex.code) {
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
        return TryOutcome::kNotConnected;
      default:
        return TryOutcome::kFinal;
    }
  }
  if (ex.code != CURLE_OK) return TryOutcome::kFinal;  // the answer broke off
  return OutcomeOfAnswer(ex.status);
}

std::chrono::milliseconds CurlClient::NextTryDelay(const Slot& slot, int tried) {
  std::optional<std::chrono::seconds> retry_after;
  if (!slot.ex.retry_after.empty()) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    retry_after = ParseRetryAfter(slot.ex.retry_after,
                                  std::chrono::duration_cast<std::chrono::seconds>(now).count());
  }
  return RetryDelay(options_.retry, tried, retry_after, jitter_());
}

bool CurlClient::NeverLeft(const Slot& slot) {
  return !slot.ex.final_headers && slot.ex.code == CURLE_HTTP2;
}

void CurlClient::Conclude(Slot* slot, PostResult result) {
  const size_t post = slot->post;
  std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now();
  if (NeverLeft(*slot) && resends_[post] < kMaxResends) {
    ++resends_[post];
  } else {
    const int tried = ++tries_[post];
    if (!TriesAgain(options_.retry, tried, OutcomeOfTry(*slot))) {
      result.attempts = tried;
      Finish(slot, std::move(result));
      return;
    }
    due += NextTryDelay(*slot, tried);
  }
  Release(slot);
  waiting_.insert(std::upper_bound(waiting_.begin(), waiting_.end(), due,
                                   [](auto t, const Waiting& w) { return t > w.due; }),
                  Waiting{due, post});
}

long CurlClient::WaitMillis() const {
  long millis = 1000;
  if (!waiting_.empty()) {
    const auto until = waiting_.back().due - std::chrono::steady_clock::now();
    const long due = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(until).count());
    millis = std::clamp(due, 0L, millis);
  }
  return millis;
}

void CurlClient::FillWindow() {
  // Posts whose next try is due go first: they were ready before the rest.
  while (in_flight_ < window_ && !waiting_.empty() &&
         waiting_.back().due <= std::chrono::steady_clock::now()) {
    Slot* slot = IdleSlot();
    if (slot == nullptr && in_flight_ > 0) return;  // waits for a handle in use
    const size_t i = waiting_.back().post;
    waiting_.pop_back();
    if (slot == nullptr) {
      PostResult none = NoResponse();
      none.attempts = tries_[i];
      Answer(i, std::move(none));
      continue;
    }
    StartPost(slot, i);
  }
  while (in_flight_ < window_ && order_->HasReady()) {
    const size_t i = order_->TakeReady();
    Slot* slot = IdleSlot();
    if (slot == nullptr && in_flight_ > 0) {
      order_->PutBack(i);  // waits for a handle in use
      return;
    }
    if (slot == nullptr) {
      Answer(i, NoResponse());
      continue;
    }
    StartPost(slot, i);
  }
}

void CurlClient::StartPost(Slot* slot, size_t post) {
  slot->busy = true;
  slot->post = post;
  slot->hop = Hop{endpoint_.target};
  slot->redirects = 0;
  ++in_flight_;
  if (!StartHop(slot, posts_[post].body)) Finish(slot, NoResponse());
}

void CurlClient::Release(Slot* slot) {
  slot->busy = false;
  idle_.push_back(slot);
  --in_flight_;
}

void CurlClient::FailInFlight() {
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (!slot->busy) continue;
    curl_multi_remove_handle(multi_.get(), slot->easy.get());
    Finish(slot.get(), NoResponse());
  }
}

base::Error CurlClient::StartPosts(std::span<const Post> posts, std::vector<PostResult>* results) {
  // A batch left under way gives up its posts in flight.
  for (const std::unique_ptr<Slot>& slot : slots_) {
    if (!slot->busy) continue;
    curl_multi_remove_handle(multi_.get(), slot->easy.get());
    slot->busy = false;
    idle_.push_back(slot.get());
  }
  in_flight_ = 0;
  posts_ = posts;
  results_ = results;
  results->assign(posts.size(), PostResult{});
  answered_.assign(posts.size(), false);
  answered_prefix_ = 0;
  tries_.assign(posts.size(), 0);
  resends_.assign(posts.size(), 0);
  waiting_.clear();
  order_.reset();
  if (endpoint_.outcome == UrlOutcome::kUnparsable) {
    answered_.assign(posts.size(), true);
    answered_prefix_ = posts.size();
    return base::Error("the endpoint is not a valid URL: " + endpoint_.reason,
                       base::ErrorKind::kInvalidArgument);
  }
  order_.emplace(posts);
  if (!usable_) {
    for (PostResult& r : *results) r = NoResponse();
    answered_.assign(posts.size(), true);
    answered_prefix_ = posts.size();
  }
  return {};
}

size_t CurlClient::ContinuePosts(bool wait) {
  if (answered_prefix_ == answered_.size()) return answered_prefix_;
  // With nothing in flight, the poll waits for the next try that is due.
  if (wait && (in_flight_ > 0 || !waiting_.empty()) &&
      curl_multi_poll(multi_.get(), nullptr, 0, static_cast<int>(WaitMillis()), nullptr) !=
          CURLM_OK) {
    FailInFlight();
  }
  // Until no hop ends: posts whose turn has come start, libcurl sends and
  // receives what it can, and the hops that ended are taken in (a redirect
  // starts the next hop of its post).
  for (;;) {
    FillWindow();
    if (in_flight_ == 0) break;
    ended_.clear();
    if (!Perform()) {
      FailInFlight();
      continue;
    }
    if (ended_.empty()) break;
    for (Slot* slot : ended_) {
      PostResult result;
      if (AfterHop(slot, posts_[slot->post].body, &result)) Conclude(slot, std::move(result));
    }
  }
  return answered_prefix_;
}

base::Error CurlClient::DoPosts(std::span<const Post> posts, std::vector<PostResult>* results) {
  if (base::Error err = StartPosts(posts, results); !err.ok()) return err;
  for (size_t done = ContinuePosts(false); done < posts.size();) done = ContinuePosts(true);
  return {};
}

ConnectionCheck CurlClient::CheckConnection() {
  switch (endpoint_.outcome) {
    case UrlOutcome::kOk:
      break;
    case UrlOutcome::kNoRequest:
      return {false, "the endpoint is not an http or https URL with a host"};
    case UrlOutcome::kUnparsable:
      return {false, "the endpoint is not a valid URL: " + endpoint_.reason};
  }
  if (!usable_) return {false, "the client cannot post (a request header HTTP does not allow)"};
  // A handle of its own, set up as a post's, that stops once the connection
  // (and over TLS the handshake, the certificate checked) is made.
  Slot slot;
  slot.easy.reset(curl_easy_init());
  if (!slot.easy || !SetUpHandle(&slot)) return {false, "libcurl could not be set up"};
  CURL* h = slot.easy.get();
  const Target& target = endpoint_.target;
  const std::string proxy = proxy_rules_.ProxyFor(target.scheme, target.host, target.port);
  if (curl_easy_setopt(h, CURLOPT_URL, target.url.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str()) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L) != CURLE_OK) {
    return {false, "libcurl could not be set up"};
  }
  slot.ex.code = curl_easy_perform(h);
  if (slot.ex.code == CURLE_OK) return {true, ""};
  return {false, FailureCause(slot)};
}

base::Result<PostResult> CurlClient::DoPost(std::string_view data) {
  const Post post{data, {}};
  std::vector<PostResult> results;
  base::Error err = DoPosts(std::span<const Post>(&post, 1), &results);
  if (!err.ok()) return {{}, std::move(err)};
  return {std::move(results[0]), {}};
}

}  // namespace

std::unique_ptr<Client> NewCurlClient(const std::string& url,
                                      const std::map<std::string, std::string>& headers,
                                      const ClientOptions& options) {
  return std::make_unique<CurlClient>(url, headers, options);
}

std::unique_ptr<Client> NewClient(const std::string& url,
                                  const std::map<std::string, std::string>& headers,
                                  const ClientLimits& limits) {
  ClientOptions options;
  options.proxy_env = ProxyEnvFromProcess();
  options.max_in_flight = limits.max_in_flight;
  options.response_timeout = limits.response_timeout;
  options.retry = limits.retry;
  return NewCurlClient(url, headers, options);
}

}  // namespace webservice
