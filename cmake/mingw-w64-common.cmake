# Shared part of the mingw-w64 cross toolchains: the including file sets MINGW_TRIPLET.
#
# The -posix compilers are used because the -win32 ones have no std::thread. Everything
# the program needs beyond the system DLLs (libstdc++, libgcc, winpthread, zlib) is
# linked statically, so morvask.exe (and morvask.dll) is one self-contained file.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without this FindZLIB picks the import library and the program needs zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# morvask.dll too: it carries the C++ runtime inside and imports only Windows' DLLs.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
