# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 compilers (the posix thread model,
# which std::thread and std::mutex need). Programs link their runtime statically, so a built
# .exe runs on a bare Windows, or under Wine, without any MinGW DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(UPMAN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${UPMAN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${UPMAN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${UPMAN_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the build machine; programs
# (code generators, scripts) still come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${UPMAN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

