#pragma once

// The file API: record files (and thumbnails of their images) served from
// the record file storage, and the short-lived file tokens with which
// protected files are fetched.
//
//   POST /api/files/token                              RequireAuth()
//   GET  /api/files/{collection}/{recordId}/{filename}  the collection's "file" rate limit
//
// The download answers 404 "The requested resource wasn't found." for
// every file it cannot find or may not show, so a protected file and a
// missing one look the same. A thumbnail that cannot be made falls back to
// the original (the event's ThumbError says why, a warning is logged).

#include <memory>
#include <string>
#include <string_view>

#include "framework/apis/file_api_thumbs.h"
#include "framework/core/app.h"
#include "framework/core/request_event.h"
#include "framework/tools/router/router.h"

namespace qs::apis {

// The thumbnail sizes served for every image file field, besides the
// field's own `thumbs`.
inline constexpr std::string_view kDefaultThumbSize = "100x100";

// Binds the "/files" group on `api`; the thumbnail limits are read from
// the environment now, once.
void bindFileApi(const core::AppPtr& app, router::RouterGroup<core::RequestEvent>& api);

// The two handlers, for routes bound elsewhere (tests give the generator
// their own limits).
[[nodiscard]] Status fileToken(core::RequestEvent& e);
[[nodiscard]] Status fileDownload(core::RequestEvent& e, thumbGenerator& thumbs);

// Whether thumbnails are made of originals of this stored content type.
[[nodiscard]] bool isThumbableContentType(std::string_view contentType);

}  // namespace qs::apis
