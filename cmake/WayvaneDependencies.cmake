# Third-party packages, all from Debian 12 (installed by scripts/setup).
find_package(Threads REQUIRED)
# Boost 1.81 ships a CMake config; an EXACT version request fails with it.
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS system url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(PkgConfig REQUIRED)
# RE2, PCRE2 and nghttp2 have no CMake config on Debian 12.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
if(WAYVANE_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
