# Log records name their source file the way the tree does ("comm-client/main",
# "comm-client/session/KivBaseSession"): relative to the source root, without the
# extension. Each source file of a target gets that name as KIV_LOG_FILE.
function(kiv_log_source_paths target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" OUTPUT_VARIABLE absolute)
    cmake_path(RELATIVE_PATH absolute BASE_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE relative)
    cmake_path(REMOVE_EXTENSION relative LAST_ONLY)
    set_property(SOURCE "${source}" DIRECTORY "${source_dir}" APPEND PROPERTY
                 COMPILE_DEFINITIONS "KIV_LOG_FILE=\"${relative}\"")
  endforeach()
endfunction()
