#ifndef SDK_LOGGER_ROTATING_FILE_H_
#define SDK_LOGGER_ROTATING_FILE_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <absl/base/thread_annotations.h>

#include "sdk/errors/error.h"
#include "sdk/sync/mutex.h"

namespace logger {

// A log file that is moved aside when the next record would take it past a
// size limit. Rotated files get the UTC time inserted before the extension
// (app.log -> app-2024-03-05T14-07-09.123.log); after each rotation a
// background worker deletes rotated files beyond the newest `max_count` and
// those older than `max_age`, then compresses the rest with gzip (on the
// writing thread instead where the system refuses the worker a thread).
// Thread-safe: Write serialises whole records.
class RotatingFile {
 public:
  struct Options {
    std::string path;
    int64_t max_bytes = 100LL << 20;
    uint64_t max_count = 0;                       // 0 keeps all
    std::chrono::hours max_age{0};                // 0 or less means no age limit
    std::function<std::chrono::system_clock::time_point()> now =
        [] { return std::chrono::system_clock::now(); };
  };

  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one record; opens the file on first use, creating directories.
  // A record larger than the limit is not written and reported as
  // "write length %d exceeds maximum file size %d".
  errors::Error Write(std::string_view record);

  // Closes the file; the next record opens the configured path afresh. For
  // an outside rotation (logrotate) that moved the file away: records then
  // go to a new file under the configured name, not to the moved one.
  void Reopen();

  // Blocks until the background clean-up has finished its pending work.
  void WaitIdle();

 private:
  errors::Error OpenLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  errors::Error RotateLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void CleanupLoop();
  void Cleanup();

  const Options options_;

  concurrent::Mutex mu_;
  std::FILE* file_ ABSL_GUARDED_BY(mu_) = nullptr;
  int64_t size_ ABSL_GUARDED_BY(mu_) = 0;

  concurrent::Mutex cleanup_mu_;
  bool cleanup_pending_ ABSL_GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ ABSL_GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ ABSL_GUARDED_BY(cleanup_mu_) = false;
  std::thread cleaner_ ABSL_GUARDED_BY(cleanup_mu_);  // from the first rotation on
};

// Whether records can be appended to the file at `path`, leaving no trace:
// an existing file must open for appending; for a missing one, the nearest
// directory that exists must take a new file (or, where directories are
// missing, a new directory), made and removed again. The error says why
// not.
errors::Error CheckWritable(const std::string& path);

}  // namespace logger

#endif  // SDK_LOGGER_ROTATING_FILE_H_
