# The runtime's sources, relative to this directory: shared by the library here and by the static build of the
# cross-process suite (tests/xproc).
set(HOSTBINDER_SOURCES
  src/assert.cpp
  src/binder.cpp
  src/death.cpp
  src/driver.cpp
  src/driver_io.cpp
  src/driver_process.cpp
  src/driver_thread.cpp
  src/driver_wire.cpp
  src/loopback.cpp
  src/parcel.cpp
  src/process.cpp
  src/service_manager.cpp
  src/shared_ref.cpp
  src/socket.cpp
  src/socket_connection.cpp
  src/socket_io.cpp
  src/socket_path.cpp
  src/socket_process.cpp
  src/socket_wire.cpp
  src/status.cpp
  src/tap.cpp)
