// The band messages of the learning engine (Cognira_Output) as the output
// program reads them, on any bytes. A message it accepts has unique names;
// its bands, written back by the engine's own writer, decode again to the
// same bands (in the writer's byte order of the names).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BandPublisher.h"
#include "FuzzCheck.h"
#include "Readers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = Dispatra::decode_cognira(text);
  if (!decoded.ok()) return 0;

  Cognira::BandMessage message;
  std::size_t channel_count = 0;
  for (const auto& [group, channels] : decoded.value()) {
    QVX_FUZZ_CHECK(message.count(group) == 0, "group ids are unique");
    auto& into = message[group];
    for (const auto& [name, b] : channels) {
      QVX_FUZZ_CHECK(into.count(name) == 0, "channel names are unique in a group");
      into[name] = Cognira::PublishedBand{b.U, b.R, b.L};
      ++channel_count;
    }
  }
  auto again = Dispatra::decode_cognira(Cognira::encode_bands(message));
  QVX_FUZZ_CHECK(again.ok(), "the written bands decode again");
  QVX_FUZZ_CHECK(again.value().size() == message.size(), "the same groups");
  auto group = message.begin();
  for (const auto& [id, channels] : again.value()) {
    QVX_FUZZ_CHECK(id == group->first && channels.size() == group->second.size(),
                   "the same groups in the written order");
    auto band = group->second.begin();
    for (const auto& [name, b] : channels) {
      QVX_FUZZ_CHECK(name == band->first && b.U == band->second.U && b.R == band->second.R &&
                         b.L == band->second.L,
                     "the same bands in the written order");
      ++band;
      --channel_count;
    }
    ++group;
  }
  QVX_FUZZ_CHECK(channel_count == 0, "every band comes back");
  return 0;
}
