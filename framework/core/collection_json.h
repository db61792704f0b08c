#pragma once

// The JSON forms of a collection: the public object (secrets left out), the
// options column as stored, and the merging read of both. Reading matches
// keys without regard to letter case; a present key replaces its member, an
// absent key keeps it, a value of the wrong JSON kind is an error.

#include <string>

#include "framework/tools/errors/error.h"

namespace boost::json {
class value;
}

namespace qs::core {

class Collection;
struct CollectionAuthOptions;
struct CollectionViewOptions;

// The public JSON: the base members, then the options of the collection's
// type with every token secret and client secret left out and the provider
// list always an array.
[[nodiscard]] Result<std::string> marshalCollectionJSON(const Collection& c);

// The options column of an auth collection: every member, secrets included
// (empty ones left out).
[[nodiscard]] Result<std::string> marshalAuthOptionsJSON(const CollectionAuthOptions& o);
// The options column of a view collection: {"viewQuery": ...}.
[[nodiscard]] Result<std::string> marshalViewOptionsJSON(const CollectionViewOptions& o);

// Reads a collection object over `c`: the base members, the auth option
// members and "viewQuery", whatever the collection's type. Unknown keys
// are ignored. On error `c` is unchanged.
[[nodiscard]] Status decodeCollectionObject(const boost::json::value& doc, Collection& c);
// Reads an options column over the options (null changes nothing).
[[nodiscard]] Status decodeAuthOptions(const boost::json::value& doc, CollectionAuthOptions& o);
[[nodiscard]] Status decodeViewOptions(const boost::json::value& doc, CollectionViewOptions& o);

}  // namespace qs::core
