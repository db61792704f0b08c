#pragma once

// The event of one HTTP request to the application: the router's event
// with the app, the authenticated record and the request as access rules
// see it.
//
// The router's event has members named Status, Error and Request, so
// inside member functions the types are written qs::Status and so on.

#include <memory>
#include <string>

#include "framework/core/record.h"
#include "framework/core/request_info.h"
#include "framework/tools/router/event.h"

namespace qs::core {

class App;

class RequestEvent : public router::Event {
 public:
  RequestEvent(std::shared_ptr<core::App> app, router::ResponseWriter* response, router::Request* request)
      : router::Event(response, request), App(std::move(app)) {}

  // The application; a handler may replace it (for example with a
  // transaction-bound copy) for the steps that follow.
  std::shared_ptr<core::App> App;
  // The authenticated record; null for a guest.
  RecordPtr Auth;

  // The client's address: the trusted-proxy headers when the direct peer
  // is one of the settings' named proxies, else the peer itself. Every user
  // of the client address (rate limits, IP allow-lists, logs, realtime)
  // asks here, so they all get the same answer. A forwarding header it
  // ignores from a peer that is neither named nor loopback is reported
  // once per peer (WarnIgnoredForwarding).
  [[nodiscard]] std::string RealIP() const;
  [[nodiscard]] bool HasSuperuserAuth() const;
  // The request as rules see it, built on the first call (the body is
  // decoded then; a decoding error is returned and nothing is cached) and
  // shared afterwards, with Auth and the context word refreshed.
  [[nodiscard]] qs::Result<std::shared_ptr<core::RequestInfo>> RequestInfo();

  // The request's query, headers and peer in the shape the request-info
  // helpers read.
  [[nodiscard]] RequestDescription describe() const;

 private:
  RequestInfoCache infoCache_;
};

}  // namespace qs::core
