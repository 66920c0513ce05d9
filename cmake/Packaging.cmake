# Manual pages, what `cmake --install` puts where, and the packages: a Debian
# package of the native build and a zip of the Windows build (CPack; see the
# package presets).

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

if(WIN32)
  # One folder: the two programs with the README and the license beside them.
  install(TARGETS aclferry aclferry-dacl RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
else()
  install(TARGETS aclferry aclferry-dacl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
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
  add_custom_target(man_pages ALL DEPENDS ${compressed})
  install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
endif()

set(CPACK_PACKAGE_NAME aclferry)
set(CPACK_PACKAGE_VENDOR "The aclferry developers")
set(CPACK_PACKAGE_CONTACT "${ACLFERRY_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "carries file DACLs between machines as text")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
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
