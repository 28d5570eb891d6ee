# Install rules and CPack settings for the three downloads:
#   make package           pageserver_VERSION_amd64.deb and pageserver-VERSION-linux-x86_64.tar.gz
#   make package-windows   pageserver-VERSION-windows-x64.zip (from the cross build)
# The version is the project's. Each download has its own layout, so each has its own install
# component, and the per-generator config below hands each generator only its component.

set(_deploy "${PROJECT_SOURCE_DIR}/deploy")
set(_staging "${PROJECT_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_staging}")

set(CPACK_PACKAGE_NAME pageserver)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "serve one web page over HTTP")
set(CPACK_PACKAGE_VENDOR "pageserver")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Install locations are relative so that the same rules fit the archives' single folder and
# the Debian package's file system tree.
set(CPACK_PACKAGING_INSTALL_PREFIX "/")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(_component windows)
    set(_archive_name "pageserver-${PROJECT_VERSION}-windows-x64")
    # Notepad before Windows 10 version 1809 shows a file with bare LF line ends as one line.
    configure_file("${_deploy}/README-windows.txt.in" "${_staging}/README.txt" @ONLY
                   NEWLINE_STYLE CRLF)
    configure_file("${PROJECT_SOURCE_DIR}/LICENSE" "${_staging}/LICENSE.txt" @ONLY
                   NEWLINE_STYLE CRLF)
    install(TARGETS server RUNTIME DESTINATION . COMPONENT windows)
    install(FILES "${PROJECT_SOURCE_DIR}/www/index.html" "${_staging}/README.txt"
                  "${_staging}/LICENSE.txt"
            DESTINATION . COMPONENT windows)
else()
    set(CPACK_GENERATOR DEB TGZ)
    set(_component portable)
    set(_archive_name "pageserver-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")

    # The portable archive: one folder to unpack anywhere and run.
    configure_file("${_deploy}/README-linux.txt.in" "${_staging}/README.txt" @ONLY)
    install(TARGETS server RUNTIME DESTINATION . COMPONENT portable)
    install(FILES "${PROJECT_SOURCE_DIR}/www/index.html" "${_staging}/README.txt"
                  "${PROJECT_SOURCE_DIR}/LICENSE"
            DESTINATION . COMPONENT portable)

    # The Debian package. Its license is in deploy/copyright, as Debian wants it. The server serves the index.html beside its executable, so both
    # live in the package's private folder under /usr/lib and the command on the PATH is a
    # link there (the server finds itself through the kernel, not through the link). The page
    # there is a link to /etc, where dpkg keeps an administrator's edit across upgrades.
    set(_links "${_staging}/deb-links")
    file(MAKE_DIRECTORY "${_links}/bin" "${_links}/lib")
    file(CREATE_LINK ../lib/pageserver/server "${_links}/bin/pageserver" SYMBOLIC)
    file(CREATE_LINK /etc/pageserver/index.html "${_links}/lib/index.html" SYMBOLIC)
    install(TARGETS server RUNTIME DESTINATION usr/lib/pageserver COMPONENT deb)
    install(FILES "${_links}/lib/index.html" DESTINATION usr/lib/pageserver COMPONENT deb)
    install(FILES "${_links}/bin/pageserver" DESTINATION usr/bin COMPONENT deb)
    install(FILES "${PROJECT_SOURCE_DIR}/www/index.html" DESTINATION etc/pageserver COMPONENT deb)
    # Under /usr, where units live since /usr was merged: /lib is only a link there.
    install(FILES "${_deploy}/pageserver.service" "${_deploy}/pageserver.socket"
            DESTINATION usr/lib/systemd/system COMPONENT deb)

    # Debian wants manual pages compressed, and reproducibly (no name or time in the header).
    configure_file("${_deploy}/pageserver.1.in" "${_staging}/pageserver.1" @ONLY)
    execute_process(COMMAND gzip -9nf "${_staging}/pageserver.1" RESULT_VARIABLE _gzip)
    if(NOT _gzip EQUAL 0)
        message(FATAL_ERROR "gzip of the manual page failed: ${_gzip}")
    endif()
    install(FILES "${_staging}/pageserver.1.gz" DESTINATION usr/share/man/man1 COMPONENT deb)

    set(PAGESERVER_PACKAGE_MAINTAINER
        "pageserver maintainers <maintainers@users.noreply.c-seed-2f228809.example>"
        CACHE STRING "Maintainer field of the Debian package")
    configure_file("${_deploy}/changelog.in" "${_staging}/changelog" @ONLY)
    execute_process(COMMAND gzip -9nf "${_staging}/changelog" RESULT_VARIABLE _gzip)
    if(NOT _gzip EQUAL 0)
        message(FATAL_ERROR "gzip of the changelog failed: ${_gzip}")
    endif()
    install(FILES "${_deploy}/copyright" "${_staging}/changelog.gz"
            DESTINATION usr/share/doc/pageserver COMPONENT deb)
    install(FILES "${_deploy}/nginx.conf" "${_deploy}/haproxy.cfg"
                  "${_deploy}/pageserver-behind-proxy.conf"
            DESTINATION usr/share/doc/pageserver/examples COMPONENT deb)

    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PAGESERVER_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # The extended description; CPack puts the summary line above it.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "A small web server that publishes the file index.html beside its executable
at / over HTTP/1.0 and HTTP/1.1 with keep-alive, with conditional requests
and byte ranges, and answers 404 on every other path. The page is read anew
for every request, so an edit shows at once.

The package installs the server with a sample page in /etc/pageserver, a
systemd socket for port 80 (enabled and started) that hands its connections
to a sandboxed service without network access or privileges, so restarts
and upgrades refuse no client, and tested example configurations for
running it behind nginx or HAProxy.")
    configure_file("${_deploy}/debian/conffiles" "${_staging}/debian/conffiles" COPYONLY)
    foreach(_script postinst prerm postrm)
        configure_file("${_deploy}/debian/${_script}" "${_staging}/debian/${_script}" COPYONLY
                       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                        GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endforeach()
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_staging}/debian/conffiles"
        "${_staging}/debian/postinst" "${_staging}/debian/prerm" "${_staging}/debian/postrm")
    set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

# Read by cpack once per generator, with CPACK_GENERATOR naming that one.
set(CPACK_PROJECT_CONFIG_FILE "${_staging}/CPackPerGenerator.cmake")
file(CONFIGURE OUTPUT "${CPACK_PROJECT_CONFIG_FILE}" @ONLY CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB")
    set(CPACK_INSTALL_CMAKE_PROJECTS "@PROJECT_BINARY_DIR@;pageserver;deb;/")
else()
    set(CPACK_INSTALL_CMAKE_PROJECTS "@PROJECT_BINARY_DIR@;pageserver;@_component@;/")
    set(CPACK_PACKAGE_FILE_NAME "@_archive_name@")
endif()
]])

include(CPack)
