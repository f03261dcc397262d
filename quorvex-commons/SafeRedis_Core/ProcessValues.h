#pragma once
// The process-wide values of the bus: the crypto mode, the device id, the
// API key and the bus key. Intialization computes them once at start, before
// the program starts its tasks; afterwards any task reads them.
//
// The API key and the bus key are secrets: never print or log them.

#include <string>

namespace SafeRedis {

// Start-up of the library:
// 1. parses argv[1..] with the process-wide switch table (every switch the
//    program accepts must be registered before; an unknown one prints the
//    usage text and ends the process with status 2);
// 2. device_mac_address = deviceMAC(); 3. api_key = get_api_key();
// 4. Secret_key = generate_key(api_key, device_mac_address).
// An empty bus key (no API key and no hardware address) ends the process
// with status 2 and a message on standard error: nothing could be
// enciphered with it. Values set in code on the switch table before the call
// (the launcher does) survive unless the command line names them.
void Intialization(int argc, const char* const* argv);
// The same on the process's own arguments (read from /proc/self/cmdline).
void Intialization();

// The value of the crypto switch taken at Intialization ("None" before).
std::string crypto_flag();
// True when crypto_flag() is exactly the pass-through value "QUORVEX_580":
// the wrapper then sends names and values in plain.
bool pass_through();
// The value of the QVX_API_KEY switch taken at Intialization.
std::string api_key_passed();
std::string device_mac_address();
std::string api_key();
// The bus key as derived so far (empty before Intialization).
std::string Secret_key();

// The bus key, derived from api_key() and device_mac_address() when still
// empty, so a program that never called Intialization gets a key of the
// same form. An empty result ends the process with status 2 (see above).
std::string bus_key();
// The same without the exit: may be empty (the model cipher reports a short
// key as an error instead).
std::string derived_bus_key();

// Replaces the values without parsing or reading the machine (tests and
// tools); the bus key is derived anew on next use.
void set_process_values(std::string crypto_flag, std::string device_mac_address,
                        std::string api_key);

}  // namespace SafeRedis
