/*
 * Runs the client side of ACME over a Transport, from the directory to the downloaded chain. Every
 * signed request goes through post(), which takes a nonce, has signedBody() build the JWS, sends
 * it, stores the nonce of the answer and tries again when the authority calls the nonce stale.
 * Register must succeed before the order calls, because their JWS header names the account URL it
 * stored. The usual path is then NewOrder, GetAuthorization, Accept, WaitAuthorization, Finalize
 * and FetchCertificate. The cached directory, the account URL and the nonces are shared between
 * threads under mu_, which is not held during an exchange with the authority.
 */
#include "framework/apis/autocert/acme_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <condition_variable>

#include "framework/tools/json/json.h"
#include "framework/tools/security/base64.h"

namespace qs::apis::autocert {

namespace {

constexpr std::string_view kJOSEContentType = "application/jose+json";
constexpr std::string_view kJSONAccept = "application/json";
constexpr std::string_view kPEMChainAccept = "application/pem-certificate-chain";
// The longest Retry-After honoured: beyond it the overall wait decides.
constexpr std::chrono::seconds kMaxRetryAfter{60};
// How much of an unexpected answer's body an error quotes.
constexpr size_t kQuotedBodyBytes = 200;

// JWS fields are base64url without padding; the standard alphabet or a trailing "=" would make the
// request malformed.
std::string b64(std::string_view data) { return security::base64Encode(data, security::Base64::RawURL); }

// A missing member and one that is not a string both give "", so callers test for an empty string
// where a member is required.
std::string memberText(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// `httpStatus` is the fallback for a document without an integer "status". The parsers pass 0 for
// errors embedded in an order or a challenge, since the HTTP status of such an answer says nothing
// about the failure. Only type and detail reach the text: type "T" with detail "no" reads "acme:
// T: no".
Error problemFromObject(const boost::json::object& o, int httpStatus) {
  auto problem = std::make_shared<Problem>();
  problem->Type = memberText(o, "type");
  problem->Detail = memberText(o, "detail");
  problem->Status = httpStatus;
  if (const auto* s = o.if_contains("status"); s != nullptr && s->is_int64()) {
    problem->Status = static_cast<int>(s->get_int64());
  }
  std::string text = "acme: " + problem->Type;
  if (!problem->Detail.empty()) {
    text += ": ";
    text += problem->Detail;
  }
  // The Problem travels with the error, which lets post() recognise a stale nonce by its Type
  // instead of searching the text.
  return Error(std::move(text), std::move(problem));
}

// The error of an answer that is not a success: its problem document when
// it has one, else the status and the start of the body.
Error answerError(const HTTPRequest& request, const HTTPResponse& response) {
  // A JSON object with a "type" member counts as a problem document; the content type of the
  // answer is not consulted.
  if (auto doc = json::parse(response.Body); doc && doc->is_object() && doc->as_object().contains("type")) {
    return problemFromObject(doc->as_object(), response.Status);
  }
  std::string body = response.Body.substr(0, kQuotedBodyBytes);
  return Error(fmt::format("acme: {} {}: unexpected status {}{}{}", request.Method, request.URL, response.Status,
                           body.empty() ? "" : ": ", body));
}

// `what` names the document in the error text. A body that parses to an array, a string or null is
// refused, so the parsers can look up members directly.
Result<boost::json::object> jsonObject(const HTTPResponse& response, std::string_view what) {
  auto doc = json::parse(response.Body);
  if (!doc) return fail(Error::wrap(fmt::format("acme: reading the {}", what), doc.error()));
  if (!doc->is_object()) return fail(fmt::format("acme: reading the {}: not a JSON object", what));
  return std::move(doc->as_object());
}

// The body does not name its own URL, so the caller hands it in. Absent members stay empty instead
// of failing here; an empty Status later ends WaitAuthorization as an unexpected state.
Result<Authorization> parseAuthorization(const HTTPResponse& response, std::string url) {
  QS_ASSIGN_OR_RETURN(const boost::json::object o, jsonObject(response, "authorization"));
  Authorization authz;
  authz.URL = std::move(url);
  authz.Status = memberText(o, "status");
  if (const auto* id = o.if_contains("identifier"); id != nullptr && id->is_object()) {
    authz.Identifier = memberText(id->as_object(), "value");
  }
  if (const auto* list = o.if_contains("challenges"); list != nullptr && list->is_array()) {
    for (const auto& item : list->as_array()) {
      if (!item.is_object()) continue;
      const auto& c = item.as_object();
      authz.Challenges.push_back(Challenge{.Type = memberText(c, "type"),
                                           .URL = memberText(c, "url"),
                                           .Token = memberText(c, "token"),
                                           .Status = memberText(c, "status")});
      const auto* err = c.if_contains("error");
      // Later challenge errors are ignored once Failure is set, so the first one listed explains
      // the authorization.
      if (!authz.Failure && err != nullptr && err->is_object()) authz.Failure = problemFromObject(err->as_object(), 0);
    }
  }
  return authz;
}

// Reads the answer to a new order, to a finalization and to each poll alike. Members the authority
// has not filled in yet, such as the certificate URL of a processing order, stay empty, and the
// callers check for those they need.
Result<Order> parseOrder(const HTTPResponse& response, std::string url) {
  QS_ASSIGN_OR_RETURN(const boost::json::object o, jsonObject(response, "order"));
  Order order;
  order.URL = std::move(url);
  order.Status = memberText(o, "status");
  order.Finalize = memberText(o, "finalize");
  order.Certificate = memberText(o, "certificate");
  if (const auto* list = o.if_contains("authorizations"); list != nullptr && list->is_array()) {
    for (const auto& item : list->as_array()) {
      if (item.is_string()) order.Authorizations.emplace_back(item.get_string());
    }
  }
  if (const auto* err = o.if_contains("error"); err != nullptr && err->is_object()) {
    order.Failure = problemFromObject(err->as_object(), 0);
  }
  return order;
}

// Retry-After in seconds; HTTP dates are rare here and fall back to the
// client's own interval.
std::optional<std::chrono::seconds> retryAfter(const HTTPResponse& response) {
  const std::string text = response.Header("retry-after");
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole value has to be a non-negative number: "5" gives 5 s, while "5 s", "-1", an HTTP
  // date and a number too large for long long give none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0) return std::nullopt;
  // "120" becomes 60 s.
  return std::min(std::chrono::seconds(seconds), kMaxRetryAfter);
}

Error stillWaiting(std::string_view what, const std::string& url, std::string_view status) {
  return Error(fmt::format("acme: {} {} still {} after the longest wait", what, url, status));
}

}  // namespace

// Nobody notifies the condition variable and the predicate stays false, so the wait ends only by
// the timeout or by the stop token, and a spurious wakeup goes back to waiting. The mutex and the
// variable are local because wait_for needs them, not because anything is shared. A stop requested
// just as the time runs out still returns false.
bool sleepUnlessStopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

// A factory, because computing the thumbprint can fail and a constructor could not return that
// error. Nothing is sent here; the directory is read on first need.
Result<std::unique_ptr<Client>> Client::Create(Transport& transport, std::string directoryURL, ECKey accountKey,
                                               ClientOptions options) {
  // Must come before accountKey is moved into the client below.
  QS_ASSIGN_OR_RETURN(std::string thumbprint, accountKey.Thumbprint());
  return std::unique_ptr<Client>(
      new Client(transport, std::move(directoryURL), std::move(accountKey), std::move(thumbprint), options));
}

Client::Client(Transport& transport, std::string directoryURL, ECKey accountKey, std::string thumbprint,
               ClientOptions options)
    : transport_(transport),
      directoryURL_(std::move(directoryURL)),
      key_(std::move(accountKey)),
      thumbprint_(std::move(thumbprint)),
      options_(options) {}

// Uses only thumbprint_, which is const after construction, so it takes no lock and works before
// Register.
std::string Client::KeyAuthorization(std::string_view token) const {
  std::string out(token);
  out += '.';
  out += thumbprint_;
  return out;
}

// Returns a copy made under the lock, so the caller holds no reference into a string Register may
// be writing. mu_ is not recursive: code that already holds it must not call this.
std::string Client::AccountURL() const {
  std::lock_guard lock(mu_);
  return accountURL_;
}

// Fetches the directory once and caches it. Two threads that both find the cache empty may both
// fetch it, and the later result is stored; a failure stores nothing, so the next call tries
// again.
Result<Client::Directory> Client::directory(std::stop_token stop) {
  {
    // The inner scope releases mu_ before the request, so a slow authority does not block threads
    // that only need a nonce or the account URL.
    std::lock_guard lock(mu_);
    if (directory_) return *directory_;
  }
  const HTTPRequest request{
      .Method = "GET", .URL = directoryURL_, .Headers = {{"Accept", std::string(kJSONAccept)}}, .Body = {}};
  QS_ASSIGN_OR_RETURN(const HTTPResponse response, transport_.Do(request, stop));
  if (response.Status != 200) return fail(Error::wrap("acme: reading the directory", answerError(request, response)));
  QS_ASSIGN_OR_RETURN(const boost::json::object o, jsonObject(response, "directory"));
  Directory dir{.NewNonce = memberText(o, "newNonce"),
                .NewAccount = memberText(o, "newAccount"),
                .NewOrder = memberText(o, "newOrder")};
  // Checked before caching, so users of the directory can rely on all three URLs being non-empty.
  if (dir.NewNonce.empty() || dir.NewAccount.empty() || dir.NewOrder.empty()) {
    return fail(fmt::format("acme: the directory at {} lacks newNonce, newAccount or newOrder", directoryURL_));
  }
  std::lock_guard lock(mu_);
  directory_ = dir;
  return dir;
}

// post() calls this for every answer it gets, errors included. An answer without the header adds
// nothing, and takeNonce then asks for a new one when the store is empty.
void Client::keepNonce(const HTTPResponse& response) {
  std::string nonce = response.Header("replay-nonce");
  if (nonce.empty()) return;
  std::lock_guard lock(mu_);
  // A handful is plenty; old ones would only be turned down.
  if (nonces_.size() >= 8) nonces_.erase(nonces_.begin());
  // Added at the back, where takeNonce takes from, so the freshest nonce is used first and the
  // oldest is dropped first.
  nonces_.push_back(std::move(nonce));
}

// Hands out a stored nonce, else asks the authority for one. The nonce of that HEAD request goes
// straight to the caller and is not stored, as it may be spent only once.
Result<std::string> Client::takeNonce(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      // Reading and removing happen under one lock, so two threads cannot sign with the same
      // nonce.
      std::string nonce = std::move(nonces_.back());
      nonces_.pop_back();
      return nonce;
    }
  }
  QS_ASSIGN_OR_RETURN(const Directory dir, directory(stop));
  const HTTPRequest request{.Method = "HEAD", .URL = dir.NewNonce, .Headers = {}, .Body = {}};
  QS_ASSIGN_OR_RETURN(const HTTPResponse response, transport_.Do(request, stop));
  std::string nonce = response.Header("replay-nonce");
  if (response.Status >= 400 || nonce.empty()) {
    return fail(fmt::format("acme: {} gave no nonce (status {})", dir.NewNonce, response.Status));
  }
  return nonce;
}

// Builds the flattened JWS: encoded header, encoded payload and the signature over both. An absent
// payload becomes an empty string, which marks POST-as-GET, while the payload "{}" is encoded as
// "e30"; the two mean different things to the authority.
Result<std::string> Client::signedBody(const std::string& url, std::string_view nonce,
                                       std::optional<std::string_view> payload, bool withJWK) {
  json::Writer header;
  header.beginObject();
  header.key("alg");
  header.string("ES256");
  if (withJWK) {
    QS_ASSIGN_OR_RETURN(const std::string jwk, key_.JWK());
    header.key("jwk");
    // Inserted as raw JSON, since "jwk" has to be an object; string() would quote it.
    header.raw(jwk);
  } else {
    header.key("kid");
    // Empty until Register has stored the account URL, which is why the other signed requests have
    // to follow it.
    header.string(AccountURL());
  }
  header.key("nonce");
  header.string(nonce);
  // The signed URL must equal the one the request goes to; post() uses the same string for both.
  header.key("url");
  header.string(url);
  header.endObject();
  const std::string protected64 = b64(header.str());
  const std::string payload64 = payload ? b64(*payload) : std::string();
  // The signature covers the encoded texts joined by a dot. The very same strings go into the body
  // below, because encoding the header anew with any difference would invalidate it.
  QS_ASSIGN_OR_RETURN(const std::string signature, key_.SignES256(protected64 + "." + payload64));
  json::Writer body;
  body.beginObject();
  body.key("protected");
  body.string(protected64);
  body.key("payload");
  body.string(payload64);
  body.key("signature");
  body.string(b64(signature));
  body.endObject();
  return body.take();
}

// Sends until an answer is below 400 or the error is final. Each attempt takes another nonce and
// signs again, since the nonce is part of the signed header. With BadNonceRetries = 3 a request
// goes out at most four times. A transport error is returned at once, without another attempt.
Result<HTTPResponse> Client::post(const std::string& url, std::optional<std::string_view> payload, bool withJWK,
                                  std::string_view accept, std::stop_token stop) {
  for (int attempt = 0;; ++attempt) {
    QS_ASSIGN_OR_RETURN(const std::string nonce, takeNonce(stop));
    QS_ASSIGN_OR_RETURN(std::string body, signedBody(url, nonce, payload, withJWK));
    HTTPRequest request{.Method = "POST",
                        .URL = url,
                        .Headers = {{"Content-Type", std::string(kJOSEContentType)}, {"Accept", std::string(accept)}},
                        .Body = std::move(body)};
    QS_ASSIGN_OR_RETURN(HTTPResponse response, transport_.Do(request, stop));
    // Error answers carry a fresh nonce too: the retry below signs with it.
    keepNonce(response);
    // Any status below 400 passes; callers check for the header or body they depend on.
    if (response.Status < 400) return response;
    Error err = answerError(request, response);
    const auto* problem = as<Problem>(err);
    // Only a stale nonce is worth another attempt, as any other refusal would meet the same
    // request again. Attempts count from 0, so with one retry allowed attempt 0 may loop and
    // attempt 1 returns the error.
    if (problem == nullptr || problem->Type != kProblemBadNonce || attempt >= options_.BadNonceRetries) {
      return fail(std::move(err));
    }
  }
}

Status Client::Register(std::stop_token stop) {
  // Held through the whole exchange, so a second caller waits and then finds the account URL set.
  // It is separate from mu_ because post() locks mu_ itself; the order is registerMu_ first, then
  // mu_. A failed registration leaves the URL empty, and the next call tries again.
  std::lock_guard registering(registerMu_);
  if (!AccountURL().empty()) return ok();
  QS_ASSIGN_OR_RETURN(const Directory dir, directory(stop));
  json::Writer payload;
  payload.beginObject();
  payload.key("termsOfServiceAgreed");
  payload.boolean(true);
  payload.endObject();
  // Signed with the public key (`true`), as there is no account URL to name yet.
  auto response = post(dir.NewAccount, payload.str(), true, kJSONAccept, stop);
  if (!response) return fail(Error::wrap("acme: registering the account", response.error()));
  std::string location = response->Header("location");
  if (location.empty()) return fail("acme: registering the account: the answer has no account URL");
  std::lock_guard lock(mu_);
  accountURL_ = std::move(location);
  return ok();
}

// Orders a certificate for a single DNS name. The order URL comes from the Location header, not
// the body, and Finalize polls it later, so an answer without it is an error.
Result<Order> Client::NewOrder(std::string_view dnsName, std::stop_token stop) {
  QS_ASSIGN_OR_RETURN(const Directory dir, directory(stop));
  json::Writer payload;
  payload.beginObject();
  payload.key("identifiers");
  payload.beginArray();
  payload.beginObject();
  payload.key("type");
  payload.string("dns");
  payload.key("value");
  payload.string(dnsName);
  payload.endObject();
  payload.endArray();
  payload.endObject();
  auto response = post(dir.NewOrder, payload.str(), false, kJSONAccept, stop);
  if (!response) return fail(Error::wrap("acme: creating the order", response.error()));
  std::string url = response->Header("location");
  if (url.empty()) return fail("acme: creating the order: the answer has no order URL");
  QS_ASSIGN_OR_RETURN(Order order, parseOrder(*response, std::move(url)));
  // A pending order waits on its authorizations; with none listed the caller would have nothing to
  // answer. An order in another state, such as "ready", may come without them.
  if (order.Authorizations.empty() && order.Status == "pending") {
    return fail("acme: creating the order: a pending order without authorizations");
  }
  return order;
}

// A single look, whatever the status; WaitAuthorization is the one that repeats it.
Result<Authorization> Client::GetAuthorization(const std::string& url, std::stop_token stop) {
  auto response = post(url, std::nullopt, false, kJSONAccept, stop);
  if (!response) return fail(Error::wrap("acme: reading the authorization", response.error()));
  return parseAuthorization(*response, url);
}

Status Client::Accept(const Challenge& challenge, std::stop_token stop) {
  // The empty object is what starts the validation; no payload at all would merely read the
  // challenge. The answer's body is not used, so the outcome has to be learned from
  // WaitAuthorization.
  auto response = post(challenge.URL, "{}", false, kJSONAccept, stop);
  if (!response)
    return fail(Error::wrap(fmt::format("acme: accepting the {} challenge", challenge.Type), response.error()));
  return ok();
}

// Without Retry-After the current interval is used and then doubled for the next call: with the
// default options the pauses are 250 ms, 500 ms, 1 s, 2 s, 4 s, then 5 s each. A Retry-After takes
// its place for one pause and leaves the interval as it was.
std::optional<std::chrono::milliseconds> Client::pollPause(const HTTPResponse& response,
                                                           std::chrono::milliseconds& interval,
                                                           std::chrono::steady_clock::time_point deadline) const {
  // Rounds down to whole milliseconds, so a remainder under 1 ms counts as none and ends the
  // polling.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
  std::chrono::milliseconds wait = interval;
  if (const auto after = retryAfter(response)) {
    // PollInterval is the floor, so "Retry-After: 0" does not turn the polling into a busy loop.
    // MaxPollInterval does not limit this value; kMaxRetryAfter does.
    wait = std::max<std::chrono::milliseconds>(*after, options_.PollInterval);
  } else {
    interval = std::min(interval * 2, options_.MaxPollInterval);
  }
  // A last look when the deadline comes first.
  return std::min(wait, left);
}

// Looks first and waits afterwards, so an authorization that is already valid returns without a
// pause. The deadline is tested only after a look, and a "valid" that arrives late still counts.
Result<Authorization> Client::WaitAuthorization(const std::string& url, std::stop_token stop) {
  const auto deadline = std::chrono::steady_clock::now() + options_.MaxWait;
  auto interval = options_.PollInterval;
  for (;;) {
    auto response = post(url, std::nullopt, false, kJSONAccept, stop);
    if (!response) return fail(Error::wrap("acme: polling the authorization", response.error()));
    QS_ASSIGN_OR_RETURN(Authorization authz, parseAuthorization(*response, url));
    if (authz.Status == "valid") return authz;
    // Any status but these two is treated as final, an empty or unknown one included, so the loop
    // does not wait on a state it cannot interpret.
    if (authz.Status != "pending" && authz.Status != "processing") {
      const std::string context = fmt::format("acme: authorization for {} is {}", authz.Identifier, authz.Status);
      if (authz.Failure) return fail(Error::wrap(context, *authz.Failure));
      return fail(Error(context));
    }
    const auto wait = pollPause(*response, interval, deadline);
    if (!wait) return fail(stillWaiting("authorization", url, authz.Status));
    if (!sleepUnlessStopped(*wait, stop)) return fail(ErrCanceled);
  }
}

// The answer to the finalization is itself an order, so the loop examines it before polling. The
// certificate request is sent once; later rounds only read order.URL. MaxWait starts after that
// first answer.
Result<Order> Client::Finalize(const Order& order, std::string_view csrDER, std::stop_token stop) {
  json::Writer payload;
  payload.beginObject();
  payload.key("csr");
  payload.string(b64(csrDER));
  payload.endObject();
  auto response = post(order.Finalize, payload.str(), false, kJSONAccept, stop);
  if (!response) return fail(Error::wrap("acme: finalizing the order", response.error()));
  const auto deadline = std::chrono::steady_clock::now() + options_.MaxWait;
  auto interval = options_.PollInterval;
  for (;;) {
    QS_ASSIGN_OR_RETURN(Order current, parseOrder(*response, order.URL));
    if (current.Status == "valid") {
      if (current.Certificate.empty()) return fail("acme: the valid order has no certificate URL");
      return current;
    }
    // "ready" is polled on, while "pending" ends the wait with an error here, unlike in
    // WaitAuthorization.
    if (current.Status != "processing" && current.Status != "ready") {
      const std::string context = fmt::format("acme: order {} is {}", order.URL, current.Status);
      if (current.Failure) return fail(Error::wrap(context, *current.Failure));
      return fail(Error(context));
    }
    const auto wait = pollPause(*response, interval, deadline);
    if (!wait) return fail(stillWaiting("order", order.URL, current.Status));
    if (!sleepUnlessStopped(*wait, stop)) return fail(ErrCanceled);
    // Replaces the answer that the next round parses and whose Retry-After sets the following
    // pause.
    response = post(order.URL, std::nullopt, false, kJSONAccept, stop);
    if (!response) return fail(Error::wrap("acme: polling the order", response.error()));
  }
}

// Asks for the PEM form and returns the body as received. Only an empty body is refused; the
// certificates are not parsed here.
Result<std::string> Client::FetchCertificate(const std::string& url, std::stop_token stop) {
  auto response = post(url, std::nullopt, false, kPEMChainAccept, stop);
  if (!response) return fail(Error::wrap("acme: downloading the certificate", response.error()));
  if (response->Body.empty()) return fail("acme: downloading the certificate: empty answer");
  return std::move(response->Body);
}

}  // namespace qs::apis::autocert
