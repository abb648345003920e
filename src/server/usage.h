#pragma once

// The two questions the executable answers instead of starting: its version
// and what it reads. The service itself takes no arguments; its settings come
// from the environment and ~/.kelvra.

#include <span>
#include <string>
#include <string_view>

namespace kelvra::server {

// For "--version" the version the health endpoint reports, for "--help" the
// environment variables and files; the first of the two among `args` (the
// arguments after the program name) wins. Returns false, leaving *out
// untouched, when neither is there: every other argument is ignored and the
// service starts.
bool CommandLineAnswer(std::span<const std::string_view> args, std::string* out);

}  // namespace kelvra::server
