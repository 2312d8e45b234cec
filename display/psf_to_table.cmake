# Turns a PSF1 font of 256 8x16 glyphs into the console's font table:
# included with PSF (the .psf.gz) and OUT (the .cpp to write) set.
get_filename_component(dir ${OUT} DIRECTORY)
set(raw ${dir}/console_font.psf)
execute_process(COMMAND gzip -dc ${PSF} OUTPUT_FILE ${raw} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${PSF}")
endif()
file(READ ${raw} header LIMIT 4 HEX)
# PSF1: magic 36 04, mode (bit 0 would mean 512 glyphs), 16 bytes a glyph.
if(NOT header MATCHES "^3604(00|02|04|06)10$")
  message(FATAL_ERROR "${PSF}: not a 256-glyph 8x16 PSF1 font (${header})")
endif()
file(READ ${raw} glyphs OFFSET 4 LIMIT 4096 HEX)
string(LENGTH "${glyphs}" n)
if(NOT n EQUAL 8192)
  message(FATAL_ERROR "${PSF}: short font")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${glyphs}")
# Written only when the text changes, so a configure with nothing new
# leaves the file's time alone and nothing is rebuilt.
file(WRITE ${OUT}.new "// Generated from ${PSF}.\n#include \"display/console.h\"\n\n"
                      "const uint8_t console_font_8x16[256 * 16] = {\n${bytes}};\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
file(REMOVE ${raw})
