#ifndef SDK_MQ_TESTS_SUPPORT_UNIQUE_NAME_H_
#define SDK_MQ_TESTS_SUPPORT_UNIQUE_NAME_H_

// Names that no other test process and no earlier call uses, for topics,
// exchanges, queues and passwords on a broker the tests share.

#include <string>

namespace mq::testing {

// `prefix` followed by this process's id, a time and a per-process count.
std::string UniqueName(const std::string& prefix);

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_UNIQUE_NAME_H_
