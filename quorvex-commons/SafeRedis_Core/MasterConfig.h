#pragma once
// The configuration file as a generic map, and the API key.

#include <nlohmann/json.hpp>
#include <string>

namespace SafeRedis {

// config/config.json under the working directory, else
// "..//config//config.json", decoded whole into a JSON object; every number
// becomes a 64-bit float (integers included). A file that is not a
// well-formed JSON object (nesting deeper than Configuration::kMaxJsonDepth
// included) gives an empty object and a line on standard error naming the
// file and the fault, never its content. Read anew at each call.
// When neither file opens, the process ends with status 2 and the open
// error on standard error.
nlohmann::json Get_master_config();

// The API key in use, in this order: the QVX_API_KEY switch when not empty,
// else the environment variable api_key when not empty, else General.APIkey
// of the configuration (exact name; it must be text, possibly empty).
// `General` must be an object in every case. A missing or non-object
// General, or no usable APIkey when the first two sources are empty, ends the
// process with status 2 and a report on standard error (which never shows
// the key).
std::string get_api_key();

}  // namespace SafeRedis
