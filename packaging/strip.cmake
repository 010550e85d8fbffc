# Run by CPack on the staged files before packing: strips the programs (including the
# simulator, which is installed as a renamed file, not as a target) the way dh_strip does.
file(GLOB programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/bin/*)
foreach(program IN LISTS programs)
    execute_process(
        COMMAND ${CPACK_DOWNLOAD_STRIP} --remove-section=.comment --remove-section=.note ${program}
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "cannot strip ${program}")
    endif()
endforeach()
