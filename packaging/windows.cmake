# The Windows installer (cpack -G NSIS): the programs, the Qt libraries and plugins and the
# MinGW runtime they need, a Start-menu entry with the icon, and an uninstaller.
#   cpack --config build-win/CPackConfig.cmake -B build-win/package  download-<version>-win64.exe
find_program(ICOTOOL icotool REQUIRED)
# Qt's imported targets (the plugins among them) are seen in the folder that found Qt.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets SerialPort Charts)

# The icon in the sizes Windows draws, in one .ico, built into both programs.
set(icon_ico ${CMAKE_CURRENT_BINARY_DIR}/download.ico)
set(ico_pngs)
foreach(size 16 24 32 48 64 128 256)
    list(APPEND ico_pngs ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/apps/${DOWNLOAD_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${icon_ico}
    COMMAND ${ICOTOOL} -c -o ${icon_ico}.tmp ${ico_pngs}
    COMMAND ${CMAKE_COMMAND} -E rename ${icon_ico}.tmp ${icon_ico}
    DEPENDS ${ico_pngs}
    VERBATIM)
add_custom_target(windows-icon DEPENDS ${icon_ico})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/download.rc "IDI_ICON1 ICON \"${icon_ico}\"\n")
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/download.rc PROPERTIES
    OBJECT_DEPENDS ${icon_ico})
foreach(program download download-cli)
    target_sources(${program} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/download.rc)
    add_dependencies(${program} windows-icon)
endforeach()
# The window is a window: no console comes up beside it.
set_target_properties(download PROPERTIES WIN32_EXECUTABLE ON)

# ---- what goes into the installer: bin/ holds the programs and everything they load ----
install(TARGETS download download-cli RUNTIME DESTINATION bin)
install(FILES
    $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>
    $<TARGET_FILE:Qt6::SerialPort> $<TARGET_FILE:Qt6::Charts>
    DESTINATION bin)
install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION bin/platforms)
install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION bin/styles)
# The compiler's runtime, where the compiler says it is.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
        OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
        message(FATAL_ERROR "The MinGW runtime ${dll} was not found (${path})")
    endif()
    install(FILES ${path} DESTINATION bin)
endforeach()
install(FILES copyright DESTINATION . RENAME copyright.txt)

# ---- the installer ----
set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME download)
set(CPACK_PACKAGE_VENDOR download)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware update tool for serial control devices")
set(CPACK_PACKAGE_FILE_NAME download-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY download)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY download)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/copyright)
# The Start-menu entry: bin/download.exe, named for the person who looks for it.
set(CPACK_PACKAGE_EXECUTABLES download "Download firmware")
# And one for the station window: the same program started with --station.
set(CPACK_NSIS_CREATE_ICONS_EXTRA
    "CreateShortCut '$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\Download station.lnk' '$INSTDIR\\\\bin\\\\download.exe' '--station' '$INSTDIR\\\\bin\\\\download.exe' 0")
set(CPACK_NSIS_DELETE_ICONS_EXTRA "Delete '$SMPROGRAMS\\\\$MUI_TEMP\\\\Download station.lnk'")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_DISPLAY_NAME "download ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "download")
set(CPACK_NSIS_MUI_ICON ${icon_ico})
set(CPACK_NSIS_MUI_UNIICON ${icon_ico})
set(CPACK_NSIS_INSTALLED_ICON_NAME bin\\\\download.exe)
set(CPACK_NSIS_URL_INFO_ABOUT ${DOWNLOAD_HOMEPAGE})
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MODIFY_PATH OFF)
# A 64-bit installer for a 64-bit program (makensis makes 32-bit ones unless told).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
# Programs and libraries go in stripped.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)
