# Builds the interface (Vite) into OUT_DIR: installs its packages first when they are missing.
# Run with: cmake -DUI_DIR=... -DOUT_DIR=... -P build_ui.cmake
find_program(NPM npm REQUIRED)
if(NOT EXISTS "${UI_DIR}/node_modules")
  if(NOT EXISTS "${UI_DIR}/package-lock.json")
    message(FATAL_ERROR "The interface has no node_modules and no package-lock.json: run scripts/setup.")
  endif()
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
  file(COPY_FILE "${UI_DIR}/package-lock.json" "${UI_DIR}/node_modules/.korvane-lock")
endif()
# The build writes into the build tree, so several build folders never race on ui/dist.
execute_process(COMMAND ${NPM} run build -- --outDir "${OUT_DIR}" --emptyOutDir
                WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "The interface build (npm run build) failed.")
endif()
if(NOT EXISTS "${OUT_DIR}/index.html")
  message(FATAL_ERROR "The interface build produced no index.html in ${OUT_DIR}.")
endif()
