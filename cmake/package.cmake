# The player package, assembled in ${BRND_PACKAGE_DIR}:
#   launcher               the program the player opens
#   procgate.o             the processor check for linking into the game
#   lib/libchdr.so.0       libchdr, which players' systems rarely have
#   builder/contract.json  the build key and version the launcher checks
#   builder/..., toolchain/...  copied from BRND_BUILDER_SOURCE_DIR and
#                          BRND_TOOLCHAIN_SOURCE_DIR when they are set

find_library(BRND_CHDR_SHARED NAMES libchdr.so.0 HINTS ${CHDR_LIBRARY_DIRS} NO_DEFAULT_PATH)
if(NOT BRND_CHDR_SHARED)
  find_library(BRND_CHDR_SHARED NAMES libchdr.so.0 REQUIRED)
endif()

# The build key changes whenever the version or any builder file changes.
set(contract_input "version ${PROJECT_VERSION}\n")
set(builder_files "")
if(BRND_BUILDER_SOURCE_DIR)
  file(GLOB_RECURSE builder_files LIST_DIRECTORIES false RELATIVE ${BRND_BUILDER_SOURCE_DIR}
       CONFIGURE_DEPENDS ${BRND_BUILDER_SOURCE_DIR}/*)
  list(REMOVE_ITEM builder_files contract.json)
  list(SORT builder_files)
  foreach(file IN LISTS builder_files)
    file(SHA256 ${BRND_BUILDER_SOURCE_DIR}/${file} file_hash)
    string(APPEND contract_input "${file_hash}  ${file}\n")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRND_BUILDER_SOURCE_DIR}/${file})
  endforeach()
endif()
string(SHA256 BRND_BUILD_KEY "${contract_input}")
set(BRND_BUILD_ID "${PROJECT_VERSION}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/contract.json
     CONTENT "{\n  \"buildKey\": \"${BRND_BUILD_KEY}\",\n  \"buildId\": \"${BRND_BUILD_ID}\"\n}\n")

set(package_outputs
  ${BRND_PACKAGE_DIR}/procgate.o
  ${BRND_PACKAGE_DIR}/lib/libchdr.so.0
  ${BRND_PACKAGE_DIR}/builder/contract.json)
add_custom_command(
  OUTPUT ${package_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRND_PACKAGE_DIR}/lib ${BRND_PACKAGE_DIR}/builder
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/procgate.o ${BRND_PACKAGE_DIR}/procgate.o
  COMMAND ${CMAKE_COMMAND} -E copy ${BRND_CHDR_SHARED} ${BRND_PACKAGE_DIR}/lib/libchdr.so.0
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/contract.json ${BRND_PACKAGE_DIR}/builder/contract.json
  DEPENDS ${CMAKE_BINARY_DIR}/procgate.o ${BRND_CHDR_SHARED} ${CMAKE_BINARY_DIR}/contract.json
  VERBATIM)
foreach(file IN LISTS builder_files)
  add_custom_command(
    OUTPUT ${BRND_PACKAGE_DIR}/builder/${file}
    COMMAND ${CMAKE_COMMAND} -E copy ${BRND_BUILDER_SOURCE_DIR}/${file} ${BRND_PACKAGE_DIR}/builder/${file}
    DEPENDS ${BRND_BUILDER_SOURCE_DIR}/${file}
    VERBATIM)
  list(APPEND package_outputs ${BRND_PACKAGE_DIR}/builder/${file})
endforeach()
if(BRND_TOOLCHAIN_SOURCE_DIR)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/toolchain.stamp
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${BRND_TOOLCHAIN_SOURCE_DIR} ${BRND_PACKAGE_DIR}/toolchain
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/toolchain.stamp
    VERBATIM)
  list(APPEND package_outputs ${CMAKE_BINARY_DIR}/toolchain.stamp)
endif()
add_custom_target(package ALL DEPENDS launcher ${package_outputs})

# README.txt: the player's guide that the launcher's update messages name.
add_custom_command(
  OUTPUT ${BRND_PACKAGE_DIR}/README.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/package/README.txt ${BRND_PACKAGE_DIR}/README.txt
  DEPENDS ${PROJECT_SOURCE_DIR}/package/README.txt
  VERBATIM)
add_custom_target(package_readme ALL DEPENDS ${BRND_PACKAGE_DIR}/README.txt)
add_dependencies(package package_readme)

# fonts/: DejaVu Sans and its licence, taken from Debian's fonts-dejavu-core,
# so that every screen has text on systems whose fonts lie elsewhere.
find_file(BRND_FONT_FILE DejaVuSans.ttf PATHS /usr/share/fonts/truetype/dejavu NO_DEFAULT_PATH REQUIRED)
find_file(BRND_FONT_LICENCE copyright PATHS /usr/share/doc/fonts-dejavu-core NO_DEFAULT_PATH REQUIRED)
set(font_outputs ${BRND_PACKAGE_DIR}/fonts/DejaVuSans.ttf ${BRND_PACKAGE_DIR}/fonts/DejaVuSans-LICENSE.txt)
add_custom_command(
  OUTPUT ${font_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BRND_PACKAGE_DIR}/fonts
  COMMAND ${CMAKE_COMMAND} -E copy ${BRND_FONT_FILE} ${BRND_PACKAGE_DIR}/fonts/DejaVuSans.ttf
  COMMAND ${CMAKE_COMMAND} -E copy ${BRND_FONT_LICENCE} ${BRND_PACKAGE_DIR}/fonts/DejaVuSans-LICENSE.txt
  DEPENDS ${BRND_FONT_FILE} ${BRND_FONT_LICENCE}
  VERBATIM)
add_custom_target(package_fonts DEPENDS ${font_outputs})
add_dependencies(package package_fonts)
