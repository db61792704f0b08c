#pragma once

// excerpt(max, withEllipsis?): an HTML text as plain text of at most `max`
// characters, blocks separated by single spaces, scripts, styles, forms,
// media and other excluded elements left out.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/tools/picker/modifier.h"

namespace qs::picker {

class ExcerptModifier final : public Modifier {
 public:
  ExcerptModifier(int64_t max, bool withEllipsis) : max_(max), withEllipsis_(withEllipsis) {}

  // A value that is not a text is returned unchanged.
  [[nodiscard]] qs::Result<Any> Modify(const Any& value) const override;

  [[nodiscard]] int64_t max() const { return max_; }
  [[nodiscard]] bool withEllipsis() const { return withEllipsis_; }

 private:
  int64_t max_;
  bool withEllipsis_;
};

// The factory of "excerpt": the first argument is the maximum (> 0), the
// optional second whether to append "...".
[[nodiscard]] qs::Result<std::shared_ptr<const Modifier>> NewExcerptModifier(const std::vector<std::string>& args);

// The plain text of an HTML document, cut to `max` characters.
[[nodiscard]] std::string HtmlExcerpt(std::string_view html, int64_t max, bool withEllipsis);

}  // namespace qs::picker
