/*
 * Turns an S3 error answer into text and a qs::Error: status 404 with empty fields reads "404
 * S3ResponseError", and AsError attaches its own copy of the object.
 */
#include "framework/tools/filesystem/s3/response_error.h"

namespace qs::filesystem::s3 {

std::string ResponseError::Text() const {
  std::string out = std::to_string(Status);
  out += ' ';
  out += Code.empty() ? std::string("S3ResponseError") : Code;
  if (!Message.empty()) {
    out += ": ";
    out += Message;
  }
  if (!Raw.empty()) {
    out += "\n(RAW: ";
    out += Raw;
    out += ')';
  }
  return out;
}

qs::Error ResponseError::AsError() const { return qs::Error(Text(), std::make_shared<ResponseError>(*this)); }

}  // namespace qs::filesystem::s3
