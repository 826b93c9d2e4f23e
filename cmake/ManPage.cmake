# cmake -DPROGRAM=... -DTEMPLATE=PAGE.1.in -DOUT=PAGE.1 -DVERSION=... -P ManPage.cmake
# The page's @OPTIONS@ become the program's own option list.
execute_process(COMMAND ${PROGRAM} --help-roff OUTPUT_VARIABLE options RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR options STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help-roff: status ${status}")
endif()
file(READ ${TEMPLATE} page)
string(REPLACE "@OPTIONS@\n" "${options}" page "${page}")
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" page "${page}")
file(WRITE ${OUT}.tmp "${page}")
file(RENAME ${OUT}.tmp ${OUT})
