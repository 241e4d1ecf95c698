# A private three-node MariaDB Galera cluster on 127.0.0.1 for the cluster
# bench and the sandbox: each node has its own data directory, socket and
# free ports (client, group communication, incremental and full state
# transfer). The first node starts the cluster with the database, the
# accounts and the schema made by `quillon-api migrate` (build/quillon-api,
# or $QUILLON_API); the others join it by a full state transfer
# through mariabackup, which works when run as root. Source this file, then:
#   galera_start DIR    starts the cluster in DIR and exports
#                       QUILLON_TEST_MYSQL_HOST (the three nodes as
#                       host:port,host:port,host:port), _USER, _PASS, _DB,
#                       _ADMIN_USER, _ADMIN_PASS as scripts/lib/mariadb.sh
#                       does, and GALERA_NODE_HOSTS (the same nodes, one a
#                       word), GALERA_NODE_PIDS
#   galera_kill N       SIGKILLs node N (1..3)
#   galera_restart N    starts node N again (it rejoins by state transfer)
#   galera_node_sql N   runs SQL from standard input on node N as root
#   galera_stop         stops every node it started and removes DIR
# shellcheck shell=bash

_galera_lib="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=db_accounts.sh
. "$_galera_lib/db_accounts.sh"
_galera_dir=""
_galera_pids=("" "" "" "")
_galera_ports=("" "" "" "")
_galera_gports=("" "" "" "")

_galera_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

_galera_provider() {
  local p
  for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so; do
    [ -e "$p" ] && { echo "$p"; return 0; }
  done
  echo "galera: libgalera_smm.so not found (package galera-4)" >&2
  return 1
}

galera_node_sql() {
  mariadb --no-defaults --protocol=socket --socket="$_galera_dir/n$1/mysqld.sock" -uroot "${@:2}"
}

# Writes node N's option file: the cluster address names every node's group
# port; failure detection is quick, as a loopback cluster can afford.
_galera_config() {
  local n="$1" provider="$2" d="$_galera_dir/n$1"
  local as_user=""
  [ "$(id -u)" = 0 ] && as_user="user=root"
  cat >"$d/my.cnf" <<CNF
[mysqld]
$as_user
datadir=$d/data
tmpdir=$d/tmp
socket=$d/mysqld.sock
pid-file=$d/mysqld.pid
log-error=$d/mariadb.log
port=${_galera_ports[$n]}
bind-address=127.0.0.1
skip-name-resolve
innodb-buffer-pool-size=128M
innodb-flush-log-at-trx-commit=2
max-connections=1000
character-set-server=utf8mb4
collation-server=utf8mb4_bin
binlog_format=ROW
default_storage_engine=InnoDB
innodb_autoinc_lock_mode=2
wsrep_on=ON
wsrep_provider=$provider
wsrep_cluster_name=quillon-$(basename "$_galera_dir")
wsrep_cluster_address=gcomm://127.0.0.1:${_galera_gports[1]},127.0.0.1:${_galera_gports[2]},127.0.0.1:${_galera_gports[3]}
wsrep_node_name=n$n
wsrep_node_address=127.0.0.1:${_galera_gports[$n]}
wsrep_node_incoming_address=127.0.0.1:${_galera_ports[$n]}
wsrep_sst_method=mariabackup
wsrep_sst_receive_address=127.0.0.1:${_galera_sstports[$n]}
wsrep_provider_options="gmcast.listen_addr=tcp://127.0.0.1:${_galera_gports[$n]};ist.recv_addr=127.0.0.1:${_galera_istports[$n]};evs.suspect_timeout=PT3S;evs.inactive_timeout=PT5S;evs.inactive_check_period=PT1S;evs.keepalive_period=PT0.5S;gcache.size=64M"
wsrep_slave_threads=4

[sst]
sockopt=",reuseaddr"
CNF
}

# Starts node N (its data directory already made, or empty for a joiner)
# and waits until it is Synced.
_galera_start_node() {
  local n="$1" d="$_galera_dir/n$1"
  shift
  mariadbd --defaults-file="$d/my.cnf" "$@" >>"$d/mariadb.log" 2>&1 &
  _galera_pids[$n]=$!
  local i state
  for i in $(seq 1 900); do
    state="$(galera_node_sql "$n" -N -B -e \
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME='WSREP_LOCAL_STATE_COMMENT'" \
      2>/dev/null || true)"
    [ "$state" = "Synced" ] && return 0
    kill -0 "${_galera_pids[$n]}" 2>/dev/null || break
    sleep 0.2
  done
  echo "galera: node $n did not reach Synced; see $d/mariadb.log" >&2
  return 1
}

galera_start() {
  local dir="$1"
  [ -n "$dir" ] || { echo "galera_start: no directory given" >&2; return 1; }
  mkdir -p "$dir"
  _galera_dir="$(cd "$dir" && pwd)"
  local provider n
  provider="$(_galera_provider)" || return 1
  _galera_sstports=("" "" "" "")
  _galera_istports=("" "" "" "")
  for n in 1 2 3; do
    _galera_ports[$n]="$(_galera_free_port)"
    _galera_gports[$n]="$(_galera_free_port)"
    _galera_istports[$n]="$(_galera_free_port)"
    _galera_sstports[$n]="$(_galera_free_port)"
    mkdir -p "$_galera_dir/n$n/tmp" "$_galera_dir/n$n/data"
    _galera_config "$n" "$provider"
  done

  local as_user=()
  [ "$(id -u)" = 0 ] && as_user=(--user=root)
  if ! mariadb-install-db --no-defaults --datadir="$_galera_dir/n1/data" \
    --tmpdir="$_galera_dir/n1/tmp" "${as_user[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >"$_galera_dir/n1/install.log" 2>&1; then
    echo "mariadb-install-db failed; see $_galera_dir/n1/install.log" >&2
    return 1
  fi
  _galera_start_node 1 --wsrep-new-cluster || return 1

  db_accounts_make galera_node_sql 1 ||
    { echo "creating the cluster accounts failed" >&2; return 1; }
  db_accounts_migrate "127.0.0.1:${_galera_ports[1]}" "$_galera_dir/n1/mariadb.log" ||
    { echo "quillon-api migrate failed; see $_galera_dir/n1/mariadb.log" >&2; return 1; }

  # Joiners one after the other: each takes a full copy from a donor.
  _galera_start_node 2 || return 1
  _galera_start_node 3 || return 1

  db_accounts_export \
    "127.0.0.1:${_galera_ports[1]},127.0.0.1:${_galera_ports[2]},127.0.0.1:${_galera_ports[3]}" \
    "$_galera_dir/n1/mysqld.sock"
  export GALERA_NODE_HOSTS="127.0.0.1:${_galera_ports[1]} 127.0.0.1:${_galera_ports[2]} 127.0.0.1:${_galera_ports[3]}"
  export GALERA_NODE_PIDS="${_galera_pids[1]} ${_galera_pids[2]} ${_galera_pids[3]}"
}

galera_kill() {
  local n="$1"
  [ -n "${_galera_pids[$n]}" ] || return 0
  kill -9 "${_galera_pids[$n]}" 2>/dev/null || true
  wait "${_galera_pids[$n]}" 2>/dev/null || true
  _galera_pids[$n]=""
}

galera_restart() {
  local n="$1"
  [ -z "${_galera_pids[$n]}" ] || return 0
  _galera_start_node "$n"
}

galera_stop() {
  local n i
  for n in 3 2 1; do
    [ -n "${_galera_pids[$n]}" ] || continue
    kill "${_galera_pids[$n]}" 2>/dev/null || true
    for i in $(seq 1 300); do
      kill -0 "${_galera_pids[$n]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "${_galera_pids[$n]}" 2>/dev/null || true
    wait "${_galera_pids[$n]}" 2>/dev/null || true
    _galera_pids[$n]=""
  done
  [ -n "$_galera_dir" ] && rm -rf "$_galera_dir"
  _galera_dir=""
}
