# shellcheck shell=bash
# A file whose reading fails part way with a real I/O error, for the tests
# of what a program does with a body it cannot read to its end. Source this
# from a test script that runs under tests/e2e/netns-run (it mounts a disk
# image, seen in that namespace only):
#
#   failing_file DIR CONTENT   mounts a small ext4 disk image of its own on
#                              DIR (created) holding DIR/body, a copy of the
#                              file CONTENT (more than 4096 bytes), on a
#                              device cut short right after the file's first
#                              block: reading its first 4096 bytes works, the
#                              next read fails with EIO, as on a failing disk
#   release_failing_files      unmounts them (the loop devices go with the
#                              mounts; safe to call twice)
#
# Needs root, losetup and mount (mount), mkfs.ext4 and filefrag (e2fsprogs).

FAILING_MOUNTS=()

failing_file() {
    local dir=$1 content=$2 img dev start
    img=$(mktemp "${SEQIO_RUN_DIR:?run this test under tests/e2e/netns-run}/disk.XXXXXX")
    mkdir -p "$dir"
    truncate -s 8M "$img"
    mkfs.ext4 -q -F -b 4096 -O ^has_journal "$img" || return 1
    dev=$(losetup --find --show "$img") || return 1
    if ! mount "$dev" "$dir"; then
        losetup --detach "$dev"
        return 1
    fi
    FAILING_MOUNTS+=("$dir")
    # Detached while mounted: the device goes when the mount goes, even if
    # the test never gets to release it.
    losetup --detach "$dev"
    cp "$content" "$dir/body" && sync "$dir/body" || return 1
    start=$(filefrag -v "$dir/body" | awk '$1 == "0:" { sub(/\.+$/, "", $4); print $4 }')
    [[ "$start" =~ ^[0-9]+$ ]] || return 1
    # Out of the page cache, so that the next read goes to the device; then
    # the device ends right after the file's first block.
    /usr/bin/python3 -c 'import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$dir/body" || return 1
    truncate -s $(((start + 1) * 4096)) "$img"
    losetup --set-capacity "$dev"
}

release_failing_files() {
    local dir
    for dir in "${FAILING_MOUNTS[@]}"; do
        umount "$dir" 2>/dev/null || true
    done
    FAILING_MOUNTS=()
}
