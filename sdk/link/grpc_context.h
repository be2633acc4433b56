#ifndef SDK_LINK_GRPC_CONTEXT_H_
#define SDK_LINK_GRPC_CONTEXT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>

#include "sdk/context/context.h"
#include "sdk/errors/error.h"

namespace driver {

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A child of `ctx` carrying the four metadata entries a request stream is
// opened with: serviceId, projectId, driverId and driverName, each value as
// the lower-case hex of its UTF-8 bytes. (gRPC sends keys in lower case.)
context::Context GetGrpcContext(const context::Context& ctx, const std::string& service_id,
                                const std::string& project_id, const std::string& driver_id,
                                const std::string& driver_name);

// The metadata carried by `ctx`, in order; empty when it carries none.
Metadata OutgoingMetadata(const context::Context& ctx);

// Copies the deadline and the outgoing metadata of `ctx` onto a gRPC call.
void PrepareCall(const context::Context& ctx, grpc::ClientContext* call);

// The text of a failed gRPC call: "rpc error: code = <Code> desc = <message>".
errors::Error StatusError(const grpc::Status& status);

}  // namespace driver

#endif  // SDK_LINK_GRPC_CONTEXT_H_
