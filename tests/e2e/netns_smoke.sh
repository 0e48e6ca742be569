#!/usr/bin/env bash
# Shows that the end-to-end set-up works before any program is tested:
# the namespace is private, the test names resolve, the well-known ports
# are ours, and the three packaged servers answer on loopback.
# Run as: tests/e2e/netns-run -- bash tests/e2e/netns_smoke.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/servers.sh
source "$here/servers.sh"
trap stop_servers EXIT

py=/usr/bin/python3
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
ok() { echo "ok: $*"; }

[[ "${SEQIO_NETNS:-}" == 1 ]] || fail "not under netns-run"

# Only our own loopback is visible, and it is up.
links=$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')
[[ "$links" == "lo " ]] || fail "interfaces visible: $links"
ip -o link show lo | grep -q 'UP' || fail "lo is not up"
ok "only lo, up"

# The test host names and the machine's own name are 127.0.0.1 first.
# (getent hosts asks as gethostbyname does; `getent ahosts` would set
# AI_ADDRCONFIG, which finds no name but localhost with only a loopback.)
for name in testhost.seqio.test mail.seqio.test news.seqio.test whois.seqio.test \
    whois2.seqio.test names.seqio.test "$(hostname)"; do
    addr=$(getent hosts "$name" | awk 'NR == 1 {print $1}') || true
    [[ "$addr" == 127.0.0.1 ]] || fail "$name resolves to '$addr'"
done
ok "test host names on 127.0.0.1"

for pair in hostnames:101 ftp:21 smtp:25 echo:7 whois:43 nntp:119; do
    svc=${pair%%:*}
    port=$(getent services "$svc/tcp" | awk '{split($2, p, "/"); print p[1]}') || true
    [[ "$port" == "${pair##*:}" ]] || fail "service $svc is '$port'"
done
ok "services database"

# Well-known ports are free to bind here.
"$py" - <<'EOF' || fail "binding well-known ports"
import socket
for port in (7, 21, 25, 43, 101, 119):
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.listen(1)
    s.close()
EOF
ok "well-known ports bind"

work=$SEQIO_RUN_DIR/smoke
mkdir -p "$work/ftp" "$work/mail"
printf 'line one\r\nline two\r\n' >"$work/ftp/known.txt"
head -c 70000 /dev/urandom >"$work/ftp/big.bin"

start_ftp "$work/ftp" tester secret
start_smtp "$work/mail"
start_echo

WORK=$work "$py" - <<'EOF' || fail "talking to the servers"
import ftplib, io, json, os, smtplib, socket

work = os.environ["WORK"]

# FTP in active mode: the server connects back to a port of ours.
ftp = ftplib.FTP()
ftp.connect("testhost.seqio.test", 21, timeout=10)
ftp.login("tester", "secret")
ftp.set_pasv(False)
got = io.BytesIO()
ftp.retrbinary("RETR big.bin", got.write)
assert got.getvalue() == open(os.path.join(work, "ftp/big.bin"), "rb").read(), "RETR"
names = []
ftp.retrlines("LIST", names.append)
assert any(n.endswith("known.txt") for n in names), names
ftp.storbinary("STOR up.txt", io.BytesIO(b"uploaded\r\n"))
ftp.quit()
assert open(os.path.join(work, "ftp/up.txt"), "rb").read() == b"uploaded\r\n", "STOR"
print("ok: ftp (active RETR, LIST, STOR)")

# SMTP: what lands in the mail directory is the data, dot-unstuffed.
body = "Subject: smoke\r\n\r\n.leading dot\r\n..two dots\r\nend\r\n"
with smtplib.SMTP("mail.seqio.test", 25, timeout=10) as s:
    s.helo("client.seqio.test")
    s.sendmail("me@seqio.test", ["you@seqio.test"], body)
eml = open(os.path.join(work, "mail/0001.eml"), "rb").read()
assert eml == body.encode(), eml
env = json.load(open(os.path.join(work, "mail/0001.env")))
assert env["mail_from"] == "me@seqio.test" and env["rcpt_tos"] == ["you@seqio.test"], env
assert env["helo"] == "client.seqio.test", env
print("ok: smtp (message stored as sent)")

# Echo: a large payload comes back whole.
data = os.urandom(100000)
with socket.create_connection(("127.0.0.1", 7), timeout=10) as c:
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
    back = bytearray()
    while chunk := c.recv(65536):
        back += chunk
assert bytes(back) == data, (len(back), len(data))
print("ok: echo (100000 bytes)")
EOF

stop_servers
for port in 7 21 25; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        fail "port $port still answers after stop_servers"
    fi
done
ok "servers stopped"
