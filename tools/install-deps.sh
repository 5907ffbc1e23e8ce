#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are missing.
# Runs as root on a fresh Debian 12 machine; elsewhere it only says what is missing.
set -euo pipefail
need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake ninja-build clang libclang-rt-14-dev lld libgtest-dev nlohmann-json3-dev \
         qemu-system-x86 ovmf mtools dosfstools gdisk fdisk efibootmgr xxd ntfs-3g sbsigntool chromium \
         linux-image-amd64 busybox-static cpio; do
  have "$p" || need+=("$p")
done
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "install-deps: missing packages (install them as root): ${need[*]}" >&2
  exit 0
fi
echo "install-deps: installing ${need[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
