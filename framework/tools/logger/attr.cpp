/*
 * Builds log values from optional errors and error maps, and unwraps values that supply their own,
 * giving a text value where a chain is empty, throws or runs too long.
 */
#include "framework/tools/logger/attr.h"

#include <exception>

namespace qs::logger {

namespace {

constexpr int kMaxValuerSteps = 100;

}  // namespace

Value::Value(const std::optional<qs::Error>& err) {
  if (err) v_ = *err;
}

Value::Value(const std::map<std::string, qs::Error>& errors) {
  ErrorMap m;
  for (const auto& [k, e] : errors) m.emplace(k, e);
  v_ = std::move(m);
}

Value Value::resolved() const {
  if (kind() != Kind::Valuer) return *this;
  Value v = *this;
  for (int i = 0; i < kMaxValuerSteps; ++i) {
    if (v.kind() != Kind::Valuer) return v;
    const Valuer& valuer = v.asValuer();
    if (!valuer) return Value("LogValue of an empty valuer");
    try {
      Value next = valuer->LogValue();
      v = std::move(next);
    } catch (const std::exception& e) {
      return Value(std::string("LogValue panicked: ") + e.what());
    } catch (...) {
      return Value("LogValue panicked");
    }
  }
  // The loop tests the kind before each call, so what the 100th call returned is tested only here.
  if (v.kind() != Kind::Valuer) return v;
  return Value("LogValue called too many times");
}

}  // namespace qs::logger
