/*
 * Serves a realtime client's two requests, the GET that opens its event stream and the POST that
 * sets what it listens to. The GET creates a client, stores its address on it and triggers the
 * connect event, whose last step counts the stream for its network and starts the connection. The
 * POST validates the body, looks the client up in the app's broker by id, checks its address and
 * auth, and swaps its subscriptions in the last step of the subscribe event. Values set on the
 * client carry state from one request to the next: address, network, auth and subscription bytes.
 * The stream limits are process-wide and guarded by a mutex.
 */
#include "framework/apis/realtime.h"

#include <mutex>
#include <utility>
#include <vector>

#include "framework/apis/guards.h"
#include "framework/apis/oauth2_redirect.h"
#include "framework/apis/realtime_broadcast_detail.h"
#include "framework/apis/realtime_connection.h"
#include "framework/apis/realtime_stream.h"
#include "framework/apis/response_helpers.h"
#include "framework/apis/server/client_network.h"
#include "framework/core/app.h"
#include "framework/core/request_events.h"
#include "framework/tools/router/request_data.h"
#include "framework/tools/router/response_writer.h"
#include "framework/tools/subscriptions/broker.h"
#include "framework/tools/subscriptions/default_client.h"
#include "framework/tools/validation/rules.h"
#include "framework/tools/validation/validation.h"

namespace qs::apis {

namespace realtime_detail {

// Upper bounds for one subscribe request, applied in SubscribeForm::validate before the broker is
// asked for the client.
constexpr size_t kMaxClientIdLength = 255;
constexpr size_t kMaxSubscriptions = 1000;
constexpr size_t kMaxSubscriptionLength = 2500;

// The mutex and the limits are function-local statics, so each is built on first use and does not
// depend on the initialization order of other source files. Hold this mutex for every access to
// limitsValue().
std::mutex& limitsMutex() {
  static std::mutex mu;
  return mu;
}
RealtimeStreamLimits& limitsValue() {
  static RealtimeStreamLimits limits;
  return limits;
}

// A subscription names the events of its messages, and an event name is
// one line of the stream: a line break in it would let the text write
// events of its own.
std::optional<Error> withoutControlCharacters(std::string_view text) {
  for (const char c : text) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII UTF-8 text as
    // negative, hence below 0x20, and refuse it: 0xC3 would compare as -61. As unsigned it is 195
    // and passes, while a line feed (0x0A) and DEL (0x7F) are refused.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      return validation::newError("validation_match_invalid", "must be in a valid format");
    }
  }
  return std::nullopt;
}

// The body of POST /api/realtime.
struct SubscribeForm final : router::BindDestination {
  std::string ClientId;
  std::vector<std::string> Subscriptions;

  void DescribeFields(router::FormFields& f) override {
    f.Field("clientId", "", ClientId).Field("subscriptions", "", Subscriptions);
  }

  // Gathers the failures of both fields into one status, so a bad client id does not hide bad
  // subscriptions.
  [[nodiscard]] Status validate() const {
    validation::Errors errs;
    validation::setIf(errs, "clientId", validation::firstFailure({
                                            [&] { return validation::required(Any(ClientId)); },
                                            [&] { return validation::length(Any(ClientId), 1, kMaxClientIdLength); },
                                        }));
    // The count is checked first, so an oversized list gives one error and its entries are not
    // examined: 1000 entries pass on to the item checks, 1001 do not.
    if (Subscriptions.size() > kMaxSubscriptions) {
      errs.set("subscriptions",
               validation::newError("validation_length_too_long", "the length must be no more than {{.max}}",
                                    {{"max", Any(static_cast<int64_t>(kMaxSubscriptions))}}));
    } else {
      validation::Errors items;
      for (size_t i = 0; i < Subscriptions.size(); ++i) {
        const std::string& sub = Subscriptions[i];
        // Item errors are keyed by position and nested under "subscriptions": if only the third
        // entry is bad, the error sits under key "2". The minimum length of 0 means the length
        // rule does not refuse an empty entry.
        validation::setIf(items, std::to_string(i),
                          validation::firstFailure({
                              [&] { return validation::length(Any(sub), 0, kMaxSubscriptionLength); },
                              [&] { return withoutControlCharacters(sub); },
                              [&] { return subscriptionFilterFailure(sub); },
                          }));
      }
      if (auto err = items.toError()) errs.set("subscriptions", *err);
    }
    return validation::toStatus(errs);
  }
};

// The closing step of the connect chain: the stream, the client's
// registration and the connect event. Returns once the stream is set up;
// the stream lives on after the handler returned.
Status openStream(core::RealtimeConnectRequestEvent& ev) {
  core::RequestEvent& e = *ev.Req;
  if (!ev.Client) return fail(e.InternalServerError("Failed to initialize SSE connection.", Error("missing client")));
  // One network's streams are bounded, so that one address cannot hold
  // the memory of thousands of clients and their subscriptions.
  const std::string network = server::clientNetworkOf(e.RealIP());
  auto registry = connectionRegistry(*e.App);
  // A refusal returns before the guard below exists, so no place is given back that was never
  // taken.
  if (!registry->enterNetwork(network)) {
    return fail(e.TooManyRequestsError("Too many realtime connections from one address.", std::nullopt));
  }
  // The subscribe handler reads this value to charge the client's subscription bytes to the same
  // network.
  ev.Client->Set(kRealtimeClientNetworkKey, Any(network));
  // Gives the network's place back on every early return between here and release(), such as a
  // stream that fails to start. The byte count passed is 0 because the client has no counted
  // subscriptions yet.
  struct Entered {
    std::shared_ptr<ConnectionRegistry> registry;
    std::string network;
    bool held = true;
    void release() { held = false; }
    ~Entered() {
      if (held) registry->leaveNetwork(network, 0);
    }
  } entered{registry, network};
  // One copy is taken for the whole setup, so the stream options and the connection limits agree
  // even if the limits are replaced meanwhile.
  const RealtimeStreamLimits limits = realtimeStreamLimits();
  router::AsyncStreamOptions options;
  options.MaxQueuedBytes = limits.MaxQueuedBytes;
  options.WriteTimeout = limits.WriteTimeout;
  auto stream = e.Response->StartAsyncStream(200, options);
  if (!stream) return fail(e.InternalServerError("Failed to initialize SSE connection.", stream.error()));

  auto writer = newStreamWriter(*stream);
  // The stream is counted for its network from here; the connection gives
  // it back when it ends.
  entered.release();
  auto connection = std::make_shared<Connection>(e.App, ev.Client, writer,
                                                 Connection::Limits{.idleTimeout = ev.IdleTimeout,
                                                                    .maxTimeout = ev.MaxTimeout,
                                                                    .writeTimeout = limits.WriteTimeout,
                                                                    .maxPendingBytes = limits.MaxPendingBytes});
  connection->start(e.Request->Done);

  // For a client with id abc the data is {"clientId":"abc"}. The receiver sends this id back as
  // clientId when it posts its subscriptions.
  std::string data = "{\"clientId\":\"";
  data += ev.Client->Id();
  data += "\"}";
  (void)connection->connect(subscriptions::Message{"QS_CONNECT", std::move(data)}, e);
  return ok();
}

// Whether the request's auth is the one the client holds.
bool sameAuth(const core::RecordPtr& held, const core::RecordPtr& current) {
  // A client without an auth accepts any request, so a guest stream can later take on an auth.
  // Once it holds one, a guest request is refused.
  if (!held) return true;
  if (!current) return false;
  // The collection ids are compared too, since records of two collections may share an id. A
  // record without a collection matches nothing.
  return held->Id == current->Id && held->Collection() && current->Collection() &&
         held->Collection()->Id == current->Collection()->Id;
}

}  // namespace realtime_detail

void setRealtimeStreamLimits(RealtimeStreamLimits limits) {
  std::lock_guard lock(realtime_detail::limitsMutex());
  realtime_detail::limitsValue() = limits;
}

RealtimeStreamLimits realtimeStreamLimits() {
  // Returns a copy made under the lock, so a caller never sees a mix of old and new fields.
  std::lock_guard lock(realtime_detail::limitsMutex());
  return realtime_detail::limitsValue();
}

void bindRealtimeApi(const core::AppPtr& app, ApiRouterGroup& api) {
  auto& group = api.Group("/realtime");
  group.GET("", realtimeConnect).Bind(SkipSuccessActivityLog());
  group.POST("", realtimeSetSubscriptions);
  bindRealtimeEvents(app);
}

Status realtimeConnect(core::RequestEvent& e) {
  // Clears the write deadline, as an event stream outlives an ordinary response. A writer that
  // does not support this only causes a warning; any other error ends the request.
  if (auto st = router::setWriteDeadlineWriterChain(*e.Response, std::nullopt); !st) {
    if (!is(st.error(), router::ErrNotSupported)) {
      return fail(e.InternalServerError("Failed to initialize SSE connection.", st.error()));
    }
    e.App->Logger().Warn("SetWriteDeadline is not supported, fallback to the default server WriteTimeout");
  }

  // The headers must be set before openStream starts the response with status 200. The last one
  // tells a proxy such as nginx not to buffer, which would hold events back.
  auto& header = e.Response->ResponseHeader();
  header.Set("Content-Type", "text/event-stream");
  header.Set("Cache-Control", "no-store");
  header.Set("X-Accel-Buffering", "no");

  auto client = subscriptions::NewDefaultClient();
  client->Set(kRealtimeClientIPKey, Any(e.RealIP()));

  core::RealtimeConnectRequestEvent ev;
  // The event only points at the request, which is valid because Trigger is finished before this
  // function returns.
  ev.Req = &e;
  ev.Client = client;
  return e.App->OnRealtimeConnectRequest().Trigger(
      ev, [](core::RealtimeConnectRequestEvent& event) { return realtime_detail::openStream(event); });
}

Status realtimeSetSubscriptions(core::RequestEvent& e) {
  realtime_detail::SubscribeForm form;
  if (auto st = e.BindBody(form); !st) {
    return fail(e.BadRequestError("", st.error()));
  }
  if (auto st = form.validate(); !st) return fail(e.BadRequestError("", st.error()));

  auto found = e.App->SubscriptionsBroker().ClientById(form.ClientId);
  if (!found) return fail(e.NotFoundError("Missing or invalid client id.", found.error()));
  const std::shared_ptr<subscriptions::Client> client = *found;
  // A stream that is ending (its auth was just dropped) takes nothing more.
  if (client->IsDiscarded()) return fail(e.NotFoundError("Missing or invalid client id."));

  const Any storedIP = client->Get(kRealtimeClientIPKey);
  // The address is compared only when the client has a non-empty one stored; otherwise this check
  // is skipped.
  if (storedIP.isString() && !storedIP.asString().empty() && storedIP.asString() != e.RealIP()) {
    return fail(e.BadRequestError("Invalid realtime client.",
                                  Error("the subscription request IP doesn't match with the realtime client IP")));
  }

  const core::RecordPtr held = core::recordFromAny(client->Get(kRealtimeClientAuthKey));
  if (!realtime_detail::sameAuth(held, e.Auth)) {
    return fail(e.ForbiddenError("The current and the previous request authorization don't match."));
  }

  core::RealtimeSubscribeRequestEvent ev;
  ev.Req = &e;
  ev.Client = client;
  // The form's list is moved from here and must not be read again. The closing step works on the
  // event's list, so a change made by a hook takes effect.
  ev.Subscriptions = std::move(form.Subscriptions);
  return e.App->OnRealtimeSubscribeRequest().Trigger(ev, [](core::RealtimeSubscribeRequestEvent& event) -> Status {
    core::RequestEvent& re = *event.Req;
    // A client that held an auth never turns guest: its auth ends only
    // with its stream.
    if (auto st = realtime_detail::holdClientAuth(re, *event.Client); !st) {
      // Its token no longer passes, and the client it named has ended.
      if (is(st.error(), realtime_detail::ErrClientAuthEnded)) {
        return fail(re.NotFoundError("Missing or invalid client id.", st.error()));
      }
      return fail(re.InternalServerError("", st.error()));
    }
    // What all of one network's clients subscribe to is bounded too.
    size_t bytes = 0;
    // The sum is in bytes, not characters: entries of 10 and 15 bytes count as 25.
    for (const auto& s : event.Subscriptions) bytes += s.size();
    const Any network = event.Client->Get(realtime_detail::kRealtimeClientNetworkKey);
    if (network.isString()) {
      const Any before = event.Client->Get(realtime_detail::kRealtimeSubscriptionBytesKey);
      // A client's first subscribe request finds no stored count and starts from 0. If 300 bytes
      // are held and the new list has 500, the registry is asked to swap 300 for 500, and 500
      // becomes the held count of the next request.
      const size_t held = before.isInt() ? static_cast<size_t>(before.asInt()) : 0;
      if (!realtime_detail::connectionRegistry(*re.App)->swapSubscriptionBytes(network.asString(), held, bytes)) {
        return fail(re.TooManyRequestsError("Too many realtime subscriptions from one address.", std::nullopt));
      }
      // Stored only once the registry has accepted the swap. A refused request returns above,
      // leaving this value and the client's current subscriptions as they were.
      event.Client->Set(realtime_detail::kRealtimeSubscriptionBytesKey, Any(static_cast<int64_t>(bytes)));
    }
    // The old subscriptions must go before the new ones are added, as the request replaces the
    // set. An empty list therefore leaves the client connected with no subscriptions.
    event.Client->Unsubscribe({});
    event.Client->Subscribe(event.Subscriptions);
    Any::List subs;
    for (const auto& s : event.Subscriptions) subs.emplace_back(s);
    re.App->Logger().Debug("Realtime subscriptions updated",
                           {{"clientId", Any(event.Client->Id())}, {"subscriptions", Any(std::move(subs))}});
    return execAfterSuccessTx(true, *re.App, [&re] { return re.NoContent(204); });
  });
}

}  // namespace qs::apis
