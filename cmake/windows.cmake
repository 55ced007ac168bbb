# The dependencies of the Windows build, from the prefix scripts/windows-deps
# fills (TAVO_WINDOWS_DEPS): OpenSSL, libcurl and GoogleTest cross-built as
# static libraries, and the header-only libraries.
if(NOT TAVO_WINDOWS_DEPS OR NOT EXISTS "${TAVO_WINDOWS_DEPS}/.done")
  message(FATAL_ERROR "TAVO_WINDOWS_DEPS must name the prefix scripts/windows-deps prints")
endif()
set(OPENSSL_ROOT_DIR "${TAVO_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(CURL_DIR "${TAVO_WINDOWS_DEPS}/lib/cmake/CURL")
set(GTest_DIR "${TAVO_WINDOWS_DEPS}/lib/cmake/GTest")

add_library(tavo_headers_only INTERFACE)
target_include_directories(tavo_headers_only SYSTEM INTERFACE "${TAVO_WINDOWS_DEPS}/include")

# {fmt} compiled into every user: no library to build.
add_library(fmt::fmt INTERFACE IMPORTED)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY=1)
target_link_libraries(fmt::fmt INTERFACE tavo_headers_only)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE tavo_headers_only)
add_library(tl::expected INTERFACE IMPORTED)
target_link_libraries(tl::expected INTERFACE tavo_headers_only)
