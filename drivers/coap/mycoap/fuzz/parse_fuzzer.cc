// libFuzzer target for the CoAP codec (scripts/fuzz.sh builds and runs it).
//
// Every input either fails with one of Parse's five error texts, or parses
// into a message that encodes, and whose encoding parses back into the same
// message and encodes to the same bytes again. Crashes, sanitizer reports
// and broken properties all abort.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "drivers/coap/mycoap/message.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

bool KnownError(const std::string& text) {
  for (std::string_view known : {mycoap::kErrShortPacket, mycoap::kErrInvalidVersion, mycoap::kErrInvalidTokenLength,
                                 mycoap::kErrExtendedOptionMarker, mycoap::kErrTruncated}) {
    if (text == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);
  errors::Result<mycoap::Message> parsed = mycoap::Parse(datagram);
  if (!parsed.ok()) {
    if (!KnownError(parsed.error().message())) Broken("an error text Parse does not promise");
    return 0;
  }
  const mycoap::Message& message = *parsed;
  if (message.token.size() > mycoap::kMaxTokenLength) Broken("a token longer than 8 bytes");
  for (size_t i = 1; i < message.options.size(); ++i) {
    if (message.options[i].number < message.options[i - 1].number) Broken("options out of order");
  }
  (void)mycoap::Path(message);

  errors::Result<std::string> encoded = mycoap::Encode(message);
  if (!encoded.ok()) Broken("a parsed message does not encode");
  if (encoded->size() > datagram.size()) Broken("the encoding is longer than the datagram");
  errors::Result<mycoap::Message> again = mycoap::Parse(*encoded);
  if (!again.ok()) Broken("an encoding does not parse");
  if (!(*again == message)) Broken("the encoding parses into another message");
  errors::Result<std::string> twice = mycoap::Encode(*again);
  if (!twice.ok() || *twice != *encoded) Broken("encoding is not stable");
  return 0;
}
