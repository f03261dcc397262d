/*
 * Passes the engine settings and configured channels to the shared warm-up computation.
 */
#include "BandWarmUp.h"

namespace Dispatra {

int warm_up_messages(const Configuration::ConfigStruct& config) {
  return Configuration::warm_up_messages(config.AI_general, config.Channels);
}

}  // namespace Dispatra
