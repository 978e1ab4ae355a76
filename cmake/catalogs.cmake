# The interface's languages: one catalog each in po/ (gettext's .po, listed in po/LINGUAS), built into what the
# host uses (compiled .mo files under <build>/locale, as under /usr/share/locale once installed), what the page is
# served with (embedded in the executable), and the translated desktop file, catalogue entry and manual pages.
find_program(MSGFMT msgfmt REQUIRED)
find_program(NODE node REQUIRED)
find_program(GZIP gzip REQUIRED)

set(MIREO_PO_DIR ${PROJECT_SOURCE_DIR}/po)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MIREO_PO_DIR}/LINGUAS)
file(STRINGS ${MIREO_PO_DIR}/LINGUAS MIREO_LINGUAS REGEX "^[^#]")
list(TRANSFORM MIREO_LINGUAS STRIP)
set(MIREO_PO_FILES)
foreach(lang ${MIREO_LINGUAS})
  list(APPEND MIREO_PO_FILES ${MIREO_PO_DIR}/${lang}.po)
endforeach()
file(GLOB MIREO_I18N_SCRIPTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/i18n/*.mjs)
set(MIREO_I18N_DEPENDS ${MIREO_PO_DIR}/LINGUAS ${MIREO_PO_FILES} ${MIREO_I18N_SCRIPTS}
    ${PROJECT_SOURCE_DIR}/page/script/text-key.js)

# Where the host finds its catalogs when it runs from the build tree, and once installed.
set(MIREO_BUILD_LOCALEDIR ${PROJECT_BINARY_DIR}/locale)
set(MIREO_INSTALL_LOCALEDIR ${CMAKE_INSTALL_PREFIX}/share/locale)

set(MIREO_CATALOG_OUTPUTS)
foreach(lang ${MIREO_LINGUAS})
  set(mo ${MIREO_BUILD_LOCALEDIR}/${lang}/LC_MESSAGES/mireo.mo)
  add_custom_command(
    OUTPUT ${mo}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${MIREO_BUILD_LOCALEDIR}/${lang}/LC_MESSAGES
    COMMAND ${MSGFMT} --check -o ${mo} ${MIREO_PO_DIR}/${lang}.po
    DEPENDS ${MIREO_PO_DIR}/${lang}.po
    COMMENT "Compiling the ${lang} catalog"
    VERBATIM)
  list(APPEND MIREO_CATALOG_OUTPUTS ${mo})
  install(FILES ${mo} DESTINATION share/locale/${lang}/LC_MESSAGES)
endforeach()

# The desktop file and the catalogue entry with every language's texts in them.
set(MIREO_DESKTOP_FILE ${PROJECT_BINARY_DIR}/data/mireo.desktop)
set(MIREO_METAINFO_FILE ${PROJECT_BINARY_DIR}/data/com.semblanco.mireo.metainfo.xml)
add_custom_command(
  OUTPUT ${MIREO_DESKTOP_FILE} ${MIREO_METAINFO_FILE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/data
  COMMAND ${MSGFMT} --desktop --template ${PROJECT_SOURCE_DIR}/host/data/mireo.desktop -d ${MIREO_PO_DIR}
          -o ${MIREO_DESKTOP_FILE}
  COMMAND ${MSGFMT} --xml --template ${PROJECT_SOURCE_DIR}/host/data/com.semblanco.mireo.metainfo.xml
          -d ${MIREO_PO_DIR} -o ${MIREO_METAINFO_FILE}
  DEPENDS ${PROJECT_SOURCE_DIR}/host/data/mireo.desktop ${PROJECT_SOURCE_DIR}/host/data/com.semblanco.mireo.metainfo.xml
          ${MIREO_PO_DIR}/LINGUAS ${MIREO_PO_FILES}
  COMMENT "Translating the desktop file and the catalogue entry"
  VERBATIM)
list(APPEND MIREO_CATALOG_OUTPUTS ${MIREO_DESKTOP_FILE} ${MIREO_METAINFO_FILE})

# The manual page in each language, compressed as Debian expects.
set(MIREO_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(man_pages)
foreach(lang ${MIREO_LINGUAS})
  list(APPEND man_pages ${MIREO_MAN_DIR}/${lang}/mireo.1)
endforeach()
if(man_pages)
  add_custom_command(
    OUTPUT ${man_pages}
    COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/scripts/i18n/man-pages.mjs ${MIREO_MAN_DIR}
    DEPENDS ${MIREO_I18N_DEPENDS} ${PROJECT_SOURCE_DIR}/host/data/mireo.1
    COMMENT "Translating the manual page"
    VERBATIM)
endif()
foreach(lang ${MIREO_LINGUAS})
  set(page ${MIREO_MAN_DIR}/${lang}/mireo.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${GZIP} -9nc ${page} > ${page}.gz
    DEPENDS ${page}
    VERBATIM)
  list(APPEND MIREO_CATALOG_OUTPUTS ${page}.gz)
  install(FILES ${page}.gz DESTINATION share/man/${lang}/man1 RENAME mireo.1.gz)
endforeach()

add_custom_target(mireo_catalogs ALL DEPENDS ${MIREO_CATALOG_OUTPUTS})

# The page's catalogs as JSON files, for the page's tests and the benchmarks (the host embeds the same).
set(MIREO_PAGE_CATALOGS_DIR ${PROJECT_BINARY_DIR}/page-catalogs)
add_custom_command(
  OUTPUT ${MIREO_PAGE_CATALOGS_DIR}/.made
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${MIREO_PAGE_CATALOGS_DIR}
  COMMAND ${NODE} ${PROJECT_SOURCE_DIR}/scripts/i18n/page-catalogs.mjs --json ${MIREO_PAGE_CATALOGS_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${MIREO_PAGE_CATALOGS_DIR}/.made
  DEPENDS ${MIREO_I18N_DEPENDS}
  COMMENT "Writing the page's catalogs for the tests"
  VERBATIM)
add_custom_target(mireo_page_catalogs ALL DEPENDS ${MIREO_PAGE_CATALOGS_DIR}/.made)
