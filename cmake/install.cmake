# Install layout.
#
#   sbin/valtoadm                                     the program, mode 755
#   share/man/man8/valtoadm.8.gz                      manual page
#   share/bash-completion/completions/valtoadm        bash completion
#   share/doc/valtoadm/sudoers.example                sudoers drop-in for a web panel
#   share/doc/valtoadm/examples/prepare-host          host layout script, mode 755
#   share/doc/valtoadm/examples/layout.sh             the layout it makes, which it sources
#   share/doc/valtoadm/examples/certbot-deploy-hook   the deploy hook it installs, mode 755
#   share/doc/valtoadm/examples/nginx-panel           nginx server block for the panel
#   share/doc/valtoadm/examples/ansible/              Ansible collection valto.valtoadm
#   share/doc/valtoadm/examples/php/                  PHP library for a web panel (Composer package)
#   share/doc/valtoadm/copyright                      copyright (Debian's format)
#   share/doc/valtoadm/changelog.Debian.gz            the package's changelog
#   share/lintian/overrides/valtoadm                  lintian tags that do not apply
#   lib/sysusers.d/valtoadm.conf                      the host's group and service accounts
#   lib/tmpfiles.d/valtoadm.conf                      its directories and the capsule's link
#   lib/systemd/system/                               the units of the Gemini server (twins.service,
#                                                     twins.socket, twins-proxy.service) and of the
#                                                     panel's gate (valto-panel-gate.socket and
#                                                     @.service), the drop-ins nginx.service.d/ and
#                                                     tor@valto.service.d/valtoadm-reload.conf
#   lib/valtoadm/twins-server, lib/valtoadm/fcgi-gate what the units run, mode 755
#
# `cmake --install` uses CMAKE_INSTALL_PREFIX (/usr/local unless set). The
# Debian package (debian/, dpkg-buildpackage) installs the same files under
# /usr (the units under /lib/systemd/system), all but the program with
# debhelper's own tools. The units name /usr/lib/valtoadm: they need the
# prefix /usr.

include(GNUInstallDirs)

option(VALTOADM_INSTALL_DATA
       "Install the manual page, completion, documentation, the host layout and the units too (a Debian package build leaves them to debhelper)"
       ON)

set(_valtoadm_file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(_valtoadm_program_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Directories the install creates get the usual mode, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${_valtoadm_program_mode})

install(TARGETS valtoadm
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        PERMISSIONS ${_valtoadm_program_mode})

if(NOT VALTOADM_INSTALL_DATA)
  return()
endif()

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
valtoadm_gzip(${CMAKE_CURRENT_SOURCE_DIR}/debian/changelog ${_valtoadm_changelog_gz})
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
        PERMISSIONS ${_valtoadm_program_mode})
# The layout it makes, which it sources from beside itself.
install(FILES dist/layout.sh
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS ${_valtoadm_file_mode})
# certbot's deploy hook, which it installs from beside itself into
# /etc/letsencrypt/renewal-hooks/deploy; a program, like the script.
install(PROGRAMS dist/certbot-deploy-hook
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS ${_valtoadm_program_mode})
# The panel's nginx site, for the administrator to copy into /etc/nginx;
# nginx never reads it where it is installed.
install(FILES dist/nginx-panel
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        PERMISSIONS ${_valtoadm_file_mode})
# The Ansible collection valto.valtoadm: the role that lays out a host with
# prepare-host, the module valtoadm and the example playbook. Its tests need
# the checkout and stay there.
install(DIRECTORY dist/ansible DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILE_PERMISSIONS ${_valtoadm_file_mode} PATTERN tests EXCLUDE PATTERN __pycache__ EXCLUDE)
# The PHP library a web panel includes to run valtoadm (a Composer package
# that also loads without Composer, through its autoload.php). Its tests
# need the checkout and a build's table of reports, and stay there.
install(DIRECTORY dist/php DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILE_PERMISSIONS ${_valtoadm_file_mode} PATTERN tests EXCLUDE PATTERN phpunit.xml.dist EXCLUDE)
# What Debian wants in every package's documentation directory. No licence
# has been chosen yet, and the copyright file says so.
install(FILES debian/copyright ${_valtoadm_changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        PERMISSIONS ${_valtoadm_file_mode})
# The host layout, declared once: systemd-sysusers and systemd-tmpfiles
# read /usr/lib/sysusers.d and /usr/lib/tmpfiles.d (not libraries, so not
# LIBDIR), at boot and when prepare-host applies them.
install(FILES dist/layout/valtoadm.sysusers
        DESTINATION lib/sysusers.d
        RENAME valtoadm.conf
        PERMISSIONS ${_valtoadm_file_mode})
install(FILES dist/layout/valtoadm.tmpfiles
        DESTINATION lib/tmpfiles.d
        RENAME valtoadm.conf
        PERMISSIONS ${_valtoadm_file_mode})
# The units of the host's services and the drop-ins for Debian's nginx and
# tor@valto, where packages put theirs, so that an administrator's overrides
# go to /etc/systemd/system; prepare-host enables and starts them.
install(FILES dist/units/twins.service dist/units/twins.socket dist/units/twins-proxy.service
              dist/units/valto-panel-gate.socket dist/units/valto-panel-gate@.service
        DESTINATION lib/systemd/system
        PERMISSIONS ${_valtoadm_file_mode})
install(FILES dist/units/nginx.service.d/valtoadm-reload.conf
        DESTINATION lib/systemd/system/nginx.service.d
        PERMISSIONS ${_valtoadm_file_mode})
install(FILES dist/units/tor@valto.service.d/valtoadm-reload.conf
        DESTINATION lib/systemd/system/tor@valto.service.d
        PERMISSIONS ${_valtoadm_file_mode})
install(PROGRAMS dist/libexec/twins-server dist/libexec/fcgi-gate
        DESTINATION lib/valtoadm
        PERMISSIONS ${_valtoadm_program_mode})
install(FILES debian/valtoadm.lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME valtoadm
        PERMISSIONS ${_valtoadm_file_mode})
