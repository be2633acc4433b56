// libFuzzer target for the start-configuration decoder (scripts/fuzz.sh
// builds and runs it).
//
// Any input either fails with an error text or decodes into a
// configuration whose one-line text decodes again into the same
// configuration. Crashes, sanitizer reports and a broken round trip abort.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "drivers/coap/models/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  errors::Result<models::Config> decoded = models::DecodeConfig(input);
  if (!decoded.ok()) {
    if (decoded.error().message().empty()) {
      std::fprintf(stderr, "property broken: an error without a text\n");
      std::abort();
    }
    return 0;
  }
  const std::string text = models::ConfigText(*decoded);
  errors::Result<models::Config> again = models::DecodeConfig(text);
  // The text shows every key masked; the rest must come back as it was.
  models::Config masked = *decoded;
  auto mask = [](models::Settings& s) {
    if (!s.Psk.empty()) s.Psk = "******";
  };
  mask(masked.Device.Settings);
  for (models::Table& t : masked.Tables) {
    mask(t.DeviceConfig.Settings);
    for (models::Device& d : t.Devices) mask(d.DeviceConfig.Settings);
  }
  if (!again.ok() || !(*again == masked)) {
    std::fprintf(stderr, "property broken: the configuration's text does not decode into it again\n%s\n",
                 text.c_str());
    std::abort();
  }
  return 0;
}
