# orvantis_flatbuffers_generate(<target> <schema.fbs> [FLAGS ...])
# Generates <name>_generated.h from a schema into the build tree and adds its directory to the target's
# include path. Generated code is never committed.
# May be called from any directory: the header is made by a custom target of the calling directory that the
# target depends on (a custom command's output only gets a build rule in the directory that defines it).
function(orvantis_flatbuffers_generate target schema)
    cmake_parse_arguments(ARG "" "" "FLAGS" ${ARGN})
    get_filename_component(schemaAbs ${schema} ABSOLUTE)
    get_filename_component(schemaName ${schema} NAME_WE)
    set(outDir ${CMAKE_CURRENT_BINARY_DIR}/generated)
    set(outHeader ${outDir}/${schemaName}_generated.h)
    add_custom_command(
        OUTPUT ${outHeader}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${outDir}
        COMMAND ${FLATC_EXECUTABLE} --cpp --scoped-enums ${ARG_FLAGS} -o ${outDir} ${schemaAbs}
        DEPENDS ${schemaAbs}
        COMMENT "flatc ${schemaName}"
        VERBATIM)
    add_custom_target(${target}_${schemaName}_flatc DEPENDS ${outHeader})
    add_dependencies(${target} ${target}_${schemaName}_flatc)
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${outDir}>)
endfunction()
