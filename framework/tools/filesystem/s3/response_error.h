#pragma once

// The error of an S3 answer with status 400 or more. It carries the
// server's XML error document (root "Error") field by field and the whole
// body as received, so callers test its status and code instead of its
// text: qs::as<ResponseError>(err) finds it through wrapping and joining.

#include <memory>
#include <string>

#include "framework/tools/errors/error.h"

namespace qs::filesystem::s3 {

class ResponseError : public ErrorDetail {
 public:
  std::string Code;
  std::string Message;
  std::string RequestId;
  std::string Resource;
  std::string Raw;  // the body as received, possibly empty or not XML
  int Status = 0;

  // "<status> <Code or S3ResponseError>[: <Message>][\n(RAW: <body>)]".
  [[nodiscard]] std::string Text() const;
  // An error with that text that carries this detail.
  [[nodiscard]] qs::Error AsError() const;
};

// The ResponseError inside `err`, or null.
[[nodiscard]] inline const ResponseError* asResponseError(const Error& err) { return as<ResponseError>(err); }

}  // namespace qs::filesystem::s3
