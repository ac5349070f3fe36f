# Install layout and the Debian package.
#
#   sbin/valtoadm                                     the program, mode 755
#   share/man/man8/valtoadm.8.gz                      manual page
#   share/bash-completion/completions/valtoadm        bash completion
#   share/doc/valtoadm/sudoers.example                sudoers drop-in for a web panel
#   share/doc/valtoadm/examples/prepare-host          host layout script, mode 755
#   share/doc/valtoadm/examples/ansible/              Ansible collection valto.valtoadm
#   share/doc/valtoadm/copyright                      copyright (Debian's format)
#   share/doc/valtoadm/changelog.Debian.gz            the package's changelog
#   share/lintian/overrides/valtoadm                  lintian tags that do not apply
#   lib/tmpfiles.d/valtoadm.conf                      the lock directory /run/valtoadm
#
# `cmake --install` uses CMAKE_INSTALL_PREFIX (/usr/local unless set);
# `cpack -G DEB` packages the same files under /usr.

include(GNUInstallDirs)

# Directories the install creates get the usual mode, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(_valtoadm_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(TARGETS valtoadm
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)

# Debian installs manual pages and changelogs compressed; -n keeps the name
# and time stamp out of the archive so that two builds give the same bytes.
find_program(VALTOADM_GZIP gzip REQUIRED)
function(valtoadm_gzip source output)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${VALTOADM_GZIP} -9 -n -c ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
set(_valtoadm_man_gz ${CMAKE_CURRENT_BINARY_DIR}/valtoadm.8.gz)
set(_valtoadm_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz)
valtoadm_gzip(${CMAKE_CURRENT_SOURCE_DIR}/doc/valtoadm.8 ${_valtoadm_man_gz})
valtoadm_gzip(${CMAKE_CURRENT_SOURCE_DIR}/dist/changelog.Debian ${_valtoadm_changelog_gz})
add_custom_target(valtoadm_compressed ALL DEPENDS ${_valtoadm_man_gz} ${_valtoadm_changelog_gz})

install(FILES ${_valtoadm_man_gz}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        PERMISSIONS ${_valtoadm_file_mode})
install(FILES dist/valtoadm.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME valtoadm
        PERMISSIONS ${_valtoadm_file_mode})
# Only an example: sudo must never pick it up by itself, so it goes to the
# documentation and the administrator copies it into /etc/sudoers.d.
install(FILES dist/sudoers.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${_valtoadm_file_mode})
# The script that lays out a host for valtoadm; an example the administrator
# reads and runs, so it keeps its execute bits (lintian allows them in
# examples/).
install(PROGRAMS dist/prepare-host
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                    GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
# The Ansible collection valto.valtoadm: the role that lays out a host with
# prepare-host, the module valtoadm and the example playbook. Its tests need
# the checkout and stay there.
install(DIRECTORY dist/ansible DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILE_PERMISSIONS ${_valtoadm_file_mode} PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE)
# What Debian wants in every package's documentation directory. No licence
# has been chosen yet, and the copyright file says so.
install(FILES dist/copyright ${_valtoadm_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${_valtoadm_file_mode})
# systemd-tmpfiles reads /usr/lib/tmpfiles.d; not a library, so not LIBDIR.
install(FILES dist/tmpfiles.conf
        DESTINATION lib/tmpfiles.d
        RENAME valtoadm.conf
        PERMISSIONS ${_valtoadm_file_mode})
install(FILES dist/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME valtoadm
        PERMISSIONS ${_valtoadm_file_mode})

# Debian package ---------------------------------------------------------------

# Whoever builds a package to hand out sets this. The default is a placeholder
# that says so: a reserved domain (.invalid) that no mail can reach.
set(_valtoadm_placeholder_maintainer "valtoadm maintainers <maintainers@valtoadm.invalid>")
set(VALTOADM_DEB_MAINTAINER "${_valtoadm_placeholder_maintainer}"
    CACHE STRING "Maintainer field of the Debian package")
# Build trees configured earlier cached root@localhost, which lintian rejects.
if(VALTOADM_DEB_MAINTAINER STREQUAL "valtoadm maintainers <root@localhost>")
  set_property(CACHE VALTOADM_DEB_MAINTAINER PROPERTY VALUE "${_valtoadm_placeholder_maintainer}")
endif()
if(VALTOADM_DEB_MAINTAINER STREQUAL _valtoadm_placeholder_maintainer)
  message(STATUS "Debian package: placeholder Maintainer; "
                 "set -DVALTOADM_DEB_MAINTAINER=\"Name <address>\" for a package to hand out")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME valtoadm)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${VALTOADM_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "administration command of a small shared-hosting server")
# One paragraph, wrapped as a control file wants it.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "valtoadm carries out, as root, the privileged operations of a shared-hosting"
  "server that runs nginx, a tor instance named valto and the Gemini server"
  "twins: it creates hosting accounts with their password and disk quota,"
  "reloads the three services, makes self-signed Gemini certificates, obtains"
  "web certificates through certbot, and copies an onion service's host name"
  "into a hosting user's home. A web panel usually runs it through sudo; an"
  "example sudoers drop-in is in /usr/share/doc/valtoadm.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VALTOADM_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The packages that hold the tools valtoadm runs: systemctl (systemd),
# useradd and chpasswd (passwd), openssl, and edquota (quota), which every
# setup-user runs. chown and chmod come from coreutils, which is essential
# and so never named. The C library is added by dpkg-shlibdeps; the C++
# run-time is linked in.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "systemd, passwd, openssl, quota")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Only le-install needs certbot with its nginx plugin.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "certbot, python3-certbot-nginx")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sudo")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
