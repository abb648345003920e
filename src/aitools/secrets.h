#pragma once

// The stored form of the secrets in saved connection profiles.

#include <string>
#include <string_view>

namespace kelvra::aitools {

// The front end stores a secret either as it is or as "kv1." followed by the
// standard Base64 (padded) of the secret's URL-component percent-encoding: an
// encoding without a key that keeps the value from being read at a glance.
// Returns the plain secret: an empty text stays empty; a text of 3 bytes or
// less, or without the marker, is already plain; a remainder that is not valid
// Base64 leaves the whole text unchanged (marker included); a Base64 text that
// does not percent-decode is returned as Base64 decoded it.
std::string DecodeSecret(std::string_view stored);

}  // namespace kelvra::aitools
