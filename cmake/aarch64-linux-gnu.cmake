# Cross toolchain: GCC for aarch64-linux-gnu (Debian's g++-aarch64-linux-gnu).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LINKER aarch64-linux-gnu-ld)
set(CMAKE_AR aarch64-linux-gnu-ar CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Unit tests run under user-mode emulation; -L points it at the cross runtime.
find_program(VESK_QEMU_USER NAMES qemu-aarch64-static qemu-aarch64)
if(VESK_QEMU_USER)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VESK_QEMU_USER};-L;/usr/aarch64-linux-gnu")
endif()
