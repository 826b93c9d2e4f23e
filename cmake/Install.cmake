# Installation into the gateway host's places: the programs in /bin (with the
# console zel_web and zelctl), the console's pages in /usr/share/zel/web,
# zeldefault.sql and zel_user_right.sql in /etc (usock/), the default zel.conf
# in /etc/zel (mode 0600, never over an existing one) and the systemd unit in
# /lib/systemd/system. A fresh build folder installs under / unless
# CMAKE_INSTALL_PREFIX is given; DESTDIR stages the whole tree.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX / CACHE PATH "installation root" FORCE)
endif()

foreach(program zel_module zel_server zel_web zelctl)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/zel_server.service DESTINATION lib/systemd/system)
# The management console: its pages where [web] static_dir points, its unit.
# Its certificate is made at its first start in [web] cert_dir (/etc/zel/web).
if(TARGET zel_web)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/web/static/ DESTINATION usr/share/zel/web)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zel_web.service DESTINATION lib/systemd/system)
endif()
install(DIRECTORY DESTINATION etc/zel DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# An administrator's zel.conf holds the database password: a reinstall keeps it.
install(CODE "
  set(conf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/etc/zel/zel.conf\")
  if(EXISTS \"\${conf}\")
    message(STATUS \"Keeping: \${conf}\")
  else()
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/zel.conf\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/etc/zel\"
         PERMISSIONS OWNER_READ OWNER_WRITE)
  endif()
")
