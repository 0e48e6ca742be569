#!/usr/bin/env bash
# The demonstration that scripts/demo runs: the programs, on loopback inside
# netns-run's private namespace, against each other and the packaged servers.
# Each step runs only when its program has been built.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
trap stop_servers EXIT

bin=${SEQIO_PROGRAM_DIR:-$here/../../build/default/programs}

echo "seqio demonstration"

if [[ ! -d "$bin" ]] || [[ -z "$(find "$bin" -maxdepth 1 -type f -perm -u+x -print -quit)" ]]; then
    echo "(no programs built yet in $bin)"
    exit 0
fi

# One step per program follows, each guarded by [[ -x "$bin/NAME" ]].

# locallistener and localsender: the stream pair on a temporary socket path.
if [[ -x "$bin/locallistener" && -x "$bin/localsender" ]]; then
    echo
    echo "== locallistener / localsender"
    local_dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/local.XXXXXX")
    local_path=$local_dir/demo.sock
    "$bin/locallistener" "$local_path" >"$local_dir/listener.out" &
    local_pid=$!
    for ((n = 0; n < 200; n++)); do
        grep -q '^Socket name = ' "$local_dir/listener.out" && break
        sleep 0.05
    done
    "$bin/localsender" "$local_path" hello from the local socket demo
    wait "$local_pid"
    cat "$local_dir/listener.out"
    rm -rf "$local_dir"
fi

# netlistener and netsender: two typed exchanges on the port netlistener picks.
if [[ -x "$bin/netlistener" && -x "$bin/netsender" ]]; then
    echo
    echo "== netlistener / netsender"
    net_dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/net.XXXXXX")
    "$bin/netlistener" >"$net_dir/listener.out" &
    net_pid=$!
    for ((n = 0; n < 200; n++)); do
        grep -q '^listen completes\.$' "$net_dir/listener.out" && break
        sleep 0.05
    done
    net_port=$(sed -n 's/^localport = //p' "$net_dir/listener.out")
    "$bin/netsender" 127.0.0.1 "$net_port" '%d%f%s%c' 42 3.5 hello x
    "$bin/netsender" 127.0.0.1 "$net_port" '100%%:%s' done
    wait "$net_pid"
    echo "-- netlistener printed:"
    cat "$net_dir/listener.out"
    rm -rf "$net_dir"
fi

# dgramlistener and dgramsender: one counted word datagram on UDP port 2000.
if [[ -x "$bin/dgramlistener" && -x "$bin/dgramsender" ]]; then
    echo
    echo "== dgramlistener / dgramsender"
    dgram_dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/dgram.XXXXXX")
    "$bin/dgramlistener" >"$dgram_dir/listener.out" &
    dgram_pid=$!
    for ((n = 0; n < 200; n++)); do
        grep -q '^localport = 2000$' "$dgram_dir/listener.out" && break
        sleep 0.05
    done
    "$bin/dgramsender" 127.0.0.1 2000 hello datagram world
    wait "$dgram_pid"
    echo "-- dgramlistener printed:"
    cat "$dgram_dir/listener.out"
    rm -rf "$dgram_dir"
fi

# docdispatch and mailprobe: two SMTP dialogues with the packaged server.
if [[ -x "$bin/docdispatch" && -x "$bin/mailprobe" ]]; then
    echo
    echo "== docdispatch / mailprobe"
    smtp_dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/smtp.XXXXXX")
    start_smtp "$smtp_dir/mail"
    printf 'A short note.\n.a line with a leading period\n' >"$smtp_dir/note.txt"
    (cd "$smtp_dir" && USER=demo "$bin/docdispatch" '<you@seqio.test>' note.txt)
    printf 'Subject: probe\n\nHello from mailprobe.\n' |
        "$bin/mailprobe" mail.seqio.test '<you@seqio.test>'
    echo "-- delivered:"
    cat "$smtp_dir"/mail/*.eml | tr -d '\r'
    stop_servers
    rm -rf "$smtp_dir"
fi

# fromchild and tochild: a child program's output read, and data written to one.
SEQIO_PROGRAM_DIR=$bin bash "$here/demo_pipes.sh"

# filexfer: logs in to the packaged FTP server and lists its directory.
if [[ -x "$bin/filexfer" ]]; then
    echo
    echo "== filexfer"
    ftp_dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/ftp.XXXXXX")
    mkdir -p "$ftp_dir/root/docs"
    printf 'Hello over FTP.\n' >"$ftp_dir/root/readme.txt"
    start_ftp "$ftp_dir/root" demo demo-password
    passwd=demo-password "$bin/filexfer" testhost.seqio.test demo unused
    stop_servers
    rm -rf "$ftp_dir"
fi

# bounceclient: three strings through inetd's echo service.
if [[ -x "$bin/bounceclient" ]]; then
    echo
    echo "== bounceclient"
    start_echo
    "$bin/bounceclient" testhost.seqio.test 0 hello "echo service"
    stop_servers
fi

# mailsend: two files mailed through the packaged SMTP server.
if [[ -x "$bin/mailsend" ]]; then
    echo
    echo "== mailsend"
    mail_dir=$(mktemp -d "${SEQIO_RUN_DIR:-/tmp}/mailsend.XXXXXX")
    start_smtp "$mail_dir/mail"
    printf 'Subject: first\n\nA line.\n.A line that begins with a period.\n' >"$mail_dir/one.txt"
    printf 'Subject: second\n\nThe second message.\n' >"$mail_dir/two.txt"
    USER=demo HOSTNAME=seqio.test "$bin/mailsend" mail.seqio.test you@seqio.test \
        "$mail_dir/one.txt" "$mail_dir/two.txt"
    echo "-- delivered:"
    for m in "$mail_dir"/mail/*.eml; do
        echo "[$(basename "$m")]"
        tr -d '\r' <"$m"
    done
    stop_servers
    rm -rf "$mail_dir"
fi
