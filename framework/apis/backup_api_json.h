#pragma once

// Answers of the admin routes (backups, logs, SQL console) whose objects
// keep a fixed member order on the wire: the encoded JSON is written as
// it is, the plain value serves the `fields` narrowing.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "framework/tools/any/any.h"

namespace qs::apis::admin_ops_detail {

class OrderedJSON final : public AnyObject {
 public:
  OrderedJSON(std::string text, Any plain) : text_(std::move(text)), plain_(std::move(plain)) {}
  [[nodiscard]] std::string_view typeName() const override { return "OrderedJSON"; }
  [[nodiscard]] Any toAny() const override { return plain_; }
  [[nodiscard]] std::string toString() const override { return text_; }
  [[nodiscard]] std::optional<std::string> jsonText() const override { return text_; }

 private:
  std::string text_;
  Any plain_;
};

inline Any orderedJSON(std::string text, Any plain) {
  return Any(Any::Object(std::make_shared<const OrderedJSON>(std::move(text), std::move(plain))));
}

}  // namespace qs::apis::admin_ops_detail
