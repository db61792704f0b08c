/*
 * Renders failed checks as text, wraps them as Error values and turns errors into Any for output.
 * newError and Errors::toError follow the same steps: build a shared detail, take its text as the
 * message, then hand both to Error, so the text is rendered once at that point. Nested maps are
 * recognised by the detail's type, which lets both Errors::text and toAny recurse through them.
 */
#include "framework/tools/validation/validation.h"

#include "framework/tools/textfmt/textfmt.h"

namespace qs::validation {

std::string fillTemplate(std::string_view tmpl, const Any::Map& params) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    const size_t open = tmpl.find("{{", i);
    if (open == std::string_view::npos) break;
    // With no closing braces the loop ends and the final append copies the rest as it stands, so
    // "unclosed {{.min" comes back unchanged.
    const size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    std::string_view inner = tmpl.substr(open + 2, close - open - 2);
    while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
    out.append(tmpl.substr(i, open - i));
    // Only a dot followed by a name is a parameter; "{{name}}" and "{{.}}" are copied with their
    // braces.
    if (inner.size() > 1 && inner.front() == '.') {
      auto it = params.find(inner.substr(1));
      out += it == params.end() ? std::string("<no value>") : textfmt::formatValue(it->second);
    } else {
      out.append(tmpl.substr(open, close + 2 - open));
    }
    // The scan goes on in the template, not in the output, so braces inside a filled value are not
    // expanded again.
    i = close + 2;
  }
  out.append(tmpl.substr(i));
  return out;
}

std::string RuleError::text() const {
  if (params_.empty()) return message_;
  return fillTemplate(message_, params_);
}

Error newError(std::string code, std::string message, Any::Map params) {
  auto detail = std::make_shared<RuleError>(std::move(code), std::move(message), std::move(params));
  std::string text = detail->text();
  return Error(std::move(text), std::move(detail));
}

const Error* Errors::find(std::string_view key) const {
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : &it->second;
}

std::string Errors::text() const {
  if (items_.empty()) return {};
  std::string out;
  bool first = true;
  for (const auto& [key, err] : items_) {
    if (!first) out += "; ";
    first = false;
    out += key;
    out += ": ";
    if (const Errors* nested = err.detail() ? dynamic_cast<const Errors*>(err.detail()) : nullptr) {
      out += '(';
      out += nested->text();
      out += ')';
    } else {
      out += err.message();
    }
  }
  out += ".";
  return out;
}

std::optional<Error> Errors::toError() const {
  if (items_.empty()) return std::nullopt;
  // The detail holds its own copy of the map, so a later set() on this object leaves the returned
  // error unchanged.
  auto detail = std::make_shared<Errors>(items_);
  std::string text = detail->text();
  return Error(std::move(text), std::move(detail));
}

std::optional<Error> firstFailure(std::initializer_list<Check> checks) {
  for (const auto& check : checks) {
    if (auto err = check()) return err;
  }
  return std::nullopt;
}

std::optional<Error> errorOf(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

void setIf(Errors& errs, std::string key, std::optional<Error> err) {
  if (err) errs.set(std::move(key), std::move(*err));
}

Status toStatus(const Errors& errs) {
  if (auto err = errs.toError()) return fail(*err);
  return ok();
}

Any toAny(const Error& err) {
  if (const auto* d = err.detail()) {
    if (const auto* m = dynamic_cast<const Errors*>(d)) {
      Any::Map out;
      for (const auto& [k, e] : m->items()) out.emplace(k, toAny(e));
      return Any(std::move(out));
    }
  }
  return Any(err.message());
}

}  // namespace qs::validation
