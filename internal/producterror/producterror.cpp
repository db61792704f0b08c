/*
 * Builds both JSON error bodies through a writer that escapes the strings and keeps the keys in
 * the order they are written here.
 */
#include "internal/producterror/producterror.h"

#include "framework/tools/json/json.h"

namespace tavix::producterror {

std::string errorBody(std::string_view code, std::string_view message) {
  qs::json::Writer w;
  w.beginObject();
  w.key("error");
  w.beginObject();
  w.key("code");
  w.string(code);
  w.key("message");
  w.string(message);
  w.endObject();
  w.endObject();
  return w.take();
}

std::string statusBody(int status, std::string_view code, std::string_view message) {
  qs::json::Writer w;
  w.beginObject();
  w.key("status");
  w.integer(status);
  w.key("message");
  w.string(message);
  w.key("data");
  w.beginObject();
  w.key("code");
  w.string(code);
  // Closes data, then the outer object; the text is taken once both are closed.
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace tavix::producterror
