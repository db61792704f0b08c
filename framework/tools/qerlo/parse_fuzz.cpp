// libFuzzer target: the scanner and parser take any bytes without crashing,
// and a successful parse holds no empty group and no incomplete comparison.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "framework/tools/qerlo/parser.h"

namespace {

void check(const std::vector<qs::qerlo::ExprGroup>& groups, int depth) {
  if (groups.empty() || depth > qs::qerlo::kMaxGroupDepth) std::abort();
  for (const auto& g : groups) {
    if (const auto* e = std::get_if<qs::qerlo::Expr>(&g.Item)) {
      if (e->Op == qs::qerlo::SignOp::None || e->Left.Type == qs::qerlo::TokenType::Eof ||
          e->Right.Type == qs::qerlo::TokenType::Eof) {
        std::abort();
      }
    } else {
      check(std::get<std::vector<qs::qerlo::ExprGroup>>(g.Item), depth + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool placeholders : {false, true}) {
    auto parsed = qs::qerlo::Parse(text, {.placeholders = placeholders});
    if (parsed) {
      check(*parsed, 0);
    } else if (parsed.error().message().empty()) {
      std::abort();  // every failure says why
    }
  }
  return 0;
}
