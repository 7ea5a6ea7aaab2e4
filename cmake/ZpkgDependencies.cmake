# Libraries from Debian packages (scripts/install-deps.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(cJSON REQUIRED)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)

# libcurl is loaded at run time by path; only its header is used at build time.
find_path(CURL_INCLUDE_DIR curl/curl.h REQUIRED)

if(NOT TARGET zpkg::cjson)
  add_library(zpkg::cjson INTERFACE IMPORTED)
  set_target_properties(zpkg::cjson PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${CJSON_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${CJSON_LIBRARIES}")
endif()
