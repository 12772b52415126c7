# Runs at install time: writes the desktop entry with the program's installed path and refreshes
# the folder's handler cache, so that "halvoren:" links open the program.
file(READ "${HV_ENTRY_TEMPLATE}" entry)
string(REPLACE "@HV_INSTALLED_PROGRAM@" "\"${CMAKE_INSTALL_PREFIX}/${HV_BINDIR}/Halvoren\"" entry "${entry}")
set(applications "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${HV_DATADIR}/applications")
message(STATUS "Installing: ${applications}/halvoren.desktop")
file(WRITE "${applications}/halvoren.desktop" "${entry}")
find_program(update_database update-desktop-database)
if(update_database)
  execute_process(COMMAND "${update_database}" "${applications}")
endif()
