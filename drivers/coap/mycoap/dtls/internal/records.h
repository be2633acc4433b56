#ifndef DRIVERS_COAP_MYCOAP_DTLS_INTERNAL_RECORDS_H_
#define DRIVERS_COAP_MYCOAP_DTLS_INTERNAL_RECORDS_H_

// A look at a datagram's DTLS record headers before any session sees it:
// whether it is made of DTLS records at all, and whether it opens with a
// ClientHello (and which one: its random identifies a client's handshake
// across retransmissions). Reads headers only; decrypts nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mycoap::dtls::internal {

inline constexpr size_t kRecordHeaderLength = 13;
// The longest record body DTLS 1.2 allows (2^14 plus expansion).
inline constexpr size_t kMaxRecordBody = 16384 + 2048;

inline constexpr uint8_t kChangeCipherSpec = 20;
inline constexpr uint8_t kAlert = 21;
inline constexpr uint8_t kHandshake = 22;
inline constexpr uint8_t kApplicationData = 23;

using ClientRandom = std::array<uint8_t, 32>;

struct Scan {
  // Every byte belongs to a record with a known content type, a DTLS
  // version and a length that fits.
  bool wellFormed = false;
  // The first record is a handshake record of epoch 0 whose first message
  // is a ClientHello starting at offset 0 and long enough to hold its random.
  bool clientHello = false;
  ClientRandom random{};  // the ClientHello's random, when clientHello
  size_t records = 0;
  size_t applicationData = 0;  // records of application data
};

// Thread-safe (a pure function).
Scan ScanDatagram(std::string_view datagram);

}  // namespace mycoap::dtls::internal

#endif  // DRIVERS_COAP_MYCOAP_DTLS_INTERNAL_RECORDS_H_
