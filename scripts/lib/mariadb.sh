# A private MariaDB for the tests and the sandbox: its own data directory,
# socket and free port on 127.0.0.1, the database and account of the
# settings, and the schema made by `quillon-api migrate` as an operator
# would (the binary is build/quillon-api, or $QUILLON_API; build it
# first). Source this file, then:
#   mariadb_start DIR   starts it in DIR and exports
#                       QUILLON_TEST_MYSQL_HOST (host:port), _USER, _PASS, _DB,
#                       QUILLON_TEST_MYSQL_ADMIN_USER, _ADMIN_PASS (may create
#                       and drop databases) and QUILLON_TEST_MYSQL_SOCKET
#   mariadb_stop        stops it and removes DIR
# shellcheck shell=bash

_mariadb_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=db_accounts.sh
. "$_mariadb_lib/db_accounts.sh"
_mariadb_dir=""
_mariadb_pid=""

_mariadb_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs SQL from standard input as the server's root account over the socket.
_mariadb_root_sql() {
  mariadb --no-defaults --protocol=socket --socket="$_mariadb_dir/mysqld.sock" -uroot "$@"
}

mariadb_start() {
  local dir="$1"
  [ -n "$dir" ] || { echo "mariadb_start: no directory given" >&2; return 1; }
  mkdir -p "$dir"
  _mariadb_dir="$(cd "$dir" && pwd)"
  local data="$_mariadb_dir/data" log="$_mariadb_dir/mariadb.log"
  local as_user=()
  [ "$(id -u)" = 0 ] && as_user=(--user=root)

  # Its own temporary directory: servers set up side by side must not meet in /tmp.
  mkdir -p "$_mariadb_dir/tmp"
  if ! mariadb-install-db --no-defaults --datadir="$data" --tmpdir="$_mariadb_dir/tmp" "${as_user[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >"$log" 2>&1; then
    echo "mariadb-install-db failed; see $log" >&2
    return 1
  fi

  local port attempt
  for attempt in 1 2 3 4 5; do
    port="$(_mariadb_free_port)"
    mariadbd --no-defaults --datadir="$data" --tmpdir="$_mariadb_dir/tmp" "${as_user[@]}" \
      --socket="$_mariadb_dir/mysqld.sock" --pid-file="$_mariadb_dir/mysqld.pid" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --log-error="$log" --innodb-buffer-pool-size=256M --max-connections=1000 \
      --innodb-flush-log-at-trx-commit=2 --skip-log-bin \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_bin >>"$log" 2>&1 &
    _mariadb_pid=$!
    local i
    for i in $(seq 1 300); do
      if mariadb-admin --no-defaults --protocol=socket --socket="$_mariadb_dir/mysqld.sock" \
        -uroot ping >/dev/null 2>&1; then
        break 2
      fi
      kill -0 "$_mariadb_pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$_mariadb_pid" 2>/dev/null || true
    wait "$_mariadb_pid" 2>/dev/null || true
    _mariadb_pid=""
  done
  if [ -z "$_mariadb_pid" ]; then
    echo "mariadbd did not start; see $log" >&2
    return 1
  fi

  db_accounts_make _mariadb_root_sql || { echo "creating the test accounts failed" >&2; return 1; }
  db_accounts_migrate "127.0.0.1:$port" "$log" ||
    { echo "quillon-api migrate failed; see $log" >&2; return 1; }
  db_accounts_export "127.0.0.1:$port" "$_mariadb_dir/mysqld.sock"
}

mariadb_stop() {
  [ -n "$_mariadb_pid" ] || return 0
  kill "$_mariadb_pid" 2>/dev/null || true
  local i
  for i in $(seq 1 300); do
    kill -0 "$_mariadb_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$_mariadb_pid" 2>/dev/null || true
  wait "$_mariadb_pid" 2>/dev/null || true
  _mariadb_pid=""
  [ -n "$_mariadb_dir" ] && rm -rf "$_mariadb_dir"
  _mariadb_dir=""
}
