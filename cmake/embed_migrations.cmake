# Writes a C++ source holding every db/migrations/NNNN-name.sql file, so the
# binary carries the migrations it needs whatever directory it is installed
# in. Runs at configure time; adding or editing a migration re-runs it.
function(quillon_embed_migrations dir output)
  file(GLOB files CONFIGURE_DEPENDS ${dir}/*.sql)
  list(SORT files)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
  set(entries "")
  set(seen "")
  foreach(f ${files})
    get_filename_component(base ${f} NAME_WE)
    if(NOT base MATCHES "^([0-9][0-9][0-9][0-9])-([a-z0-9-]+)$")
      message(FATAL_ERROR "${f}: a migration is named NNNN-name.sql (lower case, digits, -)")
    endif()
    set(number ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    if(number IN_LIST seen)
      message(FATAL_ERROR "${f}: migration ${number} exists twice")
    endif()
    list(APPEND seen ${number})
    math(EXPR version "${number}")
    file(READ ${f} sql)
    string(FIND "${sql}" ")quillon_sql\"" clash)
    if(NOT clash EQUAL -1)
      message(FATAL_ERROR "${f} contains the embedding delimiter")
    endif()
    string(APPEND entries "    {${version}, \"${name}\", R\"quillon_sql(${sql})quillon_sql\"},\n")
  endforeach()
  file(WRITE ${output}.new
"// Generated from db/migrations/ at configure time; edit those files instead.
#include \"store/migrations.h\"

namespace quillon {

const std::vector<Migration>& knownMigrations() {
  static const std::vector<Migration> kMigrations = {
${entries}  };
  return kMigrations;
}

}  // namespace quillon
")
  # Copied only when it changed, so a re-configure does not rebuild it.
  configure_file(${output}.new ${output} COPYONLY)
endfunction()
