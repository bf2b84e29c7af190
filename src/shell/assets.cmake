# The window: the shell library (with the interface assets packed in) and the program.
find_package(ZLIB REQUIRED)

set(QV_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(QV_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/generated/qv_assets_data.cpp)
file(GLOB_RECURSE QV_UI_FILES CONFIGURE_DEPENDS ${QV_UI_DIR}/*)
add_custom_command(
  OUTPUT ${QV_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated/assets
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${QV_UI_DIR} -DOUT=${QV_ASSETS_CPP}
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/generated/assets
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  DEPENDS ${QV_UI_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.cmake
  COMMENT "Packing interface assets"
  VERBATIM)

add_library(qv_shell STATIC ${QV_SHELL_SOURCES} ${QV_ASSETS_CPP})
target_compile_options(qv_shell PRIVATE ${QV_WARNINGS})
target_link_libraries(qv_shell PUBLIC qv_core PkgConfig::WEBKIT PRIVATE ZLIB::ZLIB)

# The program itself is only the entry; everything else comes from qv_shell.
set_property(TARGET quorvanta PROPERTY SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(quorvanta PRIVATE qv_shell)
