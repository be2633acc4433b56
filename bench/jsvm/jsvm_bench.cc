// Prints the median time to create a script runtime and the median time of
// one ParseHandle call of the default parse script on a 100-byte payload,
// the conversion of the result included.
//   jsvm_bench [runtimes] [calls] [function]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/coap/models/schema.h"
#include "jsvm/vm.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int runtimes = std::max(1, argc > 1 ? std::atoi(argv[1]) : 30);
  int calls = std::max(1, argc > 2 ? std::atoi(argv[2]) : 20000);

  // The first runtime of a process also builds the start-up snapshot.
  auto start = Clock::now();
  auto first = jsvm::GetVm();
  if (!first.ok()) {
    std::fprintf(stderr, "GetVm: %s\n", first.error().message().c_str());
    return 1;
  }
  std::printf("first runtime (libraries compiled, snapshot built): %.1f ms\n", since(start) / 1000);

  std::vector<double> create;
  for (int i = 0; i < runtimes; ++i) {
    start = Clock::now();
    auto vm = jsvm::GetVm();
    create.push_back(since(start));
    if (!vm.ok()) return 1;
  }
  std::printf("runtime creation: median %.2f ms over %d runtimes (target 25 ms)\n", median(create) / 1000, runtimes);

  jsvm::Vm& vm = **first;
  if (auto r = vm.RunString(models::DefaultScript()); !r.ok()) {
    std::fprintf(stderr, "script: %s\n", r.error().message().c_str());
    return 1;
  }
  std::string payload =
      R"({"id":"coap1","device":{"tags":[{"id":"COAPDATA1","value":false},{"id":"COAPDATA2","value":1}]}})";
  payload.resize(100, ' ');
  entity::Dynamic arg = entity::Dynamic::Text(payload);

  // Where the time goes: a call that does nothing, JSON.parse of the payload
  // alone, the parse script with its result dropped inside the script, and
  // the conversion of a ready result alone.
  if (auto r = vm.RunString("function Empty(d) { return 0; }"
                            "function Parsed(d) { JSON.parse(d); return 0; }"
                            "function Dropped(d) { ParseHandle(d); return 0; }"
                            "var kept = ParseHandle(" + std::string("'") + payload + "');"
                            "function Kept(d) { return kept; }");
      !r.ok()) {
    std::fprintf(stderr, "script: %s\n", r.error().message().c_str());
    return 1;
  }
  auto measure = [&](const char* name) {
    auto fn = vm.GetFunction(name);
    if (!fn.ok() || !fn->has_value()) std::exit(1);
    for (int i = 0; i < 1000; ++i) (void)(**fn)->Call(arg);  // warm up the JIT
    std::vector<double> call;
    call.reserve(calls);
    for (int i = 0; i < calls; ++i) {
      start = Clock::now();
      auto r = (**fn)->Call(arg);
      call.push_back(since(start));
      if (!r.ok()) {
        std::fprintf(stderr, "%s: %s\n", name, r.error().message().c_str());
        std::exit(1);
      }
    }
    return median(call);
  };
  std::string only = argc > 3 ? argv[3] : "";  // one function alone, for profiling
  if (only.empty()) {
    std::printf("  empty call: median %.2f us\n", measure("Empty"));
    std::printf("  JSON.parse of the payload only: median %.2f us\n", measure("Parsed"));
    std::printf("  parse, result dropped in the script: median %.2f us\n", measure("Dropped"));
    std::printf("  a ready result, converted: median %.2f us\n", measure("Kept"));
    only = "ParseHandle";
  }
  std::printf("ParseHandle call (100-byte payload, result converted): median %.2f us over %d calls (target 5 us)\n",
              measure(only.c_str()), calls);
  return 0;
}
