# Turns one image file into a C++ source that defines it as a constant array, so the images are
# read-only data of the program without any tool beyond CMake and the compiler. Configure fails
# when the file is missing or is not exactly the size the loader expects.
function(kald12_embed_image name file size out_var)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Firmware image ${name} not found: ${file} (see firmware/README.md)")
  endif()
  file(SIZE "${file}" actual_size)
  if(NOT actual_size EQUAL size)
    message(FATAL_ERROR
      "Firmware image ${file} is ${actual_size} bytes; it must be exactly ${size} bytes")
  endif()
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")

  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the generated file readable in an editor.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(IMAGE_FILE "${file}")
  set(IMAGE_NAME "${name}")
  set(IMAGE_BYTES "\n${bytes}")
  set(IMAGE_SIZE "${size}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp")
  configure_file("${CMAKE_CURRENT_SOURCE_DIR}/image_source.cpp.in" "${out}" @ONLY)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
