#pragma once

// What the router puts around one routed request: a tracking writer over
// the server's writer and a rereadable body in place of the request's
// own, closed (and any temporary file of its copy removed) when the scope
// ends, however the handlers left.

#include <memory>

#include "framework/tools/router/http.h"
#include "framework/tools/router/response_writer.h"

namespace qs::router {

class RequestScope {
 public:
  RequestScope(ResponseWriter& writer, Request& request);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  [[nodiscard]] TrackingResponseWriter& writer() { return writer_; }

 private:
  TrackingResponseWriter writer_;
  std::shared_ptr<ReadCloser> body_;
};

}  // namespace qs::router
