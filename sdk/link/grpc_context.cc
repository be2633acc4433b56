#include "sdk/link/grpc_context.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace driver {

namespace {

const char kMetadataKey = 0;

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

std::string HexText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

context::Context GetGrpcContext(const context::Context& ctx, const std::string& service_id,
                                const std::string& project_id, const std::string& driver_id,
                                const std::string& driver_name) {
  Metadata md = {
      {"serviceid", HexText(service_id)},
      {"projectid", HexText(project_id)},
      {"driverid", HexText(driver_id)},
      {"drivername", HexText(driver_name)},
  };
  return context::WithValue(ctx, &kMetadataKey, std::move(md));
}

Metadata OutgoingMetadata(const context::Context& ctx) {
  const std::any* v = ctx.Value(&kMetadataKey);
  if (v == nullptr) return {};
  if (const auto* md = std::any_cast<Metadata>(v)) return *md;
  return {};
}

void PrepareCall(const context::Context& ctx, grpc::ClientContext* call) {
  if (auto deadline = ctx.Deadline()) {
    auto remaining = *deadline - context::Clock::now();
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(remaining));
  }
  for (const auto& [key, value] : OutgoingMetadata(ctx)) call->AddMetadata(key, value);
}

errors::Error StatusError(const grpc::Status& status) {
  return errors::Errorf("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message());
}

}  // namespace driver
