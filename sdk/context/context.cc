/*
 * Implements contexts as nodes linked to their parents, with the mutable part, cancellation, kept
 * in separate CancelState objects that nodes share. Value lookups walk up the nodes, deadlines are
 * copied down when a child is derived, and a cancel travels down from state to state. A deadline
 * is only compared with the clock when asked, so an expired one neither sets the cancelled flag
 * nor runs callbacks. States refer to each other weakly; nodes and CancelFuncs own them.
 */
#include "sdk/context/context.h"

#include <thread>
#include <unordered_map>
#include <vector>

#include <absl/base/thread_annotations.h>

#include "sdk/sync/mutex.h"

namespace context {
namespace internal {

// Cancellation shared by a context created with WithCancel/WithDeadline and
// the contexts derived from it. Children register here so a cancel reaches
// them; they unregister when they are cancelled or destroyed.
struct CancelState : std::enable_shared_from_this<CancelState> {
  concurrent::Mutex mu;
  // Goes from false to true once and never back. Adopt and OnCancel add entries only while it is
  // false, so nothing is registered after Cancel has emptied the maps.
  bool cancelled ABSL_GUARDED_BY(mu) = false;
  // Ids are not reused, so a second Detach, from the destructor after Cancel, can't erase another
  // child's entry.
  uint64_t next_id ABSL_GUARDED_BY(mu) = 0;
  std::unordered_map<uint64_t, std::weak_ptr<CancelState>> children ABSL_GUARDED_BY(mu);
  std::unordered_map<uint64_t, std::function<void()>> callbacks ABSL_GUARDED_BY(mu);

  // Set once at creation.
  std::weak_ptr<CancelState> parent;
  uint64_t id_in_parent = 0;

  ~CancelState() { Detach(); }

  void Detach() {
    if (auto p = parent.lock()) {
      concurrent::MutexLock lock(&p->mu);
      p->children.erase(id_in_parent);
    }
  }

  bool IsCancelled() {
    concurrent::MutexLock lock(&mu);
    return cancelled;
  }

  void Cancel() {
    // Declared outside the lock's scope: if this holds the last reference to a child, releasing it
    // runs the child's destructor, whose Detach locks this mu.
    std::vector<std::shared_ptr<CancelState>> kids;
    std::vector<std::function<void()>> todo;
    {
      concurrent::MutexLock lock(&mu);
      if (cancelled) return;
      cancelled = true;
      for (auto& [id, weak] : children) {
        if (auto child = weak.lock()) kids.push_back(std::move(child));
      }
      children.clear();
      for (auto& [id, cb] : callbacks) todo.push_back(std::move(cb));
      callbacks.clear();
    }
    Detach();
    // mu must be free by now: a callback may call Done() on this context, and each child's Cancel
    // locks this mu in its Detach.
    for (auto& cb : todo) cb();
    for (auto& child : kids) child->Cancel();
  }

  // Links `child` below this state; cancels it at once when this one is.
  void Adopt(const std::shared_ptr<CancelState>& child) {
    bool already = false;
    {
      concurrent::MutexLock lock(&mu);
      if (cancelled) {
        already = true;
      } else {
        // Both links are set before the child enters the map, under the lock a concurrent Cancel
        // needs to find it.
        child->parent = weak_from_this();
        child->id_in_parent = next_id++;
        children.emplace(child->id_in_parent, child);
      }
    }
    if (already) child->Cancel();
  }
};

struct Node {
  std::shared_ptr<const Node> parent;
  std::optional<Clock::time_point> deadline;  // effective: min with ancestors
  std::shared_ptr<CancelState> cancel;        // nearest cancellation, may be null
  const void* key = nullptr;
  std::any value;
};

}  // namespace internal

using internal::CancelState;
using internal::Node;

struct Derive {
  static std::shared_ptr<const Node> NodeOf(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const Node> n) { return Context(std::move(n)); }
  static CancelFunc MakeCancel(std::shared_ptr<CancelState> s) { return CancelFunc(std::move(s)); }
};

Context::Context() : node_(std::make_shared<const Node>()) {}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Done() const {
  if (node_->cancel && node_->cancel->IsCancelled()) return true;
  return node_->deadline && Clock::now() >= *node_->deadline;
}

errors::Error Context::Err() const {
  // Cancellation is tested first, so a context that is both cancelled and expired reports "context
  // canceled".
  if (node_->cancel && node_->cancel->IsCancelled()) return errors::New("context canceled");
  if (node_->deadline && Clock::now() >= *node_->deadline) {
    return errors::New("context deadline exceeded");
  }
  return errors::Error();
}

bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  if (node_->cancel) {
    CancelState& s = *node_->cancel;
    concurrent::MutexLock lock(&s.mu);
    // Ends when cancelled turns true or the time runs out. The lock is released with this block
    // because Done() below takes mu again.
    s.mu.AwaitWithTimeout(concurrent::Condition(&s.cancelled), until - Clock::now());
  } else {
    // Nothing can cancel this context: only time can end the wait.
    std::this_thread::sleep_until(until);
  }
  return Done();
}

const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // Nodes without a value have a null key; the second test keeps a lookup of nullptr from
    // matching them.
    if (n->key == key && n->key != nullptr) return &n->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel();
}

namespace {
std::pair<Context, CancelFunc> NewCancelChild(const Context& parent,
                                              std::optional<Clock::time_point> deadline) {
  auto p = Derive::NodeOf(parent);
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<Node>();
  node->parent = p;
  node->deadline = p->deadline;
  // Keeps the minimum, so a child can only shorten the time: under a parent with 20 ms left, a 10
  // s timeout changes nothing.
  if (deadline && (!node->deadline || *deadline < *node->deadline)) node->deadline = deadline;
  node->cancel = state;
  if (p->cancel) p->cancel->Adopt(state);
  return {Derive::Make(std::move(node)), Derive::MakeCancel(std::move(state))};
}
}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return NewCancelChild(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return NewCancelChild(parent, deadline);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return NewCancelChild(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto p = Derive::NodeOf(parent);
  auto node = std::make_shared<Node>();
  node->deadline = p->deadline;
  // Shares the parent's state instead of adopting a new one, so a cancel of the parent shows here
  // without any registration.
  node->cancel = p->cancel;
  node->key = key;
  node->value = std::move(value);
  node->parent = std::move(p);
  return Derive::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  // Leaving deadline and cancel empty is what detaches the child. A cancellable context derived
  // from it starts a separate tree, since NewCancelChild finds no state to join.
  auto node = std::make_shared<Node>();
  node->parent = Derive::NodeOf(parent);
  return Derive::Make(std::move(node));
}

CancelRegistration::~CancelRegistration() {
  if (auto s = state_.lock()) {
    concurrent::MutexLock lock(&s->mu);
    s->callbacks.erase(id_);
  }
}

std::unique_ptr<CancelRegistration> OnCancel(const Context& ctx, std::function<void()> callback) {
  auto node = Derive::NodeOf(ctx);
  if (!node->cancel) return nullptr;
  auto& s = node->cancel;
  {
    concurrent::MutexLock lock(&s->mu);
    if (!s->cancelled) {
      uint64_t id = s->next_id++;
      s->callbacks.emplace(id, std::move(callback));
      return std::make_unique<CancelRegistration>(s, id);
    }
  }
  // Reached when ctx was already cancelled. The callback runs on the caller's thread, with mu
  // released so that it can use ctx.
  callback();
  return nullptr;
}

}  // namespace context
