/*
 * Implements the driver interface without any state: each method returns a success value at once
 * and none depends on an earlier Start.
 */
#ifndef DRIVERS_COAP_MAIN_PLACEHOLDER_DRIVER_H_
#define DRIVERS_COAP_MAIN_PLACEHOLDER_DRIVER_H_

#include <string>

#include "sdk/driver/driver.h"
#include "sdk/logger/logger.h"

namespace coap {

// Stands in for the CoAP driver until it exists: it accepts every start,
// reports an empty schema, answers commands with null and logs its Stop.
class PlaceholderDriver final : public driver::Driver {
 public:
  errors::Result<entity::Dynamic> BatchRun(const context::Context&, driver::App&,
                                           const entity::BatchCommand&) override {
    // A default value, not an error, so the caller sees the batch as successful although nothing
    // was carried out.
    return entity::Dynamic();
  }
  errors::Result<entity::Dynamic> Debug(const context::Context&, driver::App&, const entity::Bytes&) override {
    return entity::Dynamic();
  }
  errors::Result<entity::Dynamic> HttpProxy(const context::Context&, driver::App&, const std::string&,
                                            const driver::HeaderMap&, const entity::Bytes&) override {
    return entity::Dynamic();
  }
  errors::Result<entity::Dynamic> Run(const context::Context&, driver::App&, const entity::Command&) override {
    return entity::Dynamic();
  }
  // An object with no members rather than an empty string, so the text still parses as JSON.
  errors::Result<std::string> Schema(const context::Context&, driver::App&) override { return std::string("{}"); }
  errors::Error Start(const context::Context& ctx, driver::App&, const std::string& config) override {
    // Logs only the size; the configuration text is neither parsed nor kept, so malformed or empty
    // text (0 bytes) is accepted too.
    logger::WithContext(ctx).Infof("placeholder driver started with {} bytes of configuration", config.size());
    return errors::Error();
  }
  // Start acquires nothing, so there is nothing to release, and a repeated Stop only logs again.
  errors::Error Stop(const context::Context&, driver::App&) override {
    logger::Infof("placeholder driver stopped");
    return errors::Error();
  }
  errors::Result<entity::Dynamic> WriteTag(const context::Context&, driver::App&, const entity::Command&) override {
    // The value to write is dropped, yet the result still reads as success.
    return entity::Dynamic();
  }
};

}  // namespace coap

#endif  // DRIVERS_COAP_MAIN_PLACEHOLDER_DRIVER_H_
