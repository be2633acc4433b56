#ifndef JSVM_INTERNAL_EMBEDDED_H_
#define JSVM_INTERNAL_EMBEDDED_H_

#include <string_view>
#include <vector>

namespace jsvm::internal {

// A script compiled into the binary: its name (used as the script origin and
// in start-up failure messages) and its text.
struct EmbeddedScript {
  std::string_view name;
  std::string_view source;
};

// The runtime prelude first, then the library scripts in load order. The
// table lives as long as the process.
const std::vector<EmbeddedScript>& EmbeddedScripts();

}  // namespace jsvm::internal

#endif  // JSVM_INTERNAL_EMBEDDED_H_
