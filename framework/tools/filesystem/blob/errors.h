#pragma once

// The errors that every storage driver and caller shares. Test them with
// qs::is(err, ...): they are found through wrapping and joining.

#include "framework/tools/errors/error.h"

namespace qs::filesystem::blob {

// No object under the key. A driver's NormalizeError turns its own
// missing-object errors into errors that match this one.
inline constexpr Sentinel ErrObjectNotFound{"resource not found"};

// The bucket was closed (or closed twice).
inline constexpr Sentinel ErrBucketClosed{"bucket or blob is closed"};

// The end of a reader's data, and of a listing. Never wrapped: the bucket,
// its readers and iterators return it as it is, so callers may compare it
// with hasIdentity() as well as with is().
inline constexpr Sentinel ErrEOF{"EOF"};

// Whether `err` is the end of data.
[[nodiscard]] inline bool isEOF(const Error& err) { return is(err, ErrEOF); }

}  // namespace qs::filesystem::blob
