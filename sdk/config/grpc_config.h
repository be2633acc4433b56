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
    std::chrono::nanoseconds RequestTime{0};
    int64_t Retry = 0;
  };
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  std::chrono::nanoseconds WaitTime{0};
  std::chrono::nanoseconds Timeout{0};
};

}  // namespace driver

#endif  // SDK_CONFIG_GRPC_CONFIG_H_
