# The library files the fuzz targets reach. The fuzz build compiles only these (a quarter of the
# tree) with its instrumentation; a target that comes to need another file fails to link, and
# that file is added here.
set(ZARN_FUZZ_CORE_SOURCES
  cli/convert.cpp cli/help.cpp cli/parser.cpp cli/table.cpp cli/values.cpp
  common/home/agent_ids.cpp common/home/id_validate.cpp common/home/perch_record.cpp
  common/home/wrapper_state.cpp common/home/zarnery.cpp
  common/messaging/event.cpp common/messaging/frame.cpp common/messaging/listener.cpp
  common/messaging/pulses.cpp common/messaging/registry.cpp common/messaging/spool.cpp
  common/messaging/sqlite.cpp
  platform/clock.cpp platform/file_text.cpp platform/lock.cpp platform/socket_address.cpp
  platform/socket_wait.cpp platform/trace.cpp
  platform/posix/clock.cpp platform/posix/env.cpp platform/posix/fs.cpp platform/posix/lock.cpp
  platform/posix/process_end.cpp platform/posix/process_start.cpp platform/posix/process_table.cpp
  platform/posix/project_file.cpp platform/posix/socket_linux.cpp platform/posix/stop_signal.cpp
  util/json_strict.cpp util/net_address.cpp util/time.cpp util/utf8.cpp
  zarn/time_spec.cpp)
list(TRANSFORM ZARN_FUZZ_CORE_SOURCES PREPEND ${CMAKE_SOURCE_DIR}/src/)
