# A window test over a real smbd in a network namespace (needs root): the
# windows' test main, the share tests' lab script, run on its own.
function(ui_smb_test name source)
  set(ui_dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
  zel_add_test(NAME ${name} SOURCES ${source} ${ui_dir}/support/ui_test_main.cpp
               LIBS hadlex_ui zel_conf NO_GTEST_MAIN LABELS system RUN_SERIAL TIMEOUT 120
               ENV QT_QPA_PLATFORM=offscreen
                   ZEL_SMBD_LAB=${ui_dir}/../engine/share/smbd_lab.sh)
  if(TARGET ${name})
    target_include_directories(${name} PRIVATE ${ui_dir} ${ui_dir}/support ${ui_dir}/../engine/support)
  endif()
endfunction()
