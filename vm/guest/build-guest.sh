#!/usr/bin/env bash
# Builds the Linux guest of the os-guest VM scenario from the files of installed Debian packages:
# the kernel of linux-image-amd64 (started through its EFI stub), and an initramfs holding
# busybox-static, efibootmgr with its shared libraries and the loader, and the kernel modules for
# efivarfs, the AHCI disk and the FAT file system (with their dependencies, in load order).
#   vm/guest/build-guest.sh OUT_DIR      -> OUT_DIR/vmlinuz.efi, OUT_DIR/initrd.img
#   vm/guest/build-guest.sh --missing    prints what is missing here, or nothing
# The result is cached: it is rebuilt only when the kernel, a tool or this script changed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The newest installed kernel that has its modules.
guest_kernel() {
  local k
  for k in $(ls -1 /boot/vmlinuz-* 2>/dev/null | sort -V -r); do
    [ -d "/lib/modules/${k#/boot/vmlinuz-}/kernel" ] && { echo "$k"; return; }
  done
}

missing() {
  local m=() t
  [ -n "$(guest_kernel)" ] || m+=("a kernel with its modules (linux-image-amd64)")
  [ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 ||
    m+=("a static busybox (busybox-static)")
  command -v efibootmgr >/dev/null 2>&1 || m+=("efibootmgr")
  for t in cpio gzip modprobe ldd; do command -v "$t" >/dev/null 2>&1 || m+=("$t"); done
  [ ${#m[@]} -eq 0 ] || echo "missing ${m[*]} (tools/install-deps.sh installs them)"
}

if [ "${1:-}" = --missing ]; then
  missing
  exit 0
fi
out=${1:?usage: build-guest.sh OUT_DIR | --missing}
why=$(missing)
[ -z "$why" ] || { echo "build-guest: $why" >&2; exit 1; }

kernel=$(guest_kernel)
kver=${kernel#/boot/vmlinuz-}
efibootmgr=$(command -v efibootmgr)
modules=(efivarfs ahci sd_mod vfat nls_cp437 nls_ascii)
stamp=$(cat "$kernel" /bin/busybox "$efibootmgr" "$here/init" "${BASH_SOURCE[0]}" | sha256sum | cut -c1-16)
if [ -f "$out/stamp" ] && [ "$(cat "$out/stamp")" = "$stamp" ] && [ -s "$out/initrd.img" ]; then
  exit 0
fi

rm -rf "$out"
root="$out/root"
mkdir -p "$root"/{bin,dev,proc,sys,tmp,esp,lib/modules}
cp "$kernel" "$out/vmlinuz.efi"
cp /bin/busybox "$root/bin/busybox"
cp "$here/init" "$root/init"
chmod 755 "$root/init"

# efibootmgr, its libraries and the loader under the paths they are linked for.
cp "$efibootmgr" "$root/bin/efibootmgr"
ldd "$efibootmgr" | awk '$2 == "=>" { print $3 } $1 ~ /^\// { print $1 }' | while read -r lib; do
  [ -f "$lib" ] || continue
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done

# The modules in load order, each once (the init loads them in the order of modules.list). The
# CPU-specific variants of the CRC modules are left out: TCG's CPU may lack their instructions, and
# the generic ones serve.
: >"$root/lib/modules/modules.list"
for m in "${modules[@]}"; do
  modprobe --show-depends -S "$kver" "$m" | awk '$1 == "insmod" { print $2 }'
done | awk '!seen[$0]++ && !/\/arch\/x86\/crypto\//' | while read -r ko; do
  cp "$ko" "$root/lib/modules/"
  basename "$ko" >>"$root/lib/modules/modules.list"
done
grep -q '^efivarfs.ko$' "$root/lib/modules/modules.list" || {
  echo "build-guest: no efivarfs module for $kver" >&2
  exit 1
}

(cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -9) >"$out/initrd.img"
rm -rf "$root"
echo "$stamp" >"$out/stamp"
