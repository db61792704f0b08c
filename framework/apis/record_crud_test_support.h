#pragma once

// The fixture of the record API and batch tests: the API router over a
// fresh app with a few collections, JSON and multipart requests, and
// readers of JSON answers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "framework/apis/apis_test_support.h"
#include "framework/core/field_bool.h"
#include "framework/core/field_file.h"
#include "framework/core/field_relation.h"
#include "framework/core/field_text.h"
#include "framework/tools/json/json.h"

namespace qs::apis::record_api_testing {

using testing::ApiAppTest;
using testing::Response;

// One part of a multipart body: a text value, or a file when `filename`
// is set.
struct Part {
  std::string name;
  std::string value;
  std::optional<std::string> filename;
};

inline constexpr std::string_view kTestBoundary = "qsTestBoundary7MA4YWxk";

inline std::string multipartBody(const std::vector<Part>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += "--";
    out += kTestBoundary;
    out += "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/plain";
    out += "\r\n\r\n" + p.value + "\r\n";
  }
  out += "--";
  out += kTestBoundary;
  out += "--\r\n";
  return out;
}

// A parsed JSON answer; null when the body is no JSON.
inline Any parsed(const Response& r) {
  auto v = json::parseAny(r.body);
  return v ? std::move(*v) : Any();
}

// The value at a path of map keys and list indexes ("items.0.title");
// null when the path does not exist.
inline Any at(const Any& root, std::string_view path) {
  Any current = root;
  while (!path.empty()) {
    const size_t dot = path.find('.');
    const std::string key(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
    if (const auto* m = current.ifMap()) {
      auto it = m->find(key);
      if (it == m->end()) return Any();
      Any next = it->second;  // a part of `current`: copied before it goes
      current = std::move(next);
    } else if (const auto* l = current.ifList()) {
      const size_t i = std::stoul(key);
      if (i >= l->size()) return Any();
      Any next = (*l)[i];
      current = std::move(next);
    } else {
      return Any();
    }
  }
  return current;
}

inline std::string text(const Any& v) { return v.isString() ? v.asString() : json::marshal(v).value_or(""); }

class RecordApiTest : public ApiAppTest {
 protected:
  static std::shared_ptr<core::TextField> textField(std::string name, bool hidden = false, bool required = false) {
    auto f = std::make_shared<core::TextField>();
    f->Name = std::move(name);
    f->Hidden = hidden;
    f->Required = required;
    return f;
  }
  static std::shared_ptr<core::RelationField> relationField(std::string name, std::string collectionId,
                                                            bool required = false) {
    auto f = std::make_shared<core::RelationField>();
    f->Name = std::move(name);
    f->CollectionId = std::move(collectionId);
    f->Required = required;
    return f;
  }
  static std::shared_ptr<core::FileField> fileField(std::string name, int64_t maxSelect) {
    auto f = std::make_shared<core::FileField>();
    f->Name = std::move(name);
    f->MaxSelect = maxSelect;
    return f;
  }

  void saveCollection(const core::CollectionPtr& c) {
    auto st = app->Save(c);
    ASSERT_TRUE(st) << c->Name << ": " << st.error().message();
  }

  core::RecordPtr saveRecord(std::string_view collectionName, const Any::Map& data) {
    auto r = core::NewRecord(collection(collectionName));
    r->Load(data);
    auto st = app->Save(r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  core::RecordPtr find(std::string_view collectionName, std::string_view id) {
    auto r = app->FindRecordById(collectionName, id);
    return r ? *r : nullptr;
  }

  int64_t count(std::string_view collectionName) {
    auto n = app->CountRecords(collection(collectionName));
    return n ? *n : -1;
  }

  // A request with a JSON body (when given) and an auth token (when
  // given).
  Response send(std::string method, std::string_view target, std::string jsonBody = "", const std::string& token = "") {
    auto r = request(std::move(method), target, std::move(jsonBody));
    if (r.ContentLength > 0) r.Headers.Set("Content-Type", "application/json");
    if (!token.empty()) r.Headers.Set("Authorization", token);
    return serve(std::move(r));
  }

  Response sendMultipart(std::string method, std::string_view target, const std::vector<Part>& parts,
                         const std::string& token = "") {
    auto r = request(std::move(method), target, multipartBody(parts));
    r.Headers.Set("Content-Type", "multipart/form-data; boundary=" + std::string(kTestBoundary));
    if (!token.empty()) r.Headers.Set("Authorization", token);
    return serve(std::move(r));
  }
};

}  // namespace qs::apis::record_api_testing
