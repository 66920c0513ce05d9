# Manual pages, what `cmake --install` puts where, and the packages: a Debian
# package of the native build and a zip of the Windows build (CPack; see the
# package presets).

# The newest entry of cmake/debian-changelog has this date and project()'s
# version (package_deb checks both).
set(ACLFERRY_RELEASE_DATE "2026-12-12")
set(ACLFERRY_CONTACT "The aclferry developers <maintainers@aclferry.invalid>")

include(GNUInstallDirs)

# The pages are roff source in man/; the build fills in version and date.
set(MAN_DATE ${ACLFERRY_RELEASE_DATE})
set(ACLFERRY_MAN_PAGES)
foreach(page aclferry.1 aclferry-dacl.1)
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
  list(APPEND ACLFERRY_MAN_PAGES ${CMAKE_BINARY_DIR}/man/${page})
endforeach()

# The installed programs carry no symbols or debugging information, whether
# `cmake --install` or CPack installs them; the ELF programs also lose the
# .comment and .note sections, as Debian's dh_strip leaves its programs.
function(aclferry_install_stripped destination)
  if(NOT CMAKE_STRIP)
    message(FATAL_ERROR "no strip program found for the installed programs")
  endif()
  if(IS_ABSOLUTE "${destination}")
    set(folder "\$ENV{DESTDIR}${destination}")
  else()
    set(folder "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  if(WIN32)
    set(strip_options --strip-all)
  else()
    set(strip_options --strip-all --remove-section=.comment --remove-section=.note)
  endif()
  list(JOIN strip_options " " strip_options)
  install(TARGETS aclferry aclferry-dacl RUNTIME DESTINATION ${destination})
  foreach(target aclferry aclferry-dacl)
    install(CODE "
      set(program \"${folder}/$<TARGET_FILE_NAME:${target}>\")
      execute_process(COMMAND \"${CMAKE_STRIP}\" ${strip_options} \"\${program}\"
                      RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"${CMAKE_STRIP} failed on \${program}\")
      endif()")
  endforeach()
endfunction()

if(WIN32)
  # One folder: the two programs with the README and the license beside them.
  aclferry_install_stripped(.)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  aclferry_install_stripped(${CMAKE_INSTALL_BINDIR})
  # Debian keeps manual pages compressed (gzip -n: no name or time inside).
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(compressed)
  foreach(page ${ACLFERRY_MAN_PAGES})
    get_filename_component(name ${page} NAME)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${GZIP_PROGRAM} -9nc ${page} > ${page}.gz
      DEPENDS ${page}
      COMMENT "Compressing ${name}")
    list(APPEND compressed ${page}.gz)
  endforeach()
  # The package's changelog: a Debian changelog, compressed as Debian keeps
  # it (changelog.gz, as the package of a project that packages itself).
  set(changelog ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND ${GZIP_PROGRAM} -9nc ${PROJECT_SOURCE_DIR}/cmake/debian-changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian-changelog
    COMMENT "Compressing the changelog")
  add_custom_target(package_docs ALL DEPENDS ${compressed} ${changelog})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

set(CPACK_PACKAGE_NAME aclferry)
set(CPACK_PACKAGE_VENDOR "The aclferry developers")
set(CPACK_PACKAGE_CONTACT "${ACLFERRY_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carries file DACLs between machines as text")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME aclferry-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION admin)
  # The libraries the programs link, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Domain accounts reach the tool through NSS when winbind serves them.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "samba, libnss-winbind")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "aclferry records the DACL of each listed file as a line of text, with
trustees by account name, and sets the recorded DACLs again on another
machine. On Linux it works on the security descriptors that Samba keeps in
the security.NTACL extended attribute (vfs_acl_xattr).

License: MIT.")
endif()
include(CPack)
