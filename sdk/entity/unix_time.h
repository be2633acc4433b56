#ifndef SDK_ENTITY_UNIX_TIME_H_
#define SDK_ENTITY_UNIX_TIME_H_

#include <cstdint>

namespace entity {

// The wall clock in milliseconds since the Unix epoch: the unit of a
// point's UnixTime.
int64_t NowMillis();

}  // namespace entity

#endif  // SDK_ENTITY_UNIX_TIME_H_
