#ifndef SDK_ENTITY_MEMBER_H_
#define SDK_ENTITY_MEMBER_H_

// How keys of decoded objects are matched to names: exactly if a member
// has the name, else the first member (in the map's order) whose key
// differs from it only in ASCII letter case.

#include <string>
#include <string_view>

#include "sdk/text/ascii.h"

namespace entity {

// The value of the member of `object` named `name` as above; nullptr when
// none matches. `Map` is an ordered map from std::string (JSON objects,
// DynamicMap).
template <typename Map>
const typename Map::mapped_type* FindMemberIgnoringCase(const Map& object, std::string_view name) {
  if (auto exact = object.find(std::string(name)); exact != object.end()) return &exact->second;
  for (const auto& [key, value] : object) {
    if (text::EqualsIgnoringAsciiCase(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace entity

#endif  // SDK_ENTITY_MEMBER_H_
