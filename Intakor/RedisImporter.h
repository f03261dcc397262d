#pragma once
// The Redis importer: subscribes to one plain channel of an outside Redis
// server and hands every message to the payload road. A lost connection is
// logged and the channel subscribed again on a fresh connection once the
// server answers PING; the importer never ends the program.

#include <functional>
#include <stop_token>
#include <string>

#include "Bus.h"
#include "Support_Core/Clock.h"

namespace Intakor {

using PayloadHandler = std::function<void(const std::string& payload)>;

// Runs until `stop`. At start, a user name given without a password is
// warned about ("Redis importer: user name ... is ignored without a
// password; connecting without AUTH"). Each pass: wait for the server (PING loop), receive the
// next message without a time limit, hand it on. A receive error logs
// "Error: " and the error; the next receive dials and subscribes anew. Two
// errors in a row without a message between them pause 5 s, so a server that
// answers PING but refuses the subscription is not hammered.
void sub_redis(const RedisTarget& target, const std::string& topic_name,
               const PayloadHandler& handler, Support::Sleeper& sleeper,
               std::stop_token stop = {});

}  // namespace Intakor
