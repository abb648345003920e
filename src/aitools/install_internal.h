#pragma once

// The single probes of the install view, for this folder and its tests.

#include <string>
#include <string_view>
#include <utility>

#include "aitools/install.h"

namespace kelvra::aitools {

// The executable `name` on env.path (absolute entries only); else, when the
// home directory is known, the first of ~/.nvm/versions/node/*/bin (in name
// order), ~/.local/bin, ~/bin, /opt/homebrew/bin, /usr/local/bin holding a
// non-directory of that name; else empty.
std::string lookPathAugmented(const InstallEnv& env, std::string_view name);

// The program's path and its trimmed output (standard output and error) when
// run with `arg` within env.program_limit; a program that fails or overruns
// gives its path and an empty output; one not found gives two empty texts.
std::pair<std::string, std::string> findToolVersion(Context& ctx, const InstallEnv& env, std::string_view name,
                                                    std::string_view arg);

// The version of the globally installed package as `npm list -g` reports it;
// empty when it is not installed or npm gives no usable answer.
std::string npmGlobalPackageVersion(Context& ctx, const InstallEnv& env, const std::string& npm,
                                    std::string_view package);

// The version the registry names as the package's latest; empty on any
// failure.
std::string fetchLatestNpmVersion(Context& ctx, const InstallEnv& env, std::string_view package);

// The first native executable among KELVRA_MCP_BIN, kelvra-mcp on PATH, the
// user's directories, the directories around this program's executable and
// the system's; empty when none.
std::string findNativeMCPBinary(const InstallEnv& env);

// Whether the file looks like a native executable (ELF, PE, Mach-O); scripts
// and anything else are not.
bool isLikelyNativeBinary(const std::string& path);

}  // namespace kelvra::aitools
