# Build options shared by every target.
set(ZPKG_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (AddressSanitizer with UBSan) or 'thread'")
set_property(CACHE ZPKG_SANITIZE PROPERTY STRINGS "" address thread)
option(ZPKG_WERROR "Treat compiler warnings as errors" OFF)

# GCC 12 warns about every member a designated initializer leaves to its default, which is the point of them.
add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(ZPKG_WERROR)
  add_compile_options(-Werror)
endif()

if(ZPKG_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The tests start the executables hundreds of times (and some test cases each in a process of their own). A
  # position-independent executable has the loader relocate each pointer of its instrumented data first, about a
  # third of each start; position-dependent, the linker has done that once.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
elseif(ZPKG_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZPKG_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZPKG_SANITIZE must be empty, 'address' or 'thread'")
endif()
# The sanitizer builds link with lld, about twice as fast as ld.bfd on their instrumented test executables. They are
# never shipped: the plain build, whose deliverables are packed, keeps the system's default linker.
if(NOT ZPKG_SANITIZE STREQUAL "")
  add_link_options(-fuse-ld=lld)
endif()
