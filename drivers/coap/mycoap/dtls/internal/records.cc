/*
 * Walks a datagram record by record, checking each header and stepping over its body to the next.
 * A bad header returns a fresh Scan, so findings from earlier records are dropped with it. An
 * empty datagram never enters the loop and is not well formed.
 */
#include "drivers/coap/mycoap/dtls/internal/records.h"

#include <cstring>

namespace mycoap::dtls::internal {

namespace {

// The cast keeps bytes from 0x80 up from turning negative. None of these readers check bounds;
// callers do so first.
uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }
size_t Uint16(std::string_view s, size_t i) { return (size_t{Byte(s, i)} << 8) | Byte(s, i + 1); }
size_t Uint24(std::string_view s, size_t i) { return (size_t{Byte(s, i)} << 16) | Uint16(s, i + 1); }

constexpr uint8_t kClientHelloType = 1;
constexpr size_t kHandshakeHeaderLength = 12;  // type, length, message_seq, fragment offset and length
constexpr size_t kVersionLength = 2;

}  // namespace

Scan ScanDatagram(std::string_view datagram) {
  Scan scan;
  size_t at = 0;
  while (at < datagram.size()) {
    if (datagram.size() - at < kRecordHeaderLength) return Scan{};
    const uint8_t type = Byte(datagram, at);
    if (type < kChangeCipherSpec || type > kApplicationData) return Scan{};
    // DTLS versions are 0xFEFF (1.0, which a ClientHello's record may
    // carry) and below; 1.2 is 0xFEFD.
    if (Byte(datagram, at + 1) != 0xFE) return Scan{};
    const size_t epoch = Uint16(datagram, at + 3);
    const size_t length = Uint16(datagram, at + 11);
    // The header check above keeps this subtraction from wrapping below zero.
    if (length > kMaxRecordBody || length > datagram.size() - at - kRecordHeaderLength) return Scan{};
    const std::string_view body = datagram.substr(at + kRecordHeaderLength, length);
    // The body needs at least 12 + 2 + 32 = 46 bytes. Bytes 6 to 8 are the fragment offset: a
    // later fragment would hold other bytes where the random is read.
    if (scan.records == 0 && type == kHandshake && epoch == 0 &&
        body.size() >= kHandshakeHeaderLength + kVersionLength + scan.random.size() &&
        Byte(body, 0) == kClientHelloType && Uint24(body, 6) == 0) {
      scan.clientHello = true;
      std::memcpy(scan.random.data(), body.data() + kHandshakeHeaderLength + kVersionLength, scan.random.size());
    }
    if (type == kApplicationData) ++scan.applicationData;
    ++scan.records;
    at += kRecordHeaderLength + length;
  }
  scan.wellFormed = scan.records > 0;
  if (!scan.wellFormed) scan.clientHello = false;
  return scan;
}

}  // namespace mycoap::dtls::internal
