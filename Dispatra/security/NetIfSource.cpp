/*
 * Supplies the machine's interface list by forwarding to SafeRedis, through one shared stateless
 * object.
 */
#include "NetIfSource.h"

namespace Dispatra {

Support::Result<std::vector<SafeRedis::AddressedInterface>> SystemNetIfSource::list() const {
  return SafeRedis::list_interfaces_with_addresses();
}

const NetIfSource& system_interfaces() {
  // Built on the first call, which C++ guarantees happens once even with concurrent callers.
  static const SystemNetIfSource source;
  return source;
}

}  // namespace Dispatra
