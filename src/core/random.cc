/*
 * Fills a buffer from the kernel's random source and passes it to HexLower, so two hex digits come
 * out for each byte.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/strings.h"

namespace kelvra {

Result<std::string> RandomHex(size_t n) {
  std::string bytes(n, '\0');
  size_t got = 0;
  while (got < n) {
    // A call may deliver fewer bytes than asked, so each pass requests only the rest.
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::Internal(std::string("random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
  return HexLower(bytes);
}

}  // namespace kelvra
