# Cross-compiles pelmora.exe for 64-bit Windows 10 and later with Debian's
# MinGW-w64 (package g++-mingw-w64-x86-64-posix; the posix flavour because
# std::thread and friends need winpthread):
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DPELMORA_BUNDLE_GENERATOR=/path/to/a/host/bundle_gen
#
# scripts/build-windows does all of this.
#
# Boost (Asio and Beast are header-only) and toml++ are the very headers of the
# host's Debian packages. Pointing the cross compiler at /usr/include would
# also hand it glibc's and the host's C++ library headers, so only those two
# folders are exposed, through symbolic links in a prefix of our own inside the
# build folder. That prefix is also a find root, so that the top-level
# find_package(Boost) finds the headers there, and it carries a small
# tomlplusplus package file that uses toml++ header-only: Debian's own package
# file would link the host's shared libtomlplusplus.so.
#
# Debian ships no OpenSSL for MinGW-w64: scripts/fetch-openssl cross-builds
# static libssl.a and libcrypto.a from Debian's source package into
# .deps/openssl-mingw64 (PELMORA_OPENSSL_DIR), another find root, where
# find_package(OpenSSL) takes them.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PELMORA_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELMORA_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMORA_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMORA_MINGW_TRIPLET}-windres)

# Windows 10 is the oldest system pelmora.exe is meant for; Asio and the
# Windows headers both read these.
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
# One self-contained executable: libstdc++, libgcc and winpthread linked in,
# so that only the system's own DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Symbols are of no use to anyone running the release executable.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")

set(PELMORA_HOST_DEPS_PREFIX "${CMAKE_BINARY_DIR}/host-deps")
get_filename_component(_pelmora_source_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(PELMORA_OPENSSL_DIR "${_pelmora_source_dir}/.deps/openssl-mingw64" CACHE PATH
  "OpenSSL built for Windows (include/, lib/libssl.a, lib/libcrypto.a), as scripts/fetch-openssl makes it")
set(OPENSSL_USE_STATIC_LIBS TRUE)

set(CMAKE_FIND_ROOT_PATH /usr/${PELMORA_MINGW_TRIPLET} "${PELMORA_HOST_DEPS_PREFIX}" "${PELMORA_OPENSSL_DIR}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# FindBoost must take the headers it finds in the prefix, not look for the
# host's BoostConfig.cmake (which would hand out /usr/include).
set(Boost_NO_BOOST_CMAKE ON)

get_property(_pelmora_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT _pelmora_in_try_compile)
  set(_prefix "${PELMORA_HOST_DEPS_PREFIX}")
  file(MAKE_DIRECTORY "${_prefix}/include")
  foreach(_dir IN ITEMS boost toml++)
    if(NOT IS_DIRECTORY "/usr/include/${_dir}")
      message(FATAL_ERROR "/usr/include/${_dir} is missing: install libboost1.81-dev and libtomlplusplus-dev")
    endif()
    if(NOT IS_SYMLINK "${_prefix}/include/${_dir}")
      file(CREATE_LINK "/usr/include/${_dir}" "${_prefix}/include/${_dir}" SYMBOLIC)
    endif()
  endforeach()

  file(READ /usr/include/toml++/impl/version.h _toml_version_h)
  foreach(_part IN ITEMS MAJOR MINOR PATCH)
    string(REGEX MATCH "#define TOML_LIB_${_part}[ \t]+([0-9]+)" _ "${_toml_version_h}")
    set(_toml_${_part} "${CMAKE_MATCH_1}")
  endforeach()
  set(_toml_version "${_toml_MAJOR}.${_toml_MINOR}.${_toml_PATCH}")

  set(_pkg "${_prefix}/lib/cmake/tomlplusplus")
  file(MAKE_DIRECTORY "${_pkg}")
  file(CONFIGURE OUTPUT "${_pkg}/tomlplusplusConfig.cmake" @ONLY CONTENT [=[
# Written by cmake/mingw-w64-x86_64.cmake: toml++ header-only for the cross build.
if(NOT TARGET tomlplusplus::tomlplusplus)
  add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
  set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "@_prefix@/include"
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")
endif()
]=])
  file(CONFIGURE OUTPUT "${_pkg}/tomlplusplusConfigVersion.cmake" @ONLY CONTENT [=[
set(PACKAGE_VERSION "@_toml_version@")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
]=])
  unset(_prefix)
  unset(_pkg)
endif()
unset(_pelmora_in_try_compile)
