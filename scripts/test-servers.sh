#!/usr/bin/env bash
# Starts or stops the real servers the integration tests talk to, all on 127.0.0.1 in one scratch folder.
#   scripts/test-servers.sh start   # stops leftovers, starts everything, writes $QV_TEST_WORK/env;
#                                   # fails when any server did not start, unless --partial-ok is given
#   scripts/test-servers.sh stop    # stops every server by pid and waits for it to go
# With CI=true a server that does not start makes `start` fail and stops the others, --partial-ok or not;
# otherwise it is left out of the env file (its tests then skip), and `start` fails unless --partial-ok
# was given.
set -uo pipefail

WORK=${QV_TEST_WORK:-/tmp/qv-test-servers}
case "$WORK" in /*) ;; *) WORK="$PWD/$WORK" ;; esac
CERTS=$WORK/certs
ENV_FILE=$WORK/env
FRAG=$WORK/env.d
LOGS=$WORK/logs

PG_PORT=55432
MY_PORT=53306
REDIS_PORT=56379
REDIS_TLS_PORT=56380
REDIS_SMALL_PORT=56381
SSH_PORT=52222
CH_HTTP_PORT=58123
CH_TCP_PORT=59000
MONGO_PORT=57017
SSH_PASSWORD_USER=qvtest

PGBIN=/usr/lib/postgresql/15/bin
PY=/usr/bin/python3

log() { echo "test-servers: $*" >&2; }
is_ci() { [ "${CI:-}" = "true" ]; }

# PID 1 here reaps zombies only every ~2 s, so a zombie counts as gone.
wait_gone() {
  local pid=$1 tries=${2:-300} i st
  for ((i = 0; i < tries; i++)); do
    st=$(awk '/^State:/{print $2}' "/proc/$pid/status" 2>/dev/null) || return 0
    { [ -z "$st" ] || [ "$st" = Z ]; } && return 0
    sleep 0.05
  done
  return 1
}

alive() {
  local st
  st=$(awk '/^State:/{print $2}' "/proc/$1/status" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ]
}

port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits until `cmd...` succeeds, up to $1 tenths of a second.
wait_for() {
  local tries=$1 i; shift
  for ((i = 0; i < tries; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

randpw() { openssl rand -hex 16; }

# Writes one server's variables; only servers that came up get a fragment.
emit() {
  local name=$1; shift
  local kv
  : >"$FRAG/$name.tmp"
  for kv in "$@"; do
    printf "%s='%s'\n" "${kv%%=*}" "${kv#*=}" >>"$FRAG/$name.tmp"
  done
  mv "$FRAG/$name.tmp" "$FRAG/$name"
}

fail() { echo "FAILED: $*"; exit 1; }

# ---------------------------------------------------------------- servers

start_pg() {
  local d=$WORK/pg
  rm -rf "$d"; mkdir -p "$d"; chown postgres:postgres "$d"
  port_busy $PG_PORT && fail "port $PG_PORT already in use"
  printf '%s\n' "$PG_PASSWORD" >"$d/pwfile"; chown postgres "$d/pwfile"; chmod 600 "$d/pwfile"
  runuser -u postgres -- $PGBIN/initdb -D "$d/data" -U postgres --pwfile="$d/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$d/initdb.log" 2>&1 \
    || fail "initdb (see $d/initdb.log)"
  rm -f "$d/pwfile"
  install -o postgres -m 600 "$CERTS/key.pem" "$d/data/server.key"
  install -o postgres -m 644 "$CERTS/cert.pem" "$d/data/server.crt"
  runuser -u postgres -- $PGBIN/pg_ctl -D "$d/data" -l "$d/server.log" -w -t 30 \
    -o "-c listen_addresses=127.0.0.1 -p $PG_PORT -k $d -c max_connections=300 -c ssl=on -c fsync=off -c full_page_writes=off -c synchronous_commit=off" \
    start >"$d/pg_ctl.log" 2>&1 || fail "pg_ctl start (see $d/server.log)"
  emit pg \
    "QV_TEST_PG_URL=postgresql://postgres:$PG_PASSWORD@127.0.0.1:$PG_PORT/postgres" \
    "QV_TEST_PG_HOST=127.0.0.1" "QV_TEST_PG_PORT=$PG_PORT" "QV_TEST_PG_USER=postgres" \
    "QV_TEST_PG_PASSWORD=$PG_PASSWORD" "QV_TEST_PG_DATABASE=postgres" "QV_TEST_PG_CA=$CERTS/cert.pem"
}

start_mysql() {
  local d=$WORK/maria
  rm -rf "$d"; mkdir -p "$d"
  port_busy $MY_PORT && fail "port $MY_PORT already in use"
  mariadb-install-db --no-defaults --datadir="$d/data" --user=root --auth-root-authentication-method=normal \
    --skip-test-db --skip-name-resolve >"$d/install.log" 2>&1 || fail "mariadb-install-db (see $d/install.log)"
  mariadbd --no-defaults --user=root --datadir="$d/data" --bind-address=127.0.0.1 --port=$MY_PORT \
    --socket="$d/sock" --pid-file="$d/pid" --log-error="$d/err.log" --skip-name-resolve \
    --innodb-flush-log-at-trx-commit=0 --innodb-buffer-pool-size=64M \
    --ssl-ca="$CERTS/cert.pem" --ssl-cert="$CERTS/cert.pem" --ssl-key="$CERTS/key.pem" \
    </dev/null >/dev/null 2>&1 &
  wait_for 300 mariadb-admin --no-defaults --socket="$d/sock" -uroot ping || fail "mariadbd did not answer (see $d/err.log)"
  mariadb --no-defaults --socket="$d/sock" -uroot -e \
    "CREATE USER 'qv'@'%' IDENTIFIED BY '$MY_PASSWORD'; GRANT ALL ON *.* TO 'qv'@'%'; CREATE DATABASE qv_test;" \
    || fail "creating the test user"
  emit mysql \
    "QV_TEST_MYSQL_URL=mysql://qv:$MY_PASSWORD@127.0.0.1:$MY_PORT/qv_test" \
    "QV_TEST_MYSQL_HOST=127.0.0.1" "QV_TEST_MYSQL_PORT=$MY_PORT" "QV_TEST_MYSQL_USER=qv" \
    "QV_TEST_MYSQL_PASSWORD=$MY_PASSWORD" "QV_TEST_MYSQL_DATABASE=qv_test" "QV_TEST_MYSQL_CA=$CERTS/cert.pem"
}

start_redis() {
  local d=$WORK/redis
  rm -rf "$d"; mkdir -p "$d"
  port_busy $REDIS_PORT && fail "port $REDIS_PORT already in use"
  port_busy $REDIS_TLS_PORT && fail "port $REDIS_TLS_PORT already in use"
  port_busy $REDIS_SMALL_PORT && fail "port $REDIS_SMALL_PORT already in use"
  # The password goes in through a config file so it never shows in the process list.
  printf 'requirepass %s\n' "$REDIS_PASSWORD" >"$d/auth.conf"; chmod 600 "$d/auth.conf"
  redis-server "$d/auth.conf" --bind 127.0.0.1 --port $REDIS_PORT --daemonize yes --pidfile "$d/plain.pid" \
    --dir "$d" --logfile "$d/plain.log" --save '' --appendonly no || fail "redis-server (plain)"
  redis-server "$d/auth.conf" --bind 127.0.0.1 --port 0 --tls-port $REDIS_TLS_PORT \
    --tls-cert-file "$CERTS/cert.pem" --tls-key-file "$CERTS/key.pem" --tls-ca-cert-file "$CERTS/cert.pem" \
    --tls-auth-clients no --daemonize yes --pidfile "$d/tls.pid" --dir "$d" --logfile "$d/tls.log" \
    --save '' --appendonly no || fail "redis-server (tls)"
  # A server with four numbered databases.
  redis-server "$d/auth.conf" --bind 127.0.0.1 --port $REDIS_SMALL_PORT --databases 4 \
    --daemonize yes --pidfile "$d/small.pid" --dir "$d" --logfile "$d/small.log" --save '' --appendonly no \
    || fail "redis-server (small)"
  REDISCLI_AUTH=$REDIS_PASSWORD wait_for 100 redis-cli -h 127.0.0.1 -p $REDIS_PORT ping || fail "redis (plain) did not answer"
  REDISCLI_AUTH=$REDIS_PASSWORD wait_for 100 redis-cli --tls --cacert "$CERTS/cert.pem" -h 127.0.0.1 -p $REDIS_TLS_PORT ping \
    || fail "redis (tls) did not answer"
  REDISCLI_AUTH=$REDIS_PASSWORD wait_for 100 redis-cli -h 127.0.0.1 -p $REDIS_SMALL_PORT ping || fail "redis (small) did not answer"
  emit redis \
    "QV_TEST_REDIS_URL=redis://:$REDIS_PASSWORD@127.0.0.1:$REDIS_PORT" \
    "QV_TEST_REDIS_HOST=127.0.0.1" "QV_TEST_REDIS_PORT=$REDIS_PORT" "QV_TEST_REDIS_PASSWORD=$REDIS_PASSWORD" \
    "QV_TEST_REDIS_TLS_URL=rediss://:$REDIS_PASSWORD@127.0.0.1:$REDIS_TLS_PORT" \
    "QV_TEST_REDIS_TLS_PORT=$REDIS_TLS_PORT" "QV_TEST_REDIS_CA=$CERTS/cert.pem" \
    "QV_TEST_REDIS_SMALL_URL=redis://:$REDIS_PASSWORD@127.0.0.1:$REDIS_SMALL_PORT"
}

start_ssh() {
  local d=$WORK/sshd
  rm -rf "$d"; mkdir -p "$d"; chmod 700 "$d"
  port_busy $SSH_PORT && fail "port $SSH_PORT already in use"
  mkdir -p /run/sshd
  # Local user for password logins; created once, new password every run.
  if ! id -u $SSH_PASSWORD_USER >/dev/null 2>&1; then
    useradd -m -s /bin/sh $SSH_PASSWORD_USER 2>/dev/null || id -u $SSH_PASSWORD_USER >/dev/null 2>&1 \
      || fail "useradd $SSH_PASSWORD_USER"
  fi
  printf '%s:%s\n' $SSH_PASSWORD_USER "$SSH_PASSWORD" | chpasswd || fail "chpasswd $SSH_PASSWORD_USER"
  ssh-keygen -q -t ed25519 -N '' -C qv-test-host -f "$d/host_ed25519" || fail "ssh-keygen (host)"
  ssh-keygen -q -t ed25519 -N '' -C qv-test-client -f "$d/client_ed25519" || fail "ssh-keygen (client)"
  ssh-keygen -q -t ed25519 -N "$SSH_KEY_PASSPHRASE" -C qv-test-client-enc -f "$d/client_enc_ed25519" \
    || fail "ssh-keygen (encrypted client key)"
  cat "$d/client_ed25519.pub" "$d/client_enc_ed25519.pub" >"$d/authorized_keys"; chmod 600 "$d/authorized_keys"
  cat >"$d/sshd_config" <<CFG
ListenAddress 127.0.0.1
Port $SSH_PORT
HostKey $d/host_ed25519
PidFile $d/sshd.pid
AuthorizedKeysFile $d/authorized_keys
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitEmptyPasswords no
UsePAM no
StrictModes no
AllowTcpForwarding yes
AllowStreamLocalForwarding yes
MaxStartups 100:30:200
Match User $SSH_PASSWORD_USER
  PasswordAuthentication yes
CFG
  /usr/sbin/sshd -t -f "$d/sshd_config" 2>"$d/sshd.log" || fail "sshd -t (see $d/sshd.log)"
  /usr/sbin/sshd -f "$d/sshd_config" -E "$d/sshd.log" || fail "sshd (see $d/sshd.log)"
  wait_for 100 test -s "$d/sshd.pid" || fail "sshd wrote no pid file"
  wait_for 100 port_busy $SSH_PORT || fail "sshd is not listening"
  printf '[127.0.0.1]:%s %s\n' $SSH_PORT "$(cut -d' ' -f1,2 "$d/host_ed25519.pub")" >"$d/known_hosts"
  ssh-agent -a "$d/agent.sock" >"$d/agent.env" 2>/dev/null || fail "ssh-agent"
  sed -n 's/.*SSH_AGENT_PID=\([0-9]*\).*/\1/p' "$d/agent.env" >"$d/agent.pid"
  SSH_AUTH_SOCK=$d/agent.sock ssh-add -q "$d/client_ed25519" 2>/dev/null || fail "ssh-add"
  emit ssh \
    "QV_TEST_SSH_HOST=127.0.0.1" "QV_TEST_SSH_PORT=$SSH_PORT" "QV_TEST_SSH_USER=root" \
    "QV_TEST_SSH_KEY=$d/client_ed25519" "QV_TEST_SSH_PUBKEY=$d/client_ed25519.pub" \
    "QV_TEST_SSH_KEY_ENC=$d/client_enc_ed25519" "QV_TEST_SSH_KEY_PASSPHRASE=$SSH_KEY_PASSPHRASE" \
    "QV_TEST_SSH_PASSWORD_USER=$SSH_PASSWORD_USER" "QV_TEST_SSH_PASSWORD=$SSH_PASSWORD" \
    "QV_TEST_SSH_KNOWN_HOSTS=$d/known_hosts" "QV_TEST_SSH_AGENT_SOCK=$d/agent.sock"
}

start_clickhouse() {
  local d=$WORK/clickhouse hash
  rm -rf "$d"; mkdir -p "$d"/{data,tmp,user_files,format_schemas,log}
  port_busy $CH_HTTP_PORT && fail "port $CH_HTTP_PORT already in use"
  port_busy $CH_TCP_PORT && fail "port $CH_TCP_PORT already in use"
  hash=$(printf '%s' "$CH_PASSWORD" | sha256sum | cut -d' ' -f1)
  cat >"$d/users.xml" <<XML
<?xml version="1.0"?>
<yandex>
<profiles><default><max_memory_usage>2000000000</max_memory_usage></default><readonly><readonly>1</readonly></readonly></profiles>
<users>
  <default><password_sha256_hex>$hash</password_sha256_hex><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></default>
  <qv><password_sha256_hex>$hash</password_sha256_hex><networks><ip>127.0.0.1</ip></networks><profile>default</profile><quota>default</quota></qv>
</users>
<quotas><default><interval><duration>3600</duration><queries>0</queries><errors>0</errors><result_rows>0</result_rows><read_rows>0</read_rows><execution_time>0</execution_time></interval></default></quotas>
</yandex>
XML
  chmod 600 "$d/users.xml"
  cat >"$d/config.xml" <<XML
<?xml version="1.0"?>
<yandex>
<logger><level>information</level><log>$d/log/server.log</log><errorlog>$d/log/err.log</errorlog><size>100M</size><count>1</count><console>0</console></logger>
<http_port>$CH_HTTP_PORT</http_port>
<tcp_port>$CH_TCP_PORT</tcp_port>
<listen_host>127.0.0.1</listen_host>
<path>$d/data/</path>
<tmp_path>$d/tmp/</tmp_path>
<user_files_path>$d/user_files/</user_files_path>
<format_schema_path>$d/format_schemas/</format_schema_path>
<users_config>$d/users.xml</users_config>
<default_profile>default</default_profile>
<default_database>default</default_database>
<timezone>UTC</timezone>
<mark_cache_size>268435456</mark_cache_size>
<uncompressed_cache_size>268435456</uncompressed_cache_size>
<max_concurrent_queries>50</max_concurrent_queries>
<mlock_executable>false</mlock_executable>
</yandex>
XML
  clickhouse-server --config-file="$d/config.xml" --pid-file="$d/ch.pid" </dev/null >"$d/log/stdout.log" 2>&1 &
  echo $! >"$d/bgpid"
  wait_for 300 curl -fsS "http://127.0.0.1:$CH_HTTP_PORT/ping" || fail "clickhouse did not answer (see $d/log/err.log)"
  emit clickhouse \
    "QV_TEST_CLICKHOUSE_URL=http://127.0.0.1:$CH_HTTP_PORT" "QV_TEST_CLICKHOUSE_HOST=127.0.0.1" \
    "QV_TEST_CLICKHOUSE_PORT=$CH_HTTP_PORT" "QV_TEST_CLICKHOUSE_TCP_PORT=$CH_TCP_PORT" \
    "QV_TEST_CLICKHOUSE_USER=qv" "QV_TEST_CLICKHOUSE_PASSWORD=$CH_PASSWORD"
}

start_mongo() {
  local d=$WORK/mongo
  rm -rf "$d"; mkdir -p "$d"
  port_busy $MONGO_PORT && fail "port $MONGO_PORT already in use"
  cat >"$d/mongo_mock.py" <<'PY'
# MongoDB wire-protocol mock (Debian python3-mockupdb): scripted replies, not a database.
import datetime, signal, sys, time
from mockupdb import MockupDB, OpMsg
from bson import ObjectId, Int64, Decimal128

port = int(sys.argv[1])
hello = {'ismaster': True, 'isWritablePrimary': True, 'minWireVersion': 0, 'maxWireVersion': 13,
         'maxBsonObjectSize': 16777216, 'maxMessageSizeBytes': 48000000, 'maxWriteBatchSize': 100000, 'ok': 1}
s = MockupDB(port=port, auto_ismaster=hello)
s.autoresponds('hello', **hello)
s.autoresponds('ping', ok=1)
s.autoresponds('buildinfo', version='5.0.0-mockupdb', versionArray=[5, 0, 0, 0], ok=1)
s.autoresponds('endSessions', ok=1)
docs = [{'_id': ObjectId('65a1b2c3d4e5f60718293a4b'), 'n': Int64(9007199254740993),
         'd': datetime.datetime(2024, 1, 2, 3, 4, 5, 678000), 'dec': Decimal128('1.10'), 'name': 'alice'},
        {'_id': 2, 'name': 'bob'}]
s.autoresponds(OpMsg('find', 'items'), cursor={'id': Int64(0), 'ns': 'probe.items', 'firstBatch': docs}, ok=1)
s.autoresponds('listDatabases', databases=[{'name': 'probe', 'sizeOnDisk': 1, 'empty': False}], totalSize=1, ok=1)
s.autoresponds('listCollections', cursor={'id': Int64(0), 'ns': 'probe.$cmd.listCollections',
               'firstBatch': [{'name': 'items', 'type': 'collection', 'options': {}, 'info': {'readOnly': False}}]}, ok=1)
s.run()
print(f"mockupdb listening on {s.address_string}", flush=True)
signal.signal(signal.SIGTERM, lambda *a: (s.stop(), sys.exit(0)))
while True:
    time.sleep(1)
PY
  $PY "$d/mongo_mock.py" $MONGO_PORT </dev/null >"$d/mock.log" 2>&1 &
  echo $! >"$d/pid"
  wait_for 100 grep -q listening "$d/mock.log" || fail "mockupdb did not start (see $d/mock.log)"
  emit mongo \
    "QV_TEST_MONGO_URL=mongodb://127.0.0.1:$MONGO_PORT/?socketTimeoutMS=3000" \
    "QV_TEST_MONGO_HOST=127.0.0.1" "QV_TEST_MONGO_PORT=$MONGO_PORT"
}

# ---------------------------------------------------------------- start / stop

# name|pid file|process name prefix (from /proc/PID/comm) — the order servers are stopped in.
PIDS=(
  "pg|pg/data/postmaster.pid|postgres"
  "mysql|maria/pid|mariadbd"
  "redis plain|redis/plain.pid|redis-server"
  "redis tls|redis/tls.pid|redis-server"
  "redis small|redis/small.pid|redis-server"
  "sshd|sshd/sshd.pid|sshd"
  "ssh-agent|sshd/agent.pid|ssh-agent"
  "clickhouse|clickhouse/bgpid|clickhouse"
  "mongo mock|mongo/pid|python3"
)

do_stop() {
  local entry name file comm pid sig actual
  local -a waiting=()
  rm -f "$ENV_FILE"
  rm -rf "$FRAG"
  for entry in "${PIDS[@]}"; do
    IFS='|' read -r name file comm <<<"$entry"
    [ -s "$WORK/$file" ] || continue
    pid=$(head -1 "$WORK/$file" | tr -dc 0-9)
    [ -n "$pid" ] || continue
    alive "$pid" || continue
    # Only signal the pid if it is still the process we started (pids get reused).
    actual=$(cat "/proc/$pid/comm" 2>/dev/null || true)
    [[ "$actual" == "$comm"* ]] || continue
    sig=TERM; [ "$name" = pg ] && sig=INT
    kill -$sig "$pid" 2>/dev/null || true
    waiting+=("$pid|$name")
  done
  local rc=0 w
  for w in "${waiting[@]}"; do
    pid=${w%%|*}; name=${w#*|}
    if ! wait_gone "$pid" 300; then
      log "$name (pid $pid) ignored SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      wait_gone "$pid" 100 || { log "$name (pid $pid) still running"; rc=1; }
    fi
  done
  return $rc
}

do_start() {
  do_stop || { log "leftover servers could not be stopped"; return 1; }
  mkdir -p "$WORK" "$FRAG" "$LOGS" "$CERTS"
  chmod 755 "$WORK"
  rm -f "$LOGS"/*.log

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$CERTS/key.pem" \
    -out "$CERTS/cert.pem" -days 30 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" >"$LOGS/openssl.log" 2>&1 \
    || { log "could not make the test certificate (see $LOGS/openssl.log)"; return 1; }
  chmod 600 "$CERTS/key.pem"; chmod 644 "$CERTS/cert.pem"

  PG_PASSWORD=$(randpw); MY_PASSWORD=$(randpw); REDIS_PASSWORD=$(randpw); SSH_PASSWORD=$(randpw)
  SSH_KEY_PASSPHRASE=$(randpw); CH_PASSWORD=$(randpw)

  local -A label=([pg]="PostgreSQL" [mysql]="MariaDB" [redis]="Redis" [ssh]="OpenSSH sshd"
                  [clickhouse]="ClickHouse" [mongo]="MongoDB mock")
  local order=(pg mysql redis ssh clickhouse mongo) s
  local -A jobs=()
  for s in "${order[@]}"; do
    # fd 9 is the lock; the servers must not inherit it.
    ( "start_$s" ) >"$LOGS/$s.log" 2>&1 9>&- &
    jobs[$s]=$!
  done
  local failed=()
  for s in "${order[@]}"; do
    wait "${jobs[$s]}"
    if [ ! -s "$FRAG/$s" ]; then
      failed+=("$s")
      log "${label[$s]} did not start: $(tail -1 "$LOGS/$s.log" 2>/dev/null) (log: $LOGS/$s.log)"
    fi
  done

  {
    echo "# Test servers started by scripts/test-servers.sh on $(date -u +%FT%TZ)."
    for s in "${order[@]}"; do [ -s "$FRAG/$s" ] && cat "$FRAG/$s"; done
  } >"$ENV_FILE.tmp"
  chmod 600 "$ENV_FILE.tmp"
  mv "$ENV_FILE.tmp" "$ENV_FILE"

  if [ ${#failed[@]} -gt 0 ]; then
    if is_ci; then
      log "CI: stopping, because these servers did not start: ${failed[*]}"
      do_stop
      return 1
    fi
    log "warning: left out of $ENV_FILE (their tests will skip): ${failed[*]}"
  fi
  log "started $(( ${#order[@]} - ${#failed[@]} ))/${#order[@]} servers; env file: $ENV_FILE"
  # `make test` runs what it can locally; asked for on its own, a server that did not start fails.
  if [ ${#failed[@]} -gt 0 ] && [ "$PARTIAL_OK" != 1 ]; then return 1; fi
}

PARTIAL_OK=0

main() {
  local cmd=${1:-}
  case "$cmd" in
    start|stop) ;;
    *) echo "usage: $0 start [--partial-ok]|stop" >&2; exit 2 ;;
  esac
  if [ "${2:-}" = --partial-ok ] && [ "$cmd" = start ]; then PARTIAL_OK=1
  elif [ -n "${2:-}" ]; then echo "usage: $0 start [--partial-ok]|stop" >&2; exit 2; fi
  [ "$(id -u)" -eq 0 ] || { log "must run as root (servers run under their own users where needed)"; exit 1; }
  mkdir -p "$(dirname "$WORK")"
  exec 9>"$WORK.lock"
  flock -w 120 9 || { log "another start/stop holds $WORK.lock"; exit 1; }
  if [ "$cmd" = start ]; then do_start; else do_stop; fi
}

main "$@"
