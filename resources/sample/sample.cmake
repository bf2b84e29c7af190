# The sample database: built from sample.sql with the sqlite3 tool into
# <build>/share/quorvanta/resources/quorvanta-sample.db (the layout the program looks for beside
# its executables) and installed to <prefix>/share/quorvanta/resources.
find_program(QV_SQLITE3_EXECUTABLE sqlite3 REQUIRED)
set(QV_SAMPLE_SQL ${CMAKE_CURRENT_LIST_DIR}/sample.sql)
set(QV_SAMPLE_DIR ${CMAKE_BINARY_DIR}/share/quorvanta/resources)
set(QV_SAMPLE_DB ${QV_SAMPLE_DIR}/quorvanta-sample.db)
add_custom_command(
  OUTPUT ${QV_SAMPLE_DB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_SAMPLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${QV_SAMPLE_DB}.tmp
  COMMAND ${QV_SQLITE3_EXECUTABLE} -bail ${QV_SAMPLE_DB}.tmp ".read ${QV_SAMPLE_SQL}"
  COMMAND ${CMAKE_COMMAND} -E rename ${QV_SAMPLE_DB}.tmp ${QV_SAMPLE_DB}
  DEPENDS ${QV_SAMPLE_SQL}
  COMMENT "Building the sample database"
  VERBATIM)
add_custom_target(qv_sample_db ALL DEPENDS ${QV_SAMPLE_DB})
install(FILES ${QV_SAMPLE_DB} DESTINATION share/quorvanta/resources)
