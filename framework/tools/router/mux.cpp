#include "framework/tools/router/mux.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "framework/tools/router/api_error.h"
#include "framework/tools/router/net_address.h"
#include "framework/tools/router/url_path.h"
#include "framework/tools/textfmt/textfmt.h"

// Patterns live in a trie of host, then method, then one level per path
// segment. A request walks it segment by segment with one hash lookup per
// level, trying at each level the literal child, then the single wildcard,
// then the rest-of-path wildcard, and backing up only when a branch dead
// ends. Registration rejects every pair of patterns that could match one
// request with neither more specific, so the first match this order finds
// is the most specific one: the cost of a lookup grows with the depth of
// the path, not with the number of routes.

namespace qs::router {

// Named rather than anonymous: Mux::Impl holds these types, and a class
// with external linkage may not hold types of an anonymous namespace
// outside the main file, which a unity build makes every file.
namespace mux_detail {

struct Segment {
  std::string s;  // the literal (unescaped), or the wildcard's name
  bool wild = false;
  bool multi = false;  // the rest of the path; s is "" for a trailing "/"
};

struct Pattern {
  std::string str;
  std::string method;
  std::string host;
  std::vector<Segment> segments;  // never empty

  [[nodiscard]] const Segment& last() const { return segments.back(); }
};

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m)
    if (!IsTokenByte(c)) return false;
  return true;
}

// Letters (any non-ASCII byte counts as one), digits after the first
// character, and underscores.
bool validWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && (i == 0 || !digit)) return false;
  }
  return true;
}

std::string unescapeOrSame(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto out = unescapePath(s);
  return out ? std::move(*out) : std::string(s);
}

Result<Pattern> parsePatternAt(std::string_view s, size_t& off) {
  if (s.empty()) return fail("empty pattern");
  std::string_view method;
  std::string_view rest = s;
  if (const size_t i = s.find_first_of(" \t"); i != std::string_view::npos) {
    method = s.substr(0, i);
    rest = s.substr(i + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    off = s.size() - rest.size();
  }
  if (!method.empty() && !validMethod(method)) return fail(fmt::format("invalid method {}", textfmt::quote(method)));
  Pattern p;
  p.str = std::string(s);
  p.method = std::string(method);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return fail("host/path missing /");
  p.host = std::string(rest.substr(0, slash));
  if (const size_t brace = p.host.find('{'); brace != std::string::npos) {
    off += brace;
    return fail("host contains '{' (missing initial '/'?)");
  }
  rest.remove_prefix(slash);
  off += slash;
  // Requests are matched on their cleaned path, so a pattern with a
  // method and an unclean path could never serve one.
  if (!p.method.empty() && p.method != "CONNECT" && rest != cleanRequestPath(rest)) {
    return fail("non-CONNECT pattern with unclean path can never match");
  }
  std::set<std::string, std::less<>> seen;
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the '/'
    off = s.size() - rest.size();
    if (rest.empty()) {
      p.segments.push_back(Segment{"", true, true});
      break;
    }
    const size_t end = std::min(rest.find('/'), rest.size());
    std::string_view seg = rest.substr(0, end);
    rest.remove_prefix(end);
    const size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      p.segments.push_back(Segment{unescapeOrSame(seg), false, false});
      continue;
    }
    if (brace != 0) return fail("bad wildcard segment (must start with '{')");
    if (seg.back() != '}') return fail("bad wildcard segment (must end with '}')");
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return fail("{$} not at end");
      p.segments.push_back(Segment{"/", false, false});
      break;
    }
    const bool multi = name.ends_with("...");
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return fail("{...} wildcard not at end");
    if (name.empty()) return fail("empty wildcard");
    if (!validWildcardName(name)) return fail(fmt::format("bad wildcard name {}", textfmt::quote(name)));
    if (!seen.emplace(name).second) return fail(fmt::format("duplicate wildcard name {}", textfmt::quote(name)));
    p.segments.push_back(Segment{std::string(name), true, multi});
  }
  return p;
}

Result<Pattern> parsePattern(std::string_view s) {
  size_t off = 0;
  auto p = parsePatternAt(s, off);
  if (!p) return fail(fmt::format("parsing {}: at offset {}: {}", textfmt::quote(s), off, p.error().message()));
  return p;
}

// How the request sets of two patterns relate.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// The relation of two patterns that relate by r1 on one part and by r2
// on another.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
  return Rel::Disjoint;
}

Rel compareMethods(const Pattern& a, const Pattern& b) {
  if (a.method == b.method) return Rel::Equivalent;
  if (a.method.empty()) return Rel::MoreGeneral;
  if (b.method.empty()) return Rel::MoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Rel::MoreGeneral;
  if (b.method == "GET" && a.method == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

Rel compareSegments(const Segment& a, const Segment& b) {
  if (a.multi && b.multi) return Rel::Equivalent;
  if (a.multi) return Rel::MoreGeneral;
  if (b.multi) return Rel::MoreSpecific;
  if (a.wild && b.wild) return Rel::Equivalent;
  // A single wildcard never matches the trailing slash of "{$}".
  if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;
  if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

Rel comparePaths(const Pattern& a, const Pattern& b) {
  const size_t na = a.segments.size();
  const size_t nb = b.segments.size();
  if (na != nb && !a.last().multi && !b.last().multi) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < na && i < nb; ++i) {
    rel = combine(rel, compareSegments(a.segments[i], b.segments[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == na && i == nb) return rel;
  // Only a rest-of-path wildcard can take the longer one's extra segments.
  if (na < nb && a.last().multi) return combine(rel, Rel::MoreGeneral);
  if (nb < na && b.last().multi) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

Rel comparePathsAndMethods(const Pattern& a, const Pattern& b) {
  const Rel m = compareMethods(a, b);
  if (m == Rel::Disjoint) return m;
  return combine(m, comparePaths(a, b));
}

struct Entry {
  Pattern pattern;
  HTTPHandler handler;
  std::vector<std::string> names;  // of the wildcards that record a value, in order
};

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Node {
  const Entry* entry = nullptr;
  // Host, method or literal segment; at the host and method levels the
  // empty key (no host, no method) is the empty child.
  std::unordered_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> children;
  std::unique_ptr<Node> emptyChild;  // a single wildcard, or no host / method
  std::unique_ptr<Node> multiChild;  // the rest-of-path wildcard

  Node* child(std::string_view key) {
    auto it = children.find(key);
    if (it != children.end()) return it->second.get();
    return children.emplace(std::string(key), std::make_unique<Node>()).first->second.get();
  }
  Node* keyedChild(std::string_view key) {
    if (!key.empty()) return child(key);
    if (!emptyChild) emptyChild = std::make_unique<Node>();
    return emptyChild.get();
  }
  [[nodiscard]] const Node* findLiteral(std::string_view key) const {
    auto it = children.find(key);
    return it == children.end() ? nullptr : it->second.get();
  }
  [[nodiscard]] const Node* findKeyed(std::string_view key) const {
    return key.empty() ? emptyChild.get() : findLiteral(key);
  }
};

// The first segment of a path that starts with "/": "/" alone is the
// trailing slash; otherwise the text up to the next slash, unescaped (into
// `scratch` when it holds escapes). `rest` starts at that next slash.
std::string_view firstSegment(std::string_view path, std::string& scratch, std::string_view& rest) {
  if (path == "/") {
    rest = {};
    return path;
  }
  path.remove_prefix(1);
  const size_t end = std::min(path.find('/'), path.size());
  rest = path.substr(end);
  std::string_view seg = path.substr(0, end);
  if (seg.find('%') == std::string_view::npos) return seg;
  scratch = unescapeOrSame(seg);
  return scratch;
}

const Node* matchPath(const Node* n, std::string_view path, std::vector<std::string>& matches) {
  if (n == nullptr) return nullptr;
  if (path.empty()) return n->entry ? n : nullptr;
  std::string scratch;
  std::string_view rest;
  const std::string_view seg = firstSegment(path, scratch, rest);
  const size_t mark = matches.size();
  if (const Node* m = matchPath(n->findLiteral(seg), rest, matches)) return m;
  matches.resize(mark);
  if (seg != "/" && n->emptyChild) {
    matches.emplace_back(seg);
    if (const Node* m = matchPath(n->emptyChild.get(), rest, matches)) return m;
    matches.resize(mark);
  }
  const Node* c = n->multiChild.get();
  if (c == nullptr || c->entry == nullptr) return nullptr;
  if (!c->entry->pattern.last().s.empty()) matches.push_back(unescapeOrSame(path.substr(1)));
  return c;
}

const Node* matchMethodAndPath(const Node* n, std::string_view method, std::string_view path,
                               std::vector<std::string>& matches) {
  if (n == nullptr) return nullptr;
  if (const Node* m = matchPath(n->findKeyed(method), path, matches)) return m;
  matches.clear();
  if (method == "HEAD") {
    if (const Node* m = matchPath(n->findLiteral("GET"), path, matches)) return m;
    matches.clear();
  }
  return matchPath(n->emptyChild.get(), path, matches);
}

// Whether the match took the whole path: no rest-of-path wildcard, or one
// that matched nothing.
bool exactMatch(const Node* n, std::string_view path) {
  if (n == nullptr) return false;
  const Pattern& p = n->entry->pattern;
  if (!p.last().multi) return true;
  if (!path.empty() && path.back() != '/') return false;
  return p.segments.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

std::string stripHostPort(const std::string& host) {
  if (host.find(':') == std::string::npos) return host;
  auto split = SplitHostPort(host);
  return split ? split->host : host;
}

// The request's path in escaped form: the path as sent when it is a valid
// encoding of the decoded path, else the decoded path escaped.
std::string escapedPath(const Request& r) {
  if (!r.RequestURI.empty() && r.RequestURI[0] == '/') {
    std::string_view raw = r.RequestURI;
    raw = raw.substr(0, std::min(raw.find('?'), raw.size()));
    if (validEncodedPath(raw)) {
      if (auto decoded = unescapePath(raw); decoded && *decoded == r.Path) return std::string(raw);
    }
  }
  if (r.Path == "*") return "*";
  return escapePath(r.Path);
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.RawQuery.empty()) location += "?" + r.RawQuery;
  Header& h = w.ResponseHeader();
  const bool hadType = h.Has("Content-Type");
  h.Set("Location", location);
  const bool getOrHead = r.Method == "GET" || r.Method == "HEAD";
  if (!hadType && getOrHead) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (!hadType && r.Method == "GET") {
    (void)w.Write("<a href=\"" + htmlEscape(location) + "\">" + std::string(StatusText(301)) + "</a>.\n\n");
  }
}

void plainError(ResponseWriter& w, std::string_view text, int status) {
  Header& h = w.ResponseHeader();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace mux_detail

using namespace mux_detail;

struct Mux::Impl {
  Node root;  // children: hosts; emptyChild: the patterns without a host
  std::vector<std::unique_ptr<Entry>> entries;

  struct Found {
    const Node* node = nullptr;
    std::vector<std::string> matches;
    std::optional<std::string> redirectTo;
  };

  const Node* match(std::string_view host, std::string_view method, std::string_view path,
                    std::vector<std::string>& matches) const {
    if (!host.empty()) {
      if (const Node* m = matchMethodAndPath(root.findLiteral(host), method, path, matches)) return m;
      matches.clear();
    }
    return matchMethodAndPath(root.emptyChild.get(), method, path, matches);
  }

  // The match, or the address to redirect to when only the path with a
  // trailing slash added would match exactly.
  Found matchOrRedirect(std::string_view host, std::string_view method, const std::string& path,
                        const Request* forRedirect) const {
    Found found;
    found.node = match(host, method, path, found.matches);
    if (!exactMatch(found.node, path) && forRedirect != nullptr && !path.ends_with('/')) {
      const std::string withSlash = path + "/";
      std::vector<std::string> ignored;
      if (exactMatch(match(host, method, withSlash, ignored), withSlash)) {
        found.redirectTo = escapePath(cleanRequestPath(forRedirect->Path)) + "/";
      }
    }
    return found;
  }

  void collectMethods(const Node* n, std::string_view path, std::set<std::string>& methods) const {
    if (n == nullptr) return;
    for (const auto& [method, child] : n->children) {
      std::vector<std::string> ignored;
      if (matchPath(child.get(), path, ignored)) methods.insert(method);
    }
  }

  // The methods of the patterns that match the path, for 405's "Allow".
  std::set<std::string> matchingMethods(std::string_view host, const std::string& path) const {
    std::set<std::string> methods;
    auto collect = [&](std::string_view p) {
      if (!host.empty()) collectMethods(root.findLiteral(host), p, methods);
      collectMethods(root.emptyChild.get(), p, methods);
    };
    collect(path);
    if (!path.ends_with('/')) collect(path + "/");
    if (methods.contains("GET")) methods.insert("HEAD");
    return methods;
  }
};

Mux::Mux() : impl_(std::make_unique<Impl>()) {}
Mux::~Mux() = default;

Status Mux::Handle(std::string_view patternText, HTTPHandler handler) {
  if (!handler) return fail(fmt::format("http: nil handler for pattern {}", textfmt::quote(patternText)));
  QS_ASSIGN_OR_RETURN(Pattern pattern, parsePattern(patternText));
  for (const auto& other : impl_->entries) {
    if (other->pattern.host != pattern.host) continue;
    const Rel rel = comparePathsAndMethods(pattern, other->pattern);
    if (rel == Rel::Equivalent) {
      return fail(fmt::format("pattern {} conflicts with pattern {}: they match the same requests",
                              textfmt::quote(pattern.str), textfmt::quote(other->pattern.str)));
    }
    if (rel == Rel::Overlaps) {
      return fail(fmt::format(
          "pattern {} conflicts with pattern {}: both match some requests, but neither is more specific",
          textfmt::quote(pattern.str), textfmt::quote(other->pattern.str)));
    }
  }
  auto entry = std::make_unique<Entry>();
  entry->pattern = std::move(pattern);
  entry->handler = std::move(handler);
  for (const auto& seg : entry->pattern.segments)
    if (seg.wild && !seg.s.empty()) entry->names.push_back(seg.s);

  Node* n = impl_->root.keyedChild(entry->pattern.host)->keyedChild(entry->pattern.method);
  const auto& segs = entry->pattern.segments;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (segs[i].multi) {
      n->multiChild = std::make_unique<Node>();
      n = n->multiChild.get();
    } else if (segs[i].wild) {
      if (!n->emptyChild) n->emptyChild = std::make_unique<Node>();
      n = n->emptyChild.get();
    } else {
      n = n->child(segs[i].s);
    }
  }
  n->entry = entry.get();
  impl_->entries.push_back(std::move(entry));
  return ok();
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.RequestURI == "*") {
    if (r.Proto != "HTTP/1.0") w.ResponseHeader().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string escaped = escapedPath(r);
  std::string host;
  std::string path;
  Impl::Found found;
  if (r.Method == "CONNECT") {
    // Tunnels name an authority, not a path: matched as sent.
    host = r.Host;
    path = escaped;
    found = impl_->matchOrRedirect(host, r.Method, path, &r);
    if (found.redirectTo) return redirect(w, r, *found.redirectTo);
  } else {
    host = stripHostPort(r.Host);
    path = cleanRequestPath(escaped);
    found = impl_->matchOrRedirect(host, r.Method, path, &r);
    if (found.redirectTo) return redirect(w, r, *found.redirectTo);
    if (path != escaped) return redirect(w, r, path);
  }
  if (found.node == nullptr) {
    const auto methods = impl_->matchingMethods(host, path);
    if (!methods.empty()) {
      std::string allow;
      for (const auto& m : methods) allow += (allow.empty() ? "" : ", ") + m;
      w.ResponseHeader().Set("Allow", allow);
      return plainError(w, StatusText(405), 405);
    }
    return plainError(w, "404 page not found", 404);
  }
  const Entry& entry = *found.node->entry;
  r.Pattern = entry.pattern.str;
  for (size_t i = 0; i < entry.names.size() && i < found.matches.size(); ++i) {
    r.SetPathValue(entry.names[i], std::move(found.matches[i]));
  }
  entry.handler(w, r);
}

}  // namespace qs::router
