# Manual pages. A program's page is docs/man/PROGRAM.1.in with its OPTIONS
# written by the program from the option table that also gives its --help
# (--help-roff), so the two cannot differ. zel.conf.5 is written by hand.
# Installed where Debian keeps them (usr/share/man/man1, man5). Only the plain
# build makes them: a sanitizer build runs no program at build time.
if(ZEL_SANITIZE)
  return()
endif()
set(ZEL_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(man_pages "")
set(man_pages_installed "")
foreach(program zel_module zel_usock zel_server zel_web zelctl hadlex-verify Hadlex)
  set(template ${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in)
  if(TARGET ${program} AND EXISTS ${template})
    add_custom_command(
      OUTPUT ${ZEL_MAN_DIR}/${program}.1
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> -DTEMPLATE=${template}
              -DOUT=${ZEL_MAN_DIR}/${program}.1 -DVERSION=${PROJECT_VERSION}
              -P ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      DEPENDS ${program} ${template} ${PROJECT_SOURCE_DIR}/cmake/ManPage.cmake
      COMMENT "Manual page ${program}(1)")
    # hadlex-verify stays in the build folder, and so does its page.
    if(NOT program STREQUAL "hadlex-verify")
      list(APPEND man_pages_installed ${ZEL_MAN_DIR}/${program}.1)
    endif()
    list(APPEND man_pages ${ZEL_MAN_DIR}/${program}.1)
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/docs/man/zel.conf.5.in ${ZEL_MAN_DIR}/zel.conf.5 @ONLY)
add_custom_target(zel_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages_installed} DESTINATION usr/share/man/man1)
install(FILES ${ZEL_MAN_DIR}/zel.conf.5 DESTINATION usr/share/man/man5)
