# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads: std::thread and
# GoogleTest need them). Everything is linked statically, so each .exe runs without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VMX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VMX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VMX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VMX_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${VMX_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${VMX_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)

# -static takes libgcc, libstdc++, winpthread and every -l from its .a, never a .dll.a.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Unicode entry points (wmain) and no min/max macros from windows.h.
set(CMAKE_C_FLAGS_INIT "-DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")
set(CMAKE_CXX_FLAGS_INIT "-DUNICODE -D_UNICODE -DNOMINMAX -DWIN32_LEAN_AND_MEAN")

# Libraries and headers come from the mingw sysroot and the deps prefix only, never from the
# build machine's /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${VMX_MINGW_TRIPLET})
if(DEFINED VMX_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VMX_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(VMX_WINE wine)
  if(VMX_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VMX_WINE})
  endif()
endif()
