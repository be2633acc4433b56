/*
 * Appends records to a log file and moves the file aside before a record would push it past the
 * size limit. Write holds mu_ for the whole path of opening, rotating and appending, while
 * clean-up of rotated files is handed to a worker thread through flags guarded by cleanup_mu_. A
 * rotation takes cleanup_mu_ while it holds mu_, so code holding cleanup_mu_ must not go on to
 * take mu_. The worker finds its files by name alone, so the name builder and the name matcher
 * have to agree. CheckWritable stands apart and tests a path without a RotatingFile.
 */
#include "sdk/logger/rotating_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "sdk/sync/thread.h"

namespace logger {

namespace fs = std::filesystem;

namespace {

// "app.log" -> ("app", ".log"); "app" -> ("app", "").
std::pair<std::string, std::string> SplitExtension(const fs::path& path) {
  // Splits at the last dot: "app.1.log" gives ("app.1", ".log").
  return {path.stem().string(), path.extension().string()};
}

// Each field has a fixed width and runs from year down to millisecond, so comparing names compares
// times; Cleanup sorts on that. For example, 1709647629123 ms splits into 1709647629 s and 123,
// giving "2024-03-05T14-07-09.123". A change of format must be matched in IsRotated.
std::string RotatedName(const fs::path& path, std::chrono::system_clock::time_point now) {
  auto [stem, ext] = SplitExtension(path.filename());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000, ext);
}

// True when `name` looks like a rotated copy of `base` (optionally gzipped).
bool IsRotated(const std::string& name, const fs::path& base) {
  // Cleanup deletes what matches here, so the test is strict. "app-2024-03-05T14-07-09.123.log.gz"
  // loses "app-", ".gz" and ".log" in turn and leaves the 23 characters of the shape, while
  // "app-error.log" leaves "error" and is refused.
  auto [stem, ext] = SplitExtension(base.filename());
  std::string prefix = stem + "-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = name.substr(prefix.size());
  if (rest.size() >= 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) rest.resize(rest.size() - 3);
  if (!ext.empty()) {
    if (rest.size() <= ext.size() || rest.compare(rest.size() - ext.size(), ext.size(), ext) != 0) return false;
    rest.resize(rest.size() - ext.size());
  }
  // YYYY-MM-DDTHH-MM-SS.mmm
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (rest.size() != kShape.size()) return false;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(rest[i])) : rest[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

// Compresses src into a sibling with ".gz" added and removes src only on success. On failure the
// partial output is deleted and src stays, so a later Cleanup can try again.
bool GzipFile(const fs::path& src) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) return false;
  fs::path dst = src.string() + ".gz";
  gzFile out = gzopen(dst.c_str(), "wb");
  if (out == nullptr) {
    std::fclose(in);
    return false;
  }
  char buf[64 * 1024];
  bool ok = true;
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
    if (gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  std::fclose(in);
  // gzclose writes out what zlib still buffers, so an error such as a full disk may show only
  // here.
  if (gzclose(out) != Z_OK) ok = false;
  std::error_code ec;
  if (ok) {
    // Keep the rotation time so age-based clean-up still sees it.
    auto mtime = fs::last_write_time(src, ec);
    if (!ec) fs::last_write_time(dst, mtime, ec);
    fs::remove(src, ec);
  } else {
    fs::remove(dst, ec);
  }
  return ok;
}

}  // namespace

errors::Error CheckWritable(const std::string& path_text) {
  const fs::path path(path_text);
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::exists(status)) {
    if (fs::is_directory(status)) return errors::Errorf("{} is a directory", path_text);
    // Without O_CREAT or O_TRUNC, the open tests access and leaves the content as it is.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return errors::Errorf("open {}: {}", path_text, std::strerror(errno));
    ::close(fd);
    return errors::Error();
  }
  // The writer makes the file, and the directories missing above it, in the
  // nearest directory that exists: making (and removing) a scratch entry
  // there is the one test that also holds for root, whom permissions do
  // not stop but read-only or virtual file systems do.
  fs::path dir = path.parent_path();
  while (!dir.empty() && !fs::exists(dir, ec) && dir != dir.parent_path()) dir = dir.parent_path();
  // Compared before an empty dir turns into ".", since "x.log" and "logs/x.log" with no logs
  // directory both end with dir empty. Only the second has a directory missing.
  const bool missing_dirs = dir != path.parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) return errors::Errorf("{} is not a directory", dir.string());
  std::string scratch = (dir / ".log-check-XXXXXX").string();
  if (missing_dirs) {
    if (::mkdtemp(scratch.data()) == nullptr) {
      return errors::Errorf("cannot create a directory in {}: {}", dir.string(), std::strerror(errno));
    }
    ::rmdir(scratch.c_str());
    return errors::Error();
  }
  int fd = ::mkstemp(scratch.data());
  if (fd < 0) return errors::Errorf("cannot create a file in {}: {}", dir.string(), std::strerror(errno));
  ::close(fd);
  ::unlink(scratch.c_str());
  return errors::Error();
}

RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)) {}

RotatingFile::~RotatingFile() {
  std::thread cleaner;
  {
    concurrent::MutexLock lock(&cleanup_mu_);
    stopping_ = true;
    // The thread is moved out under the lock but joined after its release, because CleanupLoop
    // needs cleanup_mu_ to see stopping_ and finish. Joining with the lock held would deadlock.
    cleaner.swap(cleaner_);
  }
  if (cleaner.joinable()) cleaner.join();
  concurrent::MutexLock lock(&mu_);
  if (file_ != nullptr) std::fclose(file_);
}

errors::Error RotatingFile::OpenLocked() {
  fs::path path(options_.path);
  std::error_code ec;
  // An error here is not reported on its own, since the fopen below then fails and gives the
  // reason.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  file_ = std::fopen(path.c_str(), "ab");
  if (file_ == nullptr) return errors::Errorf("open {}: {}", options_.path, std::strerror(errno));
  // The file may hold records from an earlier run, and these count toward the limit.
  auto size = fs::file_size(path, ec);
  size_ = ec ? 0 : static_cast<int64_t>(size);
  return errors::Error();
}

errors::Error RotatingFile::RotateLocked() {
  if (file_ != nullptr) {
    // Closed before the rename. If the rename fails, file_ stays null, and the next Write reopens
    // the path, reads its size again and retries the rotation.
    std::fclose(file_);
    file_ = nullptr;
  }
  fs::path path(options_.path);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::rename(path, path.parent_path() / RotatedName(path, options_.now()), ec);
    if (ec) return errors::Errorf("rotate {}: {}", options_.path, ec.message());
  }
  bool clean_here = false;
  {
    concurrent::MutexLock lock(&cleanup_mu_);
    // Set under the lock, so a new worker finds it on its first check and a waiting one wakes.
    // Rotations during a running clean-up merge into one further pass.
    cleanup_pending_ = true;
    // The worker starts with the first rotation: a log that never rotates
    // costs no thread. Where the system refuses one, the writer cleans up.
    if (!cleaner_.joinable()) {
      errors::Result<std::thread> cleaner = concurrent::StartThread("log-cleanup", [this] { CleanupLoop(); });
      if (cleaner.ok()) {
        cleaner_ = std::move(cleaner).value();
      } else {
        // With no worker to clear the flag, WaitIdle would block forever. cleaner_ stays
        // unjoinable, so the next rotation tries to start a thread again.
        cleanup_pending_ = false;
        clean_here = true;
      }
    }
  }
  // Runs after cleanup_mu_ is released but with mu_ still held, so other writers wait until it is
  // done.
  if (clean_here) Cleanup();
  return OpenLocked();
}

errors::Error RotatingFile::Write(std::string_view record) {
  const int64_t len = static_cast<int64_t>(record.size());
  if (len > options_.max_bytes) {
    return errors::Errorf("write length {} exceeds maximum file size {}", len, options_.max_bytes);
  }
  concurrent::MutexLock lock(&mu_);
  if (file_ == nullptr) {
    auto err = OpenLocked();
    if (!err.ok()) return err;
  }
  // A record may fill the file exactly: with a limit of 100 and 90 bytes used, 10 more fit and 11
  // rotate. As len alone is within the limit, an empty file is not rotated.
  if (size_ + len > options_.max_bytes) {
    auto err = RotateLocked();
    if (!err.ok()) return err;
  }
  size_t n = std::fwrite(record.data(), 1, record.size(), file_);
  // Hands the record to the system now, so it does not sit in the process's buffer if the process
  // dies.
  std::fflush(file_);
  size_ += static_cast<int64_t>(n);
  if (n != record.size()) return errors::Errorf("write {}: short write", options_.path);
  return errors::Error();
}

void RotatingFile::Reopen() {
  concurrent::MutexLock lock(&mu_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void RotatingFile::WaitIdle() {
  concurrent::MutexLock lock(&cleanup_mu_);
  // Both flags are needed: the worker clears cleanup_pending_ before it starts, so that flag alone
  // would report idle during a pass.
  auto idle = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(cleanup_mu_) { return !cleanup_pending_ && !cleanup_running_; };
  cleanup_mu_.Await(concurrent::Condition(&idle));
}

void RotatingFile::CleanupLoop() {
  auto work = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(cleanup_mu_) { return cleanup_pending_ || stopping_; };
  concurrent::MutexLock lock(&cleanup_mu_);
  while (true) {
    cleanup_mu_.Await(concurrent::Condition(&work));
    // Pending work goes before stopping, so a rotation just before destruction still gets its
    // clean-up.
    if (!cleanup_pending_) return;
    cleanup_pending_ = false;
    cleanup_running_ = true;
    // Released during the slow file work so that a rotation can post its request without waiting
    // for compression.
    cleanup_mu_.Unlock();
    Cleanup();
    cleanup_mu_.Lock();
    cleanup_running_ = false;
  }
}

void RotatingFile::Cleanup() {
  fs::path base(options_.path);
  fs::path dir = base.has_parent_path() ? base.parent_path() : fs::path(".");
  struct Rotated {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Rotated> rotated;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    if (!IsRotated(entry.path().filename().string(), base)) continue;
    rotated.push_back({entry.path(), entry.last_write_time(ec)});
  }
  // Newest first: the rotation time is in the name, so names sort by age.
  std::sort(rotated.begin(), rotated.end(),
            [](const Rotated& a, const Rotated& b) { return a.path.filename() > b.path.filename(); });
  auto now = fs::file_time_type::clock::now();
  std::vector<fs::path> keep;
  for (size_t i = 0; i < rotated.size(); ++i) {
    // Index 0 is the newest file, so with max_count 3 and five files, indexes 3 and 4 go.
    bool too_many = options_.max_count != 0 && i >= options_.max_count;
    bool too_old = options_.max_age.count() > 0 && now - rotated[i].mtime > options_.max_age;
    if (too_many || too_old) {
      fs::remove(rotated[i].path, ec);
    } else {
      keep.push_back(rotated[i].path);
    }
  }
  // Compression comes last so that no work is spent on files about to be deleted. Files already
  // ending in ".gz" are left as they are.
  for (const auto& path : keep) {
    if (path.extension() != ".gz") GzipFile(path);
  }
}

}  // namespace logger
