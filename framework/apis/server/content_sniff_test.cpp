// The content type guessed for responses without one: the server uses the
// blob writers' sniffer, so its answers are checked here as the server sees them.

#include "framework/tools/filesystem/blob/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace qs::apis::server {
namespace {

TEST(ContentSniffTest, Signatures) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    const char* type;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world", "text/plain; charset=utf-8"},
      {R"({"a":1})", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // <p needs a space or ">" after it
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {".snd\x00\x00\x00\x18"s, "audio/basic"},
      {"\x00\x00\x00\x18\x66typmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04"s, "application/zip"},
      {"\x00\x61\x73\x6d\x01\x00"s, "application/wasm"},
      {"\xef\xbb\xbf" "bom text"s, "text/plain; charset=utf-8"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"binary\x00\x01\x02"s, "application/octet-stream"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(filesystem::blob::DetectContentType(tc.data), tc.type) << ::testing::PrintToString(tc.data);
  }
}

}  // namespace
}  // namespace qs::apis::server
