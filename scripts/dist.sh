#!/usr/bin/env bash
# Makes the release archives from the built programs:
#   dist.sh LINUX-PROGRAM WINDOWS-PROGRAM OUT-FOLDER
# writes into OUT-FOLDER
#   tarnix-worker-VERSION-linux-x86_64.tar.gz    the Linux program, stripped
#   tarnix-worker-VERSION-linux-x86_64.debug     its debug information
#   tarnix-worker-VERSION-windows-x86_64.zip     tarnix-worker.exe, stripped
#   tarnix-worker-VERSION-windows-x86_64.debug   its debug information
#   SHA256SUMS                                   over the two archives
# Each stripped program carries a debug link naming its debug file (gdb finds the file beside
# the program). VERSION is what the Linux program says of itself. The archives are
# reproducible: fixed order, owners, modes and times (the commit's time, or SOURCE_DATE_EPOCH).
#
# Before anything is written the Linux program is checked for what the archive promises: it
# needs only the C library, libm and OpenSSL 3, and no C library symbol newer than 2.35.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 LINUX-PROGRAM WINDOWS-PROGRAM OUT-FOLDER" >&2; exit 2; }
linux_program=$(realpath "$1") windows_program=$(realpath "$2") out=$3
here=$(cd "$(dirname "$0")/.." && pwd)
glibc_ceiling=2.35
allowed_libraries="linux-vdso.so.1 libc.so.6 libm.so.6 libssl.so.3 libcrypto.so.3 ld-linux-x86-64.so.2"

say() { echo "dist: $*" >&2; }
fail() { say "$*"; exit 1; }

# Step 1: the version and the archive time.
version=$("$linux_program" version | sed -n -E 's/^tarnix-worker ([^ ]+) .*/\1/p')
[ -n "$version" ] || fail "$linux_program does not say its version"
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 315532800)
fi
export SOURCE_DATE_EPOCH

# Step 2: the Linux program's libraries and C library symbols.
check_linux_program() {
  local lib extra="" newest
  for lib in $(ldd "$1" | awk '{print $1}'); do
    case " $allowed_libraries " in
      *" $(basename "$lib") "*) ;;
      *) extra="$extra $lib" ;;
    esac
  done
  [ -z "$extra" ] || fail "$1 needs libraries beyond the C library, libm and OpenSSL 3:$extra"
  newest=$(objdump -T "$1" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
  [ "$(printf '%s\n%s\n' "$newest" "$glibc_ceiling" | sort -V | tail -1)" = "$glibc_ceiling" ] ||
    fail "$1 uses C library symbols of version $newest, newer than $glibc_ceiling: $(objdump -T "$1" | grep "GLIBC_$newest" | awk '{print $NF}' | tr '\n' ' ')"
}
check_linux_program "$linux_program"

# Step 3: stripped programs with a debug link, and their debug files.
# strip_program OBJCOPY PROGRAM STAGED-PROGRAM DEBUG-FILE (the debug file in the current folder)
strip_program() {
  "$1" --only-keep-debug "$2" "$4"
  "$1" --strip-all --add-gnu-debuglink="$4" "$2" "$3"
}

rm -rf "$out"
mkdir -p "$out"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
linux_name="tarnix-worker-$version-linux-x86_64"
windows_name="tarnix-worker-$version-windows-x86_64"
mkdir -p "$stage/$linux_name" "$stage/$windows_name"
(cd "$out" && strip_program objcopy "$linux_program" "$stage/$linux_name/tarnix-worker" "$linux_name.debug")
(cd "$out" && strip_program x86_64-w64-mingw32-objcopy "$windows_program" \
  "$stage/$windows_name/tarnix-worker.exe" "$windows_name.debug")
chmod 0755 "$stage/$linux_name/tarnix-worker" "$stage/$windows_name/tarnix-worker.exe"
chmod 0644 "$out/$linux_name.debug" "$out/$windows_name.debug"

# Step 4: the archives, each holding one folder with the program.
python3 - "$stage" "$out" "$linux_name" "$windows_name" <<'PY'
import gzip, os, sys, tarfile, time, zipfile
stage, out, linux_name, windows_name = sys.argv[1:]
mtime = int(os.environ["SOURCE_DATE_EPOCH"])

def tar_info(name, mode, kind, size=0):
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.size, info.mtime = kind, mode, size, mtime
    info.uid = info.gid = 0
    info.uname = info.gname = ""
    return info

with open(os.path.join(out, linux_name + ".tar.gz"), "wb") as raw:
    with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=mtime, compresslevel=9) as gz:
        with tarfile.open(fileobj=gz, mode="w", format=tarfile.USTAR_FORMAT) as tar:
            tar.addfile(tar_info(linux_name + "/", 0o755, tarfile.DIRTYPE))
            program = os.path.join(stage, linux_name, "tarnix-worker")
            with open(program, "rb") as f:
                tar.addfile(tar_info(linux_name + "/tarnix-worker", 0o755, tarfile.REGTYPE, os.path.getsize(program)), f)

# Zip times are local times of at least 1980, kept to even seconds.
stamp = time.gmtime(max(mtime, 315532800))[:6]
with zipfile.ZipFile(os.path.join(out, windows_name + ".zip"), "w") as z:
    folder = zipfile.ZipInfo(windows_name + "/", date_time=stamp)
    folder.external_attr = (0o40755 << 16) | 0x10
    z.writestr(folder, b"")
    entry = zipfile.ZipInfo(windows_name + "/tarnix-worker.exe", date_time=stamp)
    entry.external_attr = 0o100755 << 16
    entry.compress_type = zipfile.ZIP_DEFLATED
    with open(os.path.join(stage, windows_name, "tarnix-worker.exe"), "rb") as f:
        z.writestr(entry, f.read(), compresslevel=9)
PY

# Step 5: the checksums.
(cd "$out" && sha256sum "$linux_name.tar.gz" "$windows_name.zip" >SHA256SUMS)
say "wrote $out:"
(cd "$out" && ls -l --time-style=+ . | tail -n +2 | awk '{print "  " $5 "  " $NF}' >&2)
