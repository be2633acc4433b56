# The thread_safety_probe test (cmake -P): shows that the lock analysis of
# the thread-safety build can fail. With the same compiler and warning
# flags, a read of ABSL_GUARDED_BY state without its lock must be rejected
# with clang's thread-safety diagnostic, and the same read with the lock
# held accepted; otherwise the annotations expand to nothing and a clean
# build proves nothing.
#   cmake -DCOMPILER=<clang++> -DSOURCE_DIR=<source tree> -DWORK_DIR=<folder> -P ThreadSafetyProbe.cmake

foreach(var COMPILER SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "ThreadSafetyProbe.cmake: ${var} is not set")
  endif()
endforeach()
file(MAKE_DIRECTORY ${WORK_DIR})

set(flags -std=c++20 -fsyntax-only -Wthread-safety -Werror=thread-safety -I${SOURCE_DIR})
set(probe_head "#include \"sdk/sync/mutex.h\"
struct Probe {
  concurrent::Mutex mu;
  int value ABSL_GUARDED_BY(mu) = 0;
")

file(WRITE ${WORK_DIR}/guarded.cc "${probe_head}  int Read() {
    concurrent::MutexLock lock(&mu);
    return value;
  }
};
")
file(WRITE ${WORK_DIR}/unguarded.cc "${probe_head}  int Read() { return value; }
};
")

execute_process(COMMAND ${COMPILER} ${flags} ${WORK_DIR}/guarded.cc
                RESULT_VARIABLE guarded_rc OUTPUT_VARIABLE guarded_out ERROR_VARIABLE guarded_out)
if(NOT guarded_rc EQUAL 0)
  message(FATAL_ERROR "the probe with its lock held does not compile:\n${guarded_out}")
endif()

execute_process(COMMAND ${COMPILER} ${flags} ${WORK_DIR}/unguarded.cc
                RESULT_VARIABLE unguarded_rc OUTPUT_VARIABLE unguarded_out ERROR_VARIABLE unguarded_out)
if(unguarded_rc EQUAL 0)
  message(FATAL_ERROR "clang accepted a read of guarded state without its lock: the lock analysis is empty")
endif()
if(NOT unguarded_out MATCHES "-Werror,-Wthread-safety")
  message(FATAL_ERROR "the probe without its lock failed for another reason than the lock analysis:\n${unguarded_out}")
endif()
message(STATUS "the lock analysis rejects an unguarded read:\n${unguarded_out}")
