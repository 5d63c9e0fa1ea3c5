# orbilune_embed_assets(<target> DIR <folder> NAMESPACE <ns> FUNCTION <name>)
#
# A static library whose function <ns>::<name>() returns the orbilune::AssetTable
# of every file under <folder>, each compressed at build time. The folder is
# globbed with CONFIGURE_DEPENDS, so a new or removed file re-runs the
# configuration and an edited file rebuilds its record; an empty or missing
# folder gives an empty table.
function(orbilune_embed_assets target)
  cmake_parse_arguments(E "" "DIR;NAMESPACE;FUNCTION" "" ${ARGN})
  if(NOT E_DIR OR NOT E_NAMESPACE OR NOT E_FUNCTION)
    message(FATAL_ERROR "orbilune_embed_assets(${target}): DIR, NAMESPACE and FUNCTION are required")
  endif()
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${E_DIR} ${E_DIR}/*)
  list(SORT files)

  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.d)
  file(MAKE_DIRECTORY ${out})
  string(MAKE_C_IDENTIFIER "orbilune_asset_${target}" prefix)
  set(manifest "")
  set(streams "")
  set(plains "")
  foreach(rel IN LISTS files)
    if(rel MATCHES "[\t\n]")
      message(FATAL_ERROR "orbilune_embed_assets: file name with a tab or line break: ${rel}")
    endif()
    set(src ${E_DIR}/${rel})
    # Named after the file, so adding a file does not recompress the others.
    set(br ${out}/streams/${rel}.br)
    add_custom_command(OUTPUT ${br}
      COMMAND orbilune_embed compress ${src} ${br}
      DEPENDS orbilune_embed ${src}
      COMMENT "Compressing ${rel}"
      VERBATIM)
    string(APPEND manifest "/${rel}\t${src}\t${br}\n")
    list(APPEND streams ${br})
    list(APPEND plains ${src})
  endforeach()
  # Rewritten only when the list of files changes.
  file(WRITE ${out}/manifest.txt.in "${manifest}")
  configure_file(${out}/manifest.txt.in ${out}/manifest.txt COPYONLY)

  add_custom_command(OUTPUT ${out}/table.cpp ${out}/assets.S
    COMMAND orbilune_embed table ${out}/manifest.txt ${out}/table.cpp ${out}/assets.S ${prefix} ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS orbilune_embed ${out}/manifest.txt ${plains}
    COMMENT "Generating the asset table of ${target}"
    VERBATIM)
  # The assembler reads the streams through .incbin.
  set_source_files_properties(${out}/assets.S PROPERTIES OBJECT_DEPENDS "${streams}")
  add_library(${target} STATIC ${out}/table.cpp ${out}/assets.S)
  target_link_libraries(${target} PUBLIC orbilune_context_headers)
endfunction()
