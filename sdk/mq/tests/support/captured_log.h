#ifndef SDK_MQ_TESTS_SUPPORT_CAPTURED_LOG_H_
#define SDK_MQ_TESTS_SUPPORT_CAPTURED_LOG_H_

// The process log captured in a file, for tests that check what a backend
// logged: every record, as JSON, read back as level and text.

#include <string>
#include <vector>

namespace mq::testing {

struct LogRecord {
  std::string level;  // "INFO", "ERROR", ...
  std::string msg;
};

// Sends the process log to a file of its own, once per process (the first
// call; later calls only return the path). The file is removed when the
// process exits. A death test's child, which runs the binary again,
// inherits its parent's file through the environment (MQ_TEST_LOG_FILE), so
// the parent reads what the child logged before it died.
const std::string& CaptureLog();

// Every record written so far, oldest first. Captures the log first if it
// is not yet.
std::vector<LogRecord> ReadLog();

// The records of `records` at `level` whose text starts with `prefix`.
std::vector<LogRecord> Matching(const std::vector<LogRecord>& records, const std::string& level,
                                const std::string& prefix);

}  // namespace mq::testing

#endif  // SDK_MQ_TESTS_SUPPORT_CAPTURED_LOG_H_
