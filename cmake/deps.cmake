# Libraries from Debian's i386 packages, and GNU libopcodes unpacked by
# scripts/setup.sh (it cannot be installed beside the native compiler).
set(I386_LIB /usr/lib/i386-linux-gnu)
set(VEXA_DEPS_DIR ${CMAKE_SOURCE_DIR}/.deps CACHE PATH "unpacked i386 packages")

add_library(vexa_deps INTERFACE)
target_include_directories(vexa_deps SYSTEM INTERFACE /usr/include/SDL)
target_link_libraries(vexa_deps INTERFACE ${I386_LIB}/libSDL.so ${I386_LIB}/libz.so
                      ${I386_LIB}/libcrypto.so pthread m)

set(OPCODES_ROOT ${VEXA_DEPS_DIR}/binutils)
if(EXISTS ${OPCODES_ROOT}/usr/include/dis-asm.h)
  set(VEXA_HAVE_OPCODES ON)
  target_include_directories(vexa_deps SYSTEM INTERFACE ${OPCODES_ROOT}/usr/include)
  target_link_libraries(vexa_deps INTERFACE ${OPCODES_ROOT}/usr/lib/i386-linux-gnu/libopcodes.a
                        ${OPCODES_ROOT}/usr/lib/i386-linux-gnu/libbfd.a
                        ${OPCODES_ROOT}/usr/lib/i386-linux-gnu/libsframe.a ${I386_LIB}/libiberty.a ${I386_LIB}/libzstd.a ${I386_LIB}/libz.so dl)
  target_compile_definitions(vexa_deps INTERFACE VEXA_HAVE_OPCODES=1)
else()
  message(WARNING "libopcodes not found under ${OPCODES_ROOT}; run scripts/setup.sh")
endif()
