/*
 * Holds two fixed HTML pages, one asking the visitor to sign in and one saying that the signed-in
 * account may not see the page. Both come from one macro that joins string literals at compile
 * time, so they share layout and style and differ only in title and body. Nothing is filled in at
 * run time, and the two functions hand out views of the finished text.
 */
#include "internal/appsession/pages.h"

namespace tavix::appsession {

namespace {

// Self-contained: no scripts, no outside style sheets, so the page shows the
// same wherever the proxy hands it out.
#define TAVIX_SESSION_PAGE(TITLE, BODY)                                                                        \
  "<!DOCTYPE html>\n"                                                                                          \
  "<html lang=\"en\">\n"                                                                                       \
  "<head>\n"                                                                                                   \
  "<meta charset=\"utf-8\">\n"                                                                                 \
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"                                 \
  "<meta name=\"robots\" content=\"noindex, nofollow\">\n"                                                     \
  "<title>" TITLE "</title>\n"                                                                                 \
  "<style>\n"                                                                                                  \
  ":root{color-scheme:light dark;--bg:#f7f7f8;--fg:#1d1d20;--muted:#5b5b66;--link:#2456d6}\n"                   \
  "@media (prefers-color-scheme:dark){:root{--bg:#16161a;--fg:#ececf1;--muted:#a0a0ab;--link:#8fb0ff}}\n"      \
  "html,body{height:100%;margin:0}\n"                                                                          \
  "body{display:flex;align-items:center;justify-content:center;background:var(--bg);color:var(--fg);"         \
  "font-family:system-ui,-apple-system,\"Segoe UI\",Roboto,sans-serif;line-height:1.5}\n"                      \
  "main{max-width:26rem;padding:2rem;text-align:center}\n"                                                     \
  "h1{font-size:1.4rem;margin:0 0 .75rem}\n"                                                                   \
  "p{margin:0;color:var(--muted)}\n"                                                                           \
  "a{color:var(--link)}\n"                                                                                     \
  "</style>\n"                                                                                                 \
  "</head>\n"                                                                                                  \
  "<body>\n"                                                                                                   \
  "<main>\n"                                                                                                   \
  "<h1>" TITLE "</h1>\n"                                                                                       \
  "<p>" BODY "</p>\n"                                                                                          \
  "</main>\n"                                                                                                  \
  "</body>\n"                                                                                                  \
  "</html>\n"

// Both macro arguments must be string literals, since they are joined with the neighbouring ones.
// The title lands in the title element and in the heading. Nothing is escaped: the body may hold
// markup such as this link, and a literal ampersand or angle bracket has to be written as an
// entity.
constexpr std::string_view kSignIn = TAVIX_SESSION_PAGE(
    "Sign in required", "This page is private. <a href=\"/\">Go to the site</a> and sign in to view it.");
// The body is split over two literals that the compiler joins into one, so the space after "the"
// at the end of the first piece is needed to keep the words apart.
constexpr std::string_view kNotAvailable =
    TAVIX_SESSION_PAGE("Not available to your account",
                       "You are signed in, but this page is limited to certain accounts. <a href=\"/\">Go to the "
                       "site</a>");

#undef TAVIX_SESSION_PAGE

}  // namespace

// The view points at a string literal, which lasts as long as the program, so callers may keep it
// without copying and have nothing to free.
std::string_view signInPage() { return kSignIn; }
std::string_view notAvailablePage() { return kNotAvailable; }

}  // namespace tavix::appsession
