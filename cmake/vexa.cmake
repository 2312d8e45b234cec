# Source collection: every folder calls vexa_sources(COMMON ...) for code that is
# built once and vexa_sources(TARGET ...) for code that depends on the guest word
# size and is built once per program.
define_property(GLOBAL PROPERTY VEXA_COMMON_SOURCES BRIEF_DOCS "x" FULL_DOCS "x")
define_property(GLOBAL PROPERTY VEXA_TARGET_SOURCES BRIEF_DOCS "x" FULL_DOCS "x")

function(vexa_sources kind)
  set(files)
  foreach(f ${ARGN})
    if(IS_ABSOLUTE ${f})
      list(APPEND files ${f})
    else()
      list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VEXA_${kind}_SOURCES ${files})
endfunction()

function(vexa_make_libraries)
  get_property(common GLOBAL PROPERTY VEXA_COMMON_SOURCES)
  get_property(target GLOBAL PROPERTY VEXA_TARGET_SOURCES)
  add_library(vexa_common STATIC ${common})
  target_link_libraries(vexa_common PUBLIC vexa_deps)
  foreach(bits 64 32)
    if(target)
      add_library(vexa_target${bits} STATIC ${target})
    else()
      add_library(vexa_target${bits} STATIC ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    target_compile_definitions(vexa_target${bits} PUBLIC VEXA_TARGET_BITS=${bits})
    target_link_libraries(vexa_target${bits} PUBLIC vexa_deps)
  endforeach()
endfunction()

# The data folder the programs read by default: firmware under the names the
# board loads, from Debian's bochsbios and vgabios packages, and our keyboard
# layouts.
function(vexa_make_data_dir dir)
  set(links
    "bios.bin=/usr/share/bochs/BIOS-bochs-latest"
    "vgabios.bin=/usr/share/vgabios/vgabios.bin"
    "vgabios-cirrus.bin=/usr/share/vgabios/vgabios.cirrus.bin"
    "keymaps=${CMAKE_SOURCE_DIR}/display/keymaps")
  foreach(l ${links})
    string(REPLACE "=" ";" parts ${l})
    list(GET parts 0 name)
    list(GET parts 1 src)
    if(EXISTS ${src})
      file(CREATE_LINK ${src} ${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
endfunction()
