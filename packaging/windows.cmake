# What the Windows build packs: a zip, made by CPack's ZIP generator, holding the one
# self-contained program, the licence and a short readme for the technician (`cpack -G ZIP`;
# ./scripts/windows does it). Included by packaging/CMakeLists.txt with the module's ids read.
set(generated "${CMAKE_CURRENT_BINARY_DIR}/generated")
get_property(stand_in_images GLOBAL PROPERTY KALD12_STAND_IN_IMAGES)
set(KALD12_STAND_IN_NOTE "")
if(stand_in_images)
  set(KALD12_STAND_IN_NOTE
      "This build carries stand-in images, not real firmware: it is for trying and testing only.\nWriting them leaves a module without working firmware.\n\n")
endif()
string(TOUPPER "${KALD12_USB_VENDOR}" KALD12_USB_VENDOR_UPPER)
string(TOUPPER "${KALD12_USB_PRODUCT}" KALD12_USB_PRODUCT_UPPER)
# Notepad and the console read Windows line ends.
configure_file(README-windows.txt.in "${generated}/README.txt" @ONLY NEWLINE_STYLE CRLF)
configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${generated}/LICENSE.txt" @ONLY NEWLINE_STYLE CRLF)

install(TARGETS kald12-update RUNTIME DESTINATION .)
install(FILES "${generated}/README.txt" "${generated}/LICENSE.txt" DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kald12-update)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kald12-update developers")
set(CPACK_PACKAGE_FILE_NAME "kald12-update-${PROJECT_VERSION}-windows-x86_64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON) # unpacks into a folder of the zip's name
set(CPACK_STRIP_FILES ON)
include(CPack)
