# What `cmake --install` lays out for a user.
#
# Linux: the command-line host `raroredoziri`, the simulated scale
# `raroredoziri-sim`, the scale service `raroredoziri-service` with its
# systemd unit and an example configuration, the core library
# libraroredoziri.a with its headers and a CMake package
# (find_package(RaroreDoziri) gives RaroreDoziri::raroredoziri),
# the user guide. Component "Runtime" holds the programs, "Development" the
# library, headers and CMake files, "Documentation" the guide.
#
# Windows: RaroreDoziri.dll with register.cmd and unregister.cmd, and
# raroredoziri-service.exe with install-service.cmd and uninstall-service.cmd,
# for its bitness (component "Runtime", laid out flat so that the x64 and x86 builds
# can be put side by side in x64/ and x86/), and the files both share: the
# type library, its C++ declarations, the samples and the user guide
# (component "Common").

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/RaroreDoziri)

if(NOT WIN32)
  # A consumer compiles the headers as C++20 too.
  target_compile_features(raroredoziri PUBLIC cxx_std_20)
  install(TARGETS raroredoziri EXPORT RaroreDoziriTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/raroredoziri
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development
    FILES_MATCHING PATTERN "*.h" PATTERN "*.inc")
  install(EXPORT RaroreDoziriTargets NAMESPACE RaroreDoziri::
    DESTINATION ${RD_CMAKE_DIR} COMPONENT Development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/RaroreDoziriConfig.cmake.in
    ${PROJECT_BINARY_DIR}/RaroreDoziriConfig.cmake
    INSTALL_DESTINATION ${RD_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/RaroreDoziriConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/RaroreDoziriConfig.cmake
                ${PROJECT_BINARY_DIR}/RaroreDoziriConfigVersion.cmake
    DESTINATION ${RD_CMAKE_DIR} COMPONENT Development)

  foreach(program raroredoziri-cli raroredoziri-sim raroredoziri-service raroredoziri-fleet)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    endif()
  endforeach()
  # The scale service's systemd unit and an example of its configuration
  # (the unit reads /etc/raroredoziri/service.json).
  if(TARGET raroredoziri-service)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/raroredoziri-service.service
      DESTINATION lib/systemd/system COMPONENT Runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/service.json.example
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/raroredoziri COMPONENT Documentation)
  endif()

  # The service's OpenAPI description (service/CMakeLists.txt writes it).
  if(TARGET raroredoziri_openapi_json)
    install(FILES ${PROJECT_BINARY_DIR}/service/openapi.json
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/raroredoziri COMPONENT Documentation)
  endif()

  # Where Debian puts a package's documentation: share/doc/raroredoziri.
  install(FILES ${PROJECT_SOURCE_DIR}/docs/user-guide.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/raroredoziri COMPONENT Documentation)
endif()

if(WIN32 AND TARGET RaroreDoziri)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(RD_ARCH x64)
  else()
    set(RD_ARCH x86)
  endif()
  # The import library is of no use to a COM host; it stays out of the ZIP.
  install(TARGETS RaroreDoziri RUNTIME DESTINATION . COMPONENT Runtime
    ARCHIVE DESTINATION lib COMPONENT Development)
  # register.cmd and unregister.cmd: one template, regsvr32 of this bitness.
  foreach(verb register unregister)
    if(verb STREQUAL "register")
      set(RD_REGSVR_FLAGS "/s")
      set(RD_DONE "Registered")
    else()
      set(RD_REGSVR_FLAGS "/u /s")
      set(RD_DONE "Unregistered")
    endif()
    set(RD_VERB ${verb})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/regsvr.cmd.in
      ${PROJECT_BINARY_DIR}/packaging/${verb}.cmd @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${verb}.cmd DESTINATION . COMPONENT Runtime)
  endforeach()

  # The scale service of this bitness with its install scripts; the example
  # configuration is shared.
  if(TARGET raroredoziri-service)
    install(TARGETS raroredoziri-service RUNTIME DESTINATION . COMPONENT Runtime)
    foreach(script install-service.cmd uninstall-service.cmd)
      configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/${script}
        ${PROJECT_BINARY_DIR}/packaging/${script} @ONLY NEWLINE_STYLE CRLF)
      install(FILES ${PROJECT_BINARY_DIR}/packaging/${script} DESTINATION . COMPONENT Runtime)
    endforeach()
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/service.json.example
      ${PROJECT_BINARY_DIR}/packaging/crlf/service.json.example @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/crlf/service.json.example
      DESTINATION . COMPONENT Common)
    # The OpenAPI description is written by a build-machine program: the
    # Linux release tree's ($RD_OPENAPI_JSON when cpack runs, else this).
    set(RD_OPENAPI_JSON ${PROJECT_SOURCE_DIR}/build/release/service/openapi.json
      CACHE FILEPATH "the openapi.json the Windows ZIP carries")
    install(CODE "set(rd_openapi_default \"${RD_OPENAPI_JSON}\")" COMPONENT Common)
    install(CODE [==[
      set(rd_openapi "$ENV{RD_OPENAPI_JSON}")
      if(NOT rd_openapi)
        set(rd_openapi "${rd_openapi_default}")
      endif()
      if(NOT EXISTS "${rd_openapi}")
        message(FATAL_ERROR "${rd_openapi} is missing: build the Linux release tree first")
      endif()
      file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}" TYPE FILE FILES "${rd_openapi}")
    ]==] COMPONENT Common)
  endif()

  # The type library and its C++ declarations, generated by widl next to the
  # server's sources in the build tree.
  get_target_property(rd_server_binary_dir RaroreDoziri BINARY_DIR)
  install(FILES ${rd_server_binary_dir}/generated/RaroreDoziri.tlb
    DESTINATION . COMPONENT Common)
  # The declarations as widl wrote them, less the build machine's path to
  # the IDL file in their first line.
  install(CODE "set(rd_tlb_header \"${rd_server_binary_dir}/generated/RaroreDoziri_TLB.h\")"
    COMPONENT Common)
  install(CODE [==[
    file(READ "${rd_tlb_header}" rd_text)
    string(REGEX REPLACE "from [^\n]*[/\\]([A-Za-z]+\\.idl)" "from \\1" rd_text "${rd_text}")
    set(rd_target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/include/RaroreDoziri_TLB.h")
    message(STATUS "Installing: ${rd_target}")
    file(WRITE "${rd_target}" "${rd_text}")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${rd_target}")
  ]==] COMPONENT Common)
  # The text files travel with Windows line ends (CRLF): the VBA editor
  # imports a module only with them, and Notepad shows them whole.
  file(GLOB_RECURSE rd_samples CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/samples/*)
  foreach(file ${rd_samples} docs/user-guide.md packaging/windows/README.txt)
    get_filename_component(name ${file} NAME)
    get_filename_component(dir ${file} DIRECTORY)
    if(dir MATCHES "^samples")
      set(destination ${dir})
    else()
      set(destination .)
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/${file} ${PROJECT_BINARY_DIR}/packaging/crlf/${file}
      @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/crlf/${file}
      DESTINATION ${destination} COMPONENT Common)
  endforeach()
endif()
