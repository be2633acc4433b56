#ifndef SDK_CONFIG_GRPC_CONFIG_H_
#define SDK_CONFIG_GRPC_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <string>

namespace driver {

// The `driverGrpc` section: how the link reaches the driver-management
// service. (Named GrpcConfig rather than grpc::Config so it cannot collide
// with the gRPC library's own namespace.)
struct GrpcConfig {
  struct HealthConfig {
    // The deadline of one health request.
    std::chrono::nanoseconds RequestTime = std::chrono::seconds(10);
    // Failed requests in a row after the first before the link reconnects;
    // also every how many rounds the stream count is checked.
    int64_t Retry = 3;
  };
  std::string Host = "driver-manager";
  int64_t Port = 9224;
  HealthConfig Health;
  // The pause between health rounds and between connection attempts.
  std::chrono::nanoseconds WaitTime = std::chrono::seconds(5);
  // The deadline of one platform call made by the driver.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(600);
};

}  // namespace driver

#endif  // SDK_CONFIG_GRPC_CONFIG_H_
