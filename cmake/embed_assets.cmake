# The interface files compiled into the executable: builds ui/ with Vite (when it has a
# package.json and an index.html; otherwise a placeholder page) and generates a C++ source that
# embeds every file of the result. Defines the static library korvane_assets.
option(KORVANE_UI_PLACEHOLDER "Embed the placeholder page instead of building the interface" OFF)

add_executable(korvane_embed_assets ${PROJECT_SOURCE_DIR}/src/shell/embed/embed_assets.cpp)
korvane_warnings(korvane_embed_assets)

set(korvane_ui_dir ${PROJECT_SOURCE_DIR}/ui)
set(korvane_assets_source ${CMAKE_CURRENT_BINARY_DIR}/assets_generated.cpp)
set(korvane_embed_extra)

# Top-level files of ui/ are globbed so that a package.json or index.html appearing later
# re-runs configuration and switches from the placeholder to the real build.
file(GLOB korvane_ui_top CONFIGURE_DEPENDS ${korvane_ui_dir}/*.json ${korvane_ui_dir}/*.html
     ${korvane_ui_dir}/*.ts ${korvane_ui_dir}/*.js ${korvane_ui_dir}/*.mjs)
if(NOT KORVANE_UI_PLACEHOLDER AND EXISTS ${korvane_ui_dir}/package.json AND EXISTS ${korvane_ui_dir}/index.html)
  file(GLOB_RECURSE korvane_ui_sources CONFIGURE_DEPENDS ${korvane_ui_dir}/src/* ${korvane_ui_dir}/public/*)
  set(korvane_ui_dist ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
  add_custom_command(
    OUTPUT ${korvane_ui_dist}.stamp
    COMMAND ${CMAKE_COMMAND} -DUI_DIR=${korvane_ui_dir} -DOUT_DIR=${korvane_ui_dist}
            -P ${PROJECT_SOURCE_DIR}/cmake/build_ui.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${korvane_ui_dist}.stamp
    DEPENDS ${korvane_ui_top} ${korvane_ui_sources} ${PROJECT_SOURCE_DIR}/cmake/build_ui.cmake
    COMMENT "Building the interface (npm run build)"
    VERBATIM)
  set(korvane_assets_root ${korvane_ui_dist})
  set(korvane_assets_inputs ${korvane_ui_dist}.stamp)
else()
  set(korvane_assets_root ${PROJECT_SOURCE_DIR}/src/shell/placeholder)
  file(GLOB_RECURSE korvane_assets_inputs CONFIGURE_DEPENDS ${korvane_assets_root}/*)
endif()

# The window icon, served as /app-icon.png.
file(GLOB korvane_icon CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/icons/128x128.png)
if(korvane_icon)
  list(APPEND korvane_embed_extra --file ${korvane_icon} /app-icon.png)
  list(APPEND korvane_assets_inputs ${korvane_icon})
endif()

add_custom_command(
  OUTPUT ${korvane_assets_source}
  COMMAND korvane_embed_assets ${korvane_assets_source} ${korvane_assets_root} ${korvane_embed_extra}
  DEPENDS korvane_embed_assets ${korvane_assets_inputs}
  COMMENT "Embedding the interface files"
  VERBATIM)

add_library(korvane_assets STATIC ${korvane_assets_source})
target_include_directories(korvane_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(korvane_assets PUBLIC korvane_platform)
