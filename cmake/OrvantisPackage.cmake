# Versioning, symbol exports, install rules, the CMake package and the pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# <velkar/OrvantisVersion.hpp>: the project version (also the SONAME's and the package's).
set(ORVANTIS_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated-include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/OrvantisVersion.hpp.in
    ${ORVANTIS_GENERATED_INCLUDE_DIR}/velkar/OrvantisVersion.hpp @ONLY)

# The export list; its version node is named after the major version too (ORVANTIS_3).
set(ORVANTIS_EXPORT_MAP ${PROJECT_BINARY_DIR}/package/orvantis.map)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvantis.map.in ${ORVANTIS_EXPORT_MAP} @ONLY)

# orvantis_library_properties(<target> <output name> <export name>)
# An installed shared library: SONAME lib<name>.so.<major>, only the public API exported, and at install a
# RUNPATH of its own directory instead of the build tree's.
function(orvantis_library_properties target outputName exportName)
    set_target_properties(${target} PROPERTIES
        OUTPUT_NAME ${outputName}
        EXPORT_NAME ${exportName}
        VERSION ${PROJECT_VERSION}
        SOVERSION ${PROJECT_VERSION_MAJOR}
        INSTALL_RPATH "$ORIGIN"
        LINK_DEPENDS ${ORVANTIS_EXPORT_MAP})
    target_link_options(${target} PRIVATE "LINKER:--version-script=${ORVANTIS_EXPORT_MAP}")
endfunction()

# Called after the targets exist.
function(orvantis_install)
    install(TARGETS orvantis_shared orvantis_core EXPORT orvantisTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(TARGETS orvantis-run RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ ${ORVANTIS_GENERATED_INCLUDE_DIR}/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp")

    set(packageDir ${CMAKE_INSTALL_LIBDIR}/cmake/orvantis)
    install(EXPORT orvantisTargets NAMESPACE orvantis:: DESTINATION ${packageDir})
    configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/orvantisConfig.cmake.in
        ${PROJECT_BINARY_DIR}/package/orvantisConfig.cmake INSTALL_DESTINATION ${packageDir})
    # 3.28 serves a request for 3.x up to 3.28; another major version is another interface.
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/orvantisConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/package/orvantisConfig.cmake
        ${PROJECT_BINARY_DIR}/package/orvantisConfigVersion.cmake DESTINATION ${packageDir})

    file(RELATIVE_PATH ORVANTIS_PC_PREFIX_FROM_PCDIR /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
    string(REGEX REPLACE "/$" "" ORVANTIS_PC_PREFIX_FROM_PCDIR "${ORVANTIS_PC_PREFIX_FROM_PCDIR}")
    configure_file(${PROJECT_SOURCE_DIR}/cmake/orvantis.pc.in ${PROJECT_BINARY_DIR}/package/orvantis.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/package/orvantis.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()
