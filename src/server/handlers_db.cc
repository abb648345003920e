#include "server/handlers_db.h"

namespace kelvra::server {

void RegisterDBRoutes(Router& r, const Services& s) {}

}  // namespace kelvra::server
