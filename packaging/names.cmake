# The module's names and version, read once from its configuration: the program file, the web-process
# extension's folder, the desktop entry, the metadata and the package all take them from here.
include(GNUInstallDirs)

set(qel_config_json ${PROJECT_SOURCE_DIR}/configuration/${QEL_MODULE}.json)
set(qel_maker_json ${PROJECT_SOURCE_DIR}/configuration/maker.json)
if(NOT EXISTS ${qel_config_json})
  message(FATAL_ERROR "QEL_MODULE=${QEL_MODULE}: there is no configuration/${QEL_MODULE}.json")
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${qel_config_json} ${qel_maker_json})
file(READ ${qel_config_json} qel_config)
file(READ ${qel_maker_json} qel_maker)

string(JSON QEL_PRODUCT_NAME GET "${qel_config}" productName)
string(JSON QEL_BINARY_NAME GET "${qel_config}" mainBinaryName)
string(JSON QEL_VERSION GET "${qel_config}" version)
string(JSON QEL_IDENTIFIER GET "${qel_config}" identifier)
string(JSON QEL_SITE_HOST GET "${qel_maker}" siteHost)
string(JSON QEL_AUTHORS GET "${qel_maker}" authors)
string(JSON QEL_MAINTAINER_EMAIL GET "${qel_maker}" maintainerEmail)
string(JSON qel_icon_count LENGTH "${qel_config}" bundle icon)
set(QEL_BUNDLE_ICONS "")
math(EXPR qel_last_icon "${qel_icon_count} - 1")
foreach(i RANGE ${qel_last_icon})
  string(JSON icon GET "${qel_config}" bundle icon ${i})
  list(APPEND QEL_BUNDLE_ICONS ${PROJECT_SOURCE_DIR}/${icon})
endforeach()

if(NOT QEL_BINARY_NAME MATCHES "^[a-z0-9][a-z0-9.+-]+$")
  message(FATAL_ERROR "${qel_config_json}: \"mainBinaryName\" must also be a Debian package name")
endif()
if(NOT QEL_IDENTIFIER MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "${qel_config_json}: \"identifier\" must be a reverse-DNS name")
endif()
if(NOT QEL_MAINTAINER_EMAIL MATCHES "^[A-Za-z0-9._%+-]+@[a-z0-9-]+(\\.[a-z0-9-]+)+$")
  message(FATAL_ERROR "${qel_maker_json}: \"maintainerEmail\" must be a mail address")
endif()
# The package's contact: the maker's name and address, as Debian writes a maintainer.
set(QEL_MAINTAINER "${QEL_AUTHORS} <${QEL_MAINTAINER_EMAIL}>")
# The maker's name in the desktop's metadata is the identifier's second label, as the program-file resources had.
string(REPLACE "." ";" qel_id_labels "${QEL_IDENTIFIER}")
list(GET qel_id_labels 1 QEL_DEVELOPER)

# Debian orders "1.2.0~beta.1" before "1.2.0", as semantic versions order "1.2.0-beta.1".
if(NOT QEL_VERSION MATCHES "^([0-9]+\\.[0-9]+\\.[0-9]+)(-([0-9A-Za-z.-]+))?(\\+([0-9A-Za-z.-]+))?$")
  message(FATAL_ERROR "${qel_config_json}: \"version\" ${QEL_VERSION} is not a semantic version")
endif()
set(QEL_DEB_VERSION ${CMAKE_MATCH_1})
set(qel_pre "${CMAKE_MATCH_3}")
set(qel_build_part "${CMAKE_MATCH_5}")
if(NOT qel_pre STREQUAL "")
  string(REPLACE "-" "." qel_pre "${qel_pre}")
  string(APPEND QEL_DEB_VERSION "~${qel_pre}")
endif()
if(NOT qel_build_part STREQUAL "")
  string(REPLACE "-" "." qel_build_part "${qel_build_part}")
  string(APPEND QEL_DEB_VERSION "+${qel_build_part}")
endif()

# The extension's private folder, and the way to it from the program's folder, which the program follows at run
# time: the same from every prefix and staging folder.
set(QEL_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/${QEL_BINARY_NAME})
file(RELATIVE_PATH QEL_WEBEXT_RELDIR ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR}/${QEL_BINARY_NAME})
