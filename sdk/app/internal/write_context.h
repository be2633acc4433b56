#ifndef SDK_APP_INTERNAL_WRITE_CONTEXT_H_
#define SDK_APP_INTERNAL_WRITE_CONTEXT_H_

#include <string>

#include "sdk/config/config.h"
#include "sdk/context/context.h"
#include "sdk/logger/logger.h"

namespace driver::internal {

// The call context of one queue write (a point, a warning, a recovery): no
// parent, the queue's deadline (mq.timeout) and a log module. It is
// cancelled when the object goes out of scope.
class WriteContext {
 public:
  explicit WriteContext(const char* module) {
    auto [ctx, cancel] = context::WithTimeout(context::Context(), Cfg.MQ.Timeout);
    ctx_ = logger::NewModuleContext(ctx, module);
    cancel_ = cancel;
  }
  ~WriteContext() { cancel_(); }
  WriteContext(const WriteContext&) = delete;
  WriteContext& operator=(const WriteContext&) = delete;

  const context::Context& get() const { return ctx_; }

  // The context with the table as the log's extra key and, when one is
  // configured, the group id.
  context::Context ForTable(const std::string& table) const {
    context::Context out = logger::NewExtraKeyContext(ctx_, table);
    std::string group = Cfg.GroupID.Get();
    return group.empty() ? out : logger::NewGroupContext(out, std::move(group));
  }

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
};

}  // namespace driver::internal

#endif  // SDK_APP_INTERNAL_WRITE_CONTEXT_H_
