#pragma once
// Each program's own reading of config/config.json, run by the config
// target on the same bytes. Each lives in a file of its own: the programs'
// headers are not meant to meet in one translation unit.
#include <string>

namespace FuzzConfig {

void launcher_reader(const std::string& text);
void intakor_reader(const std::string& text);
void featrix_reader(const std::string& text);
void cognira_reader(const std::string& text);
void analyra_reader(const std::string& text);
void dispatra_reader(const std::string& text);

}  // namespace FuzzConfig
