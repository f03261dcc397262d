/*
 * Turns the supervisor's bus calls into Redis traffic on one held client.
 */
#include "RedisBus.h"

#include "SafeRedis_Core/BusWrapper.h"

namespace launcher {

void RedisBus::publish_status(const std::string& message) {
  SafeRedis::Publish(rdb_, "module_status", message, SafeRedis::Custom_encrypt);
}

void RedisBus::broadcast_terminate() { (void)rdb_.publish("Activation_Result", "Terminate"); }

// Redis sends no reply to a successful SHUTDOWN; the result is discarded.
void RedisBus::shutdown_server() { (void)rdb_.command({"SHUTDOWN"}); }

}  // namespace launcher
