#include "framework/tools/router/request_scope.h"

#include "framework/tools/router/buffer_with_file.h"
#include "framework/tools/router/rereadable_read_closer.h"

namespace qs::router {

RequestScope::RequestScope(ResponseWriter& writer, Request& request)
    : writer_(writer), body_(NewRereadableReadCloser(request.Body ? request.Body : NewBytesBody(""), kBodyMemoryThreshold)) {
  request.Body = body_;
}

// The close result has nowhere to go: the response is complete.
RequestScope::~RequestScope() { (void)body_->Close(); }

}  // namespace qs::router
