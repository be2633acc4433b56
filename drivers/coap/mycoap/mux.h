#ifndef DRIVERS_COAP_MYCOAP_MUX_H_
#define DRIVERS_COAP_MYCOAP_MUX_H_

// Routing of requests by path to their handlers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drivers/coap/mycoap/address.h"
#include "drivers/coap/mycoap/message.h"
#include "sdk/errors/error.h"

namespace mycoap {

// One received request: who sent it and what it says.
struct Request {
  Address from;
  Message message;
  // The PSK identity the sender proved in its DTLS session; empty for a
  // request over plain UDP.
  std::string identity;
};

// Handles one request and returns the reply to send to its sender, or
// nothing. Called on one of the listener's handler threads, possibly for
// several requests at once; it must not throw (an exception is logged and
// counts as no reply).
using Handler = std::function<std::optional<Message>(const Request&)>;

// Takes a handler's reply (or nothing) to the listener, from any thread,
// at any time: before the handler returns or later, when what the reply
// waits for (a broker's acknowledgement) has come. The first call counts;
// a Responder whose copies are all gone without a call answers nothing.
// Thread-safe.
class Responder {
 public:
  using Deliver = std::function<void(std::optional<Message>)>;
  Responder() = default;
  explicit Responder(Deliver deliver);
  void operator()(std::optional<Message> reply) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A handler that answers through `respond` instead of returning: the
// listener's thread goes on to the next datagram meanwhile. It must not
// throw (an exception is logged; the request then gets no reply unless
// the handler responded before throwing).
using AsyncHandler = std::function<void(const Request& request, Responder respond)>;

// A map from path patterns to handlers. A pattern ending in "/" matches
// every path that begins with it; any other pattern matches only the same
// path; of the patterns that match, the longest wins. Patterns are never
// empty.
//
// Thread-compatible while it is built; once built it is not changed, so a
// const ServeMux (as the listener holds it) may be matched from any number
// of threads at once.
class ServeMux {
 public:
  ServeMux() = default;
  // Movable (the handlers stay where they are), not copyable.
  ServeMux(ServeMux&&) = default;
  ServeMux& operator=(ServeMux&&) = default;
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers `handler` for `pattern`. Fails, registering nothing, for an
  // empty pattern, an empty handler, or a pattern registered before (the
  // first registration stays).
  errors::Error Handle(std::string pattern, Handler handler);
  errors::Error HandleAsync(std::string pattern, AsyncHandler handler);

  // The handler whose pattern matches `path` best, or nullptr. The pointer
  // lives as long as this mux.
  const AsyncHandler* Match(std::string_view path) const;

  // The registered patterns, in ascending order.
  std::vector<std::string> Patterns() const;

 private:
  // Every pattern with its handler.
  std::map<std::string, AsyncHandler, std::less<>> exact_;
  // The patterns ending in "/", longest first, pointing into exact_ (whose
  // nodes never move, not even when the map is moved).
  std::vector<std::pair<std::string_view, const AsyncHandler*>> prefixes_;
};

}  // namespace mycoap

#endif  // DRIVERS_COAP_MYCOAP_MUX_H_
