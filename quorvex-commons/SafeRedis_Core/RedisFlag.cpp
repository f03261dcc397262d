/*
 * Accepts a location holding exactly one colon; what stands around it goes unchecked.
 */
#include "SafeRedis_Core/RedisFlag.h"

namespace SafeRedis {

Support::Status check_redis_flag(const std::string& flag) {
  std::size_t colons = 0;
  for (char c : flag) colons += c == ':';
  if (colons != 1) return Support::Error::failure("Invalid redis location flag");
  return {};
}

}  // namespace SafeRedis
