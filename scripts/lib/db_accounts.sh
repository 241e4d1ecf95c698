# The database, the accounts and the schema that scripts/lib/mariadb.sh and
# scripts/lib/galera.sh make on a fresh server, and the variables they
# export for the tests, the benches and the sandbox. Source it, then:
#   db_accounts_make CMD...   pipes the SQL that makes the database of
#                             MySQLDB (quillon), its account MySQLUSER (apigw)
#                             and the administrator quillon_admin, each with
#                             a fresh password, to CMD (a root client)
#   db_accounts_migrate HOST:PORT LOG
#                             makes the schema with quillon-api migrate as
#                             that account (build/quillon-api, or
#                             $QUILLON_API), its output appended to LOG
#   db_accounts_export HOSTS SOCKET
#                             exports QUILLON_TEST_MYSQL_HOST (HOSTS), _USER,
#                             _PASS, _DB, _ADMIN_USER, _ADMIN_PASS and _SOCKET
# shellcheck shell=bash

_db_accounts_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
_db_name=""
_db_user=""
_db_pass=""
_db_admin_pass=""

_db_accounts_secret() {
  python3 -c 'import secrets; print(secrets.token_hex(16))'
}

db_accounts_make() {
  _db_name="${MySQLDB:-quillon}"
  _db_user="${MySQLUSER:-apigw}"
  _db_pass="$(_db_accounts_secret)"
  _db_admin_pass="$(_db_accounts_secret)"
  "$@" <<SQL
CREATE DATABASE \`$_db_name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;
CREATE USER '$_db_user'@'%' IDENTIFIED BY '$_db_pass';
GRANT ALL PRIVILEGES ON \`$_db_name\`.* TO '$_db_user'@'%';
CREATE USER 'quillon_admin'@'%' IDENTIFIED BY '$_db_admin_pass';
GRANT ALL PRIVILEGES ON *.* TO 'quillon_admin'@'%' WITH GRANT OPTION;
SQL
}

db_accounts_migrate() {
  local host_port="$1" log="$2"
  local api="${QUILLON_API:-$_db_accounts_root/build/quillon-api}"
  QUILLON_CONFIG=/dev/null MySQLHOST="$host_port" MySQLUSER="$_db_user" MySQLPASS="$_db_pass" \
    MySQLDB="$_db_name" "$api" migrate >>"$log" 2>&1
}

db_accounts_export() {
  export QUILLON_TEST_MYSQL_HOST="$1"
  export QUILLON_TEST_MYSQL_USER="$_db_user"
  export QUILLON_TEST_MYSQL_PASS="$_db_pass"
  export QUILLON_TEST_MYSQL_DB="$_db_name"
  export QUILLON_TEST_MYSQL_ADMIN_USER="quillon_admin"
  export QUILLON_TEST_MYSQL_ADMIN_PASS="$_db_admin_pass"
  export QUILLON_TEST_MYSQL_SOCKET="$2"
}
