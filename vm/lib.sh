#!/usr/bin/env bash
# Shared pieces of the VM runner: prerequisites, disk images, one QEMU boot, and the assertions
# that scenario files use on the harness report. Sourced by run-scenario.sh.

ZQ_ROOT=${ZQ_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
EFI_DIR=${EFI_DIR:-$ZQ_ROOT/build/efi}
VM_OUT=${VM_OUT:-$ZQ_ROOT/build/vm}
OVMF_CODE=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
OVMF_VARS=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
# Per boot; a boot that goes past it counts as hung. Generous, since several QEMUs share the CPUs.
VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-180}
# The machine type and any further QEMU options of every boot (use_secure_boot_firmware sets both).
VM_MACHINE=q35
VM_MACHINE_ARGS=()
ZQ_DRIVERS=(Sequencer QuickStart Rescuer Configurator Gatekeeper)

# The ESP starts at 1 MiB on every disk image built here (sector 2048).
ESP_OFFSET=1048576

# Prints why the VM suite cannot run here, or nothing when it can.
vm_missing_prerequisites() {
  local missing=()
  local tool
  for tool in qemu-system-x86_64 mformat mcopy mmd mkfs.fat sgdisk sfdisk timeout; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  [ -r "$OVMF_CODE" ] || missing+=("$OVMF_CODE")
  [ -r "$OVMF_VARS" ] || missing+=("$OVMF_VARS")
  [ ${#missing[@]} -eq 0 ] || echo "missing ${missing[*]} (tools/install-deps.sh installs them)"
}

# Prints the firmware images that are not built yet, or nothing.
vm_missing_images() {
  local missing=() name
  for name in ZqVmHarness ZqVmTinyX64 ZqVmTinyIa32 ZqVmTestLoader "${ZQ_DRIVERS[@]}"; do
    [ -f "$EFI_DIR/$name.efi" ] || missing+=("$EFI_DIR/$name.efi")
  done
  [ ${#missing[@]} -eq 0 ] || echo "not built: ${missing[*]} (run 'make efi')"
}

# make_gpt_esp_disk IMAGE [PARTITION_GUID]: a 64 MiB GPT disk whose only partition is a FAT ESP
# holding the harness as \EFI\BOOT\BOOTX64.EFI and the drivers under \zqvm\drivers. With
# PARTITION_GUID the partition gets that unique GUID (sgdisk picks a random one otherwise).
make_gpt_esp_disk() {
  local image=$1 guid=${2:-} esp="$1.esp"
  rm -f "$image" "$esp"
  truncate -s 64M "$image"
  local unique=()
  [ -z "$guid" ] || unique=(-u 1:"$guid")
  # (sgdisk's -q drops the new table together with the messages: only redirect them.)
  sgdisk -o -n 1:2048:+48M -t 1:ef00 -c 1:"ZQ ESP" "${unique[@]}" "$image" >/dev/null 2>&1 || return 1
  sgdisk -i 1 "$image" 2>/dev/null | grep -q "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" || {
    echo "make_gpt_esp_disk: no ESP in the partition table of $image" >&2
    return 1
  }
  if [ -n "$guid" ] && ! sgdisk -i 1 "$image" 2>/dev/null | grep -qi "unique GUID: $guid"; then
    echo "make_gpt_esp_disk: partition 1 of $image did not get GUID $guid" >&2
    return 1
  fi
  truncate -s 48M "$esp"
  mkfs.fat -F 16 -n ZQESP "$esp" >/dev/null || return 1
  mmd -i "$esp" ::/EFI ::/EFI/BOOT ::/zqvm ::/zqvm/drivers || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmHarness.efi" ::/EFI/BOOT/BOOTX64.EFI || return 1
  local name
  for name in "${ZQ_DRIVERS[@]}"; do
    mcopy -i "$esp" "$EFI_DIR/$name.efi" "::/zqvm/drivers/$name.efi" || return 1
  done
  dd if="$esp" of="$image" bs=1M seek=1 conv=notrunc status=none || return 1
  rm -f "$esp"
}

# fat_volume_with_default_file VOLUME SIZE LABEL FILE: a FAT16 file system image of SIZE (truncate
# syntax) whose \EFI\BOOT\BOOTX64.EFI is FILE.
fat_volume_with_default_file() {
  local volume=$1 size=$2 label=$3 file=$4
  rm -f "$volume"
  truncate -s "$size" "$volume"
  mkfs.fat -F 16 -n "$label" "$volume" >/dev/null || return 1
  mmd -i "$volume" ::/EFI ::/EFI/BOOT || return 1
  mcopy -i "$volume" "$file" ::/EFI/BOOT/BOOTX64.EFI
}

# make_mbr_fat_disk IMAGE FILE DISK_SIGNATURE: a 32 MiB disk with an MBR partition table (disk
# signature DISK_SIGNATURE, 8 hex digits) whose one FAT16 partition (type 0x0E, from sector 2048)
# holds FILE as \EFI\BOOT\BOOTX64.EFI.
make_mbr_fat_disk() {
  local image=$1 file=$2 signature=$3 volume="$1.part"
  rm -f "$image"
  truncate -s 32M "$image"
  printf 'label: dos\nlabel-id: 0x%s\nstart=2048, type=e\n' "$signature" | sfdisk -q "$image" >/dev/null 2>&1 || {
    echo "make_mbr_fat_disk: sfdisk failed on $image" >&2
    return 1
  }
  fat_volume_with_default_file "$volume" 31M ZQMBR "$file" || return 1
  dd if="$volume" of="$image" bs=1M seek=1 conv=notrunc status=none || return 1
  rm -f "$volume"
}

# make_mbr_ntfs_disk IMAGE LABEL: a 16 MiB disk with an MBR partition table (sfdisk) whose one
# partition (type 0x07, from sector 2048) holds an NTFS volume made by mkntfs with that label.
make_mbr_ntfs_disk() {
  local image=$1 label=$2 volume="$1.part"
  command -v mkntfs >/dev/null 2>&1 || {
    echo "make_mbr_ntfs_disk: mkntfs missing (Debian package ntfs-3g; tools/install-deps.sh)" >&2
    return 1
  }
  rm -f "$image" "$volume"
  truncate -s 16M "$image"
  printf 'label: dos\nlabel-id: 0x5a51dd01\nstart=2048, size=30720, type=7\n' | sfdisk -q "$image" >/dev/null 2>&1 || return 1
  truncate -s 15M "$volume"
  mkntfs -F -f -q -L "$label" -s 512 -p 2048 -H 255 -S 63 "$volume" >/dev/null 2>&1 || return 1
  dd if="$volume" of="$image" bs=1M seek=1 conv=notrunc status=none || return 1
  rm -f "$volume"
}

# make_superfloppy_stick IMAGE FILE: a 16 MiB USB-stick image without a partition table (one FAT16
# file system over the whole medium) holding FILE as \EFI\BOOT\BOOTX64.EFI.
make_superfloppy_stick() {
  fat_volume_with_default_file "$1" 16M ZQSTICK "$2"
}

# esp_put_loader IMAGE PATH [STATUS] [FILE]: puts the test OS loader (ZqVmTestLoader.efi, or FILE)
# at PATH (e.g. '\EFI\ZQ\LOADER.EFI' or /EFI/ZQ/LOADER.EFI) on the ESP of IMAGE (the partition at
# 1 MiB), making the directories on the way. With STATUS (hex, e.g. 800000000000000E) it also
# writes PATH.status, the status the loader returns; without it an old PATH.status is removed.
esp_put_loader() {
  local image=$1 path=${2//\\//} status=${3:-} file=${4:-$EFI_DIR/ZqVmTestLoader.efi}
  [ "${path:0:1}" = / ] || path=/$path
  local dir=${path%/*} part="" sub
  local IFS=/
  for sub in ${dir#/}; do
    part+=/$sub
    mmd -i "$image@@$ESP_OFFSET" "::$part" 2>/dev/null || true
  done
  unset IFS
  mcopy -o -i "$image@@$ESP_OFFSET" "$file" "::$path" || return 1
  if [ -n "$status" ]; then
    local tmp
    tmp=$(mktemp)
    printf '%s\n' "$status" >"$tmp"
    mcopy -o -i "$image@@$ESP_OFFSET" "$tmp" "::$path.status" || { rm -f "$tmp"; return 1; }
    rm -f "$tmp"
  else
    mdel -i "$image@@$ESP_OFFSET" "::$path.status" 2>/dev/null || true
  fi
}

# make_gpt_loader_disk IMAGE PATH [STATUS] [PARTITION_GUID]: a 32 MiB GPT disk whose only
# partition is a FAT ESP (from sector 2048) holding just the test OS loader at PATH (see
# esp_put_loader); with PARTITION_GUID the partition gets that unique GUID.
make_gpt_loader_disk() {
  local image=$1 path=$2 status=${3:-} guid=${4:-} esp="$1.esp"
  rm -f "$image" "$esp"
  truncate -s 32M "$image"
  local unique=()
  [ -z "$guid" ] || unique=(-u 1:"$guid")
  sgdisk -o -n 1:2048:+24M -t 1:ef00 -c 1:"ZQ LOADER" "${unique[@]}" "$image" >/dev/null 2>&1 || return 1
  truncate -s 24M "$esp"
  mkfs.fat -F 16 -n ZQLOADER "$esp" >/dev/null || return 1
  dd if="$esp" of="$image" bs=1M seek=1 conv=notrunc status=none || return 1
  rm -f "$esp"
  esp_put_loader "$image" "$path" "$status"
}

# loader_field REPORT KEY N [WHICH]: field N (1 = the first after KEY) of the WHICH-th (default 1)
# "ZQVM LOADER KEY" line of a report, i.e. of the WHICH-th start of a test loader; empty when there
# is none.
loader_field() {
  awk -v k="$2" -v n="$3" -v w="${4:-1}" '$2 == "LOADER" && $3 == k && ++seen == w { print $(n + 3); exit }' "$1"
}

# write_scenario_file IMAGE SCENARIO BOOT: the harness's \zqvm\scenario.txt for one boot.
write_scenario_file() {
  local image=$1 scenario=$2 boot=$3 tmp
  tmp=$(mktemp)
  printf 'scenario=%s\nboot=%s\n' "$scenario" "$boot" >"$tmp"
  mcopy -o -i "$image@@$ESP_OFFSET" "$tmp" ::/zqvm/scenario.txt
  rm -f "$tmp"
}

# ---- Disks on the QEMU command line -------------------------------------------------------------
# A scenario's disk_args DIR calls these to describe its disks; each appends to VM_DISK_ARGS. The
# optional BOOTINDEX makes the disk a boot device in that place (the ESP disk.img needs 0).
VM_DISK_ARGS=()
VM_DISK_COUNT=0
VM_HAVE_AHCI=0
VM_HAVE_XHCI=0

_vm_drive() {
  VM_DISK_COUNT=$((VM_DISK_COUNT + 1))
  VM_DRIVE_ID=disk$VM_DISK_COUNT
  VM_DISK_ARGS+=(-drive if=none,id=$VM_DRIVE_ID,format=raw,file="$1")
}
_vm_bootindex() { [ -z "${1:-}" ] || echo ",bootindex=$1"; }

# disk_ide IMAGE PORT [BOOTINDEX]: a disk on port PORT (0-5) of the chipset's own AHCI controller
# (00:1f.2), shown as Pci(0x1F,0x2)/Sata(PORT,...).
disk_ide() {
  _vm_drive "$1"
  VM_DISK_ARGS+=(-device "ide-hd,drive=$VM_DRIVE_ID,bus=ide.$2$(_vm_bootindex "${3:-}")")
}

# disk_ahci IMAGE PORT [BOOTINDEX]: a disk on port PORT (0-5) of an added AHCI controller.
disk_ahci() {
  if [ $VM_HAVE_AHCI -eq 0 ]; then
    VM_DISK_ARGS+=(-device ahci,id=ahci)
    VM_HAVE_AHCI=1
  fi
  _vm_drive "$1"
  VM_DISK_ARGS+=(-device "ide-hd,drive=$VM_DRIVE_ID,bus=ahci.$2$(_vm_bootindex "${3:-}")")
}

# disk_nvme IMAGE [BOOTINDEX]: an NVMe controller of its own with the image as namespace 1.
disk_nvme() {
  _vm_drive "$1"
  VM_DISK_ARGS+=(-device "nvme,serial=ZQNVME$VM_DISK_COUNT,drive=$VM_DRIVE_ID$(_vm_bootindex "${2:-}")")
}

# disk_usb IMAGE [BOOTINDEX]: a removable USB mass-storage device on an xHCI controller.
disk_usb() {
  if [ $VM_HAVE_XHCI -eq 0 ]; then
    VM_DISK_ARGS+=(-device qemu-xhci,id=xhci)
    VM_HAVE_XHCI=1
  fi
  _vm_drive "$1"
  VM_DISK_ARGS+=(-device "usb-storage,bus=xhci.0,drive=$VM_DRIVE_ID,removable=on$(_vm_bootindex "${2:-}")")
}

# display_std_vga: a standard VGA adapter, so that OVMF publishes graphics output on the console
# (the command line has -nodefaults: no display adapter otherwise).
display_std_vga() {
  VM_DISK_ARGS+=(-vga std)
}

# screendump_when_ready DIR BOOT FILE: for a scenario's during_boot hook. Waits for the harness's
# "ZQVM SCREEN" line on the boot's serial log, then has QEMU's monitor write the screen to FILE as
# PNG. Gives up (without a file) when the line does not come within the boot's time-out.
screendump_when_ready() {
  local dir=$1 boot=$2 file=$3 waited=0
  until grep -aq 'ZQVM SCREEN' "$dir/serial-$boot.log" 2>/dev/null; do
    sleep 1
    waited=$((waited + 1))
    [ $waited -lt "$VM_BOOT_TIMEOUT" ] || return 1
  done
  python3 - "$dir/monitor-$boot.sock" "$file" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.settimeout(10)
s.sendall(("screendump %s -f png\n" % sys.argv[2]).encode())
time.sleep(2)
s.close()
PY
}

# The default: the ESP disk on port 0 of the chipset's AHCI controller.
disk_args() { disk_ide "$1/disk.img" 0 0; }

# run_qemu_boot DIR BOOT: one boot of the machine in DIR (disk.img, the other disks of disk_args,
# vars.fd). Writes DIR/serial-BOOT.log and DIR/report-BOOT.txt (the ZQVM lines). Returns 0 when QEMU
# exited by itself within the time-out, 124 on time-out, QEMU's status otherwise.
run_qemu_boot() {
  local dir=$1 boot=$2
  local log="$dir/serial-$boot.log"
  rm -f "$log"
  VM_DISK_ARGS=()
  VM_DISK_COUNT=0
  VM_HAVE_AHCI=0
  VM_HAVE_XHCI=0
  disk_args "$dir"
  local status=0 hook="" helper=""
  # The disk part of the command line first, so that a boot can be repeated by hand.
  echo "disks: ${VM_DISK_ARGS[*]}" >"$dir/qemu-$boot.log"
  local monitor=() interactive=() debugcon=()
  # VM_DEBUGCON=1: the firmware's own debug port (0x402) into DIR/debugcon-BOOT.log.
  [ "${VM_DEBUGCON:-0}" = 0 ] || debugcon=(-debugcon file:"$dir/debugcon-$boot.log" -global isa-debugcon.iobase=0x402)
  if declare -F "interact_boot_$boot" >/dev/null; then
    # A scenario that talks to the machine while it runs (interact_boot_<n> DIR PORT LOG: keys by
    # sendkey, pictures by screendump) gets a VGA display and a monitor on a local TCP port.
    VM_MONITOR_PORT=$((20000 + (RANDOM % 20000)))
    interactive=(-vga std -monitor "tcp:127.0.0.1:$VM_MONITOR_PORT,server,nowait"
                 -qmp "tcp:127.0.0.1:$((VM_MONITOR_PORT + 1)),server,nowait")
  elif declare -F during_boot >/dev/null; then
    # A scenario's during_boot DIR BOOT runs beside QEMU, with the monitor on DIR/monitor-BOOT.sock.
    monitor=(-monitor unix:"$dir/monitor-$boot.sock",server,nowait)
    during_boot "$dir" "$boot" &
    hook=$!
  fi
  timeout --kill-after=5 "$VM_BOOT_TIMEOUT" qemu-system-x86_64 \
    -machine "$VM_MACHINE" -accel tcg -m 256 -smp 1 -nodefaults -display none -no-reboot "${VM_MACHINE_ARGS[@]}" \
    -drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE" \
    -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
    "${VM_DISK_ARGS[@]}" "${monitor[@]}" "${interactive[@]}" "${debugcon[@]}" \
    -serial file:"$log" \
    >>"$dir/qemu-$boot.log" 2>&1 &
  local qemu=$!
  if [ ${#interactive[@]} -gt 0 ]; then
    "interact_boot_$boot" "$dir" "$VM_MONITOR_PORT" "$log" >>"$dir/qemu-$boot.log" 2>&1 &
    helper=$!
  fi
  wait $qemu || status=$?
  if [ -n "$helper" ]; then kill "$helper" 2>/dev/null; wait "$helper" 2>/dev/null; fi
  if [ -n "$hook" ]; then kill "$hook" 2>/dev/null; wait "$hook" 2>/dev/null; fi
  { echo "===== boot $boot ====="; cat "$log" 2>/dev/null; echo; } >>"$dir/serial.log"
  # Report lines: everything from "ZQVM " to the end of its line, without carriage returns.
  grep -a -o 'ZQVM .*' "$log" 2>/dev/null | tr -d '\r' >"$dir/report-$boot.txt" || true
  return $status
}

# ---- Secure Boot ---------------------------------------------------------------------------------
# The test key of the distribution's OVMF package: its firmware images with Secure Boot on and that
# key enrolled in PK, KEK and db, the private key and certificate to sign with (Debian: ovmf, and
# sbsigntool for sbsign). The key's passphrase is the one the package documents (README.Debian).
SB_OVMF_CODE=${SB_OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd}
SB_OVMF_VARS=${SB_OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd}
SB_KEY=${SB_KEY:-/usr/share/ovmf/PkKek-1-snakeoil.key}
SB_CERT=${SB_CERT:-/usr/share/ovmf/PkKek-1-snakeoil.pem}
SB_KEY_PASSPHRASE=${SB_KEY_PASSPHRASE:-snakeoil}

# Prints what Secure Boot scenarios lack here, or nothing.
sb_missing_prerequisites() {
  local missing=() f
  for f in sbsign sbverify openssl; do command -v "$f" >/dev/null 2>&1 || missing+=("$f"); done
  for f in "$SB_OVMF_CODE" "$SB_OVMF_VARS" "$SB_KEY" "$SB_CERT"; do [ -r "$f" ] || missing+=("$f"); done
  [ ${#missing[@]} -eq 0 ] || echo "missing ${missing[*]} (tools/install-deps.sh installs sbsigntool and ovmf)"
}

# use_secure_boot_firmware: the boots of this scenario run the Secure Boot firmware (it needs SMM
# and a secure flash) on a copy of its variable store. Call it at the top of a scenario file.
use_secure_boot_firmware() {
  OVMF_CODE=$SB_OVMF_CODE
  OVMF_VARS=$SB_OVMF_VARS
  VM_MACHINE=q35,smm=on
  VM_MACHINE_ARGS=(-global driver=cfi.pflash01,property=secure,value=on)
}

# sign_efi_images OUT NAME...: signed copies of $EFI_DIR/NAME.efi in OUT, checked with sbverify. The
# key is used from the package where it is installed; its decrypted form lives only in a private
# temporary file for the time of the signing.
sign_efi_images() {
  local out=$1 name key status=0
  shift
  local why
  why=$(sb_missing_prerequisites)
  [ -z "$why" ] || { echo "sign_efi_images: $why" >&2; return 1; }
  mkdir -p "$out"
  key=$(umask 077 && mktemp)
  if ! openssl pkey -in "$SB_KEY" -passin "pass:$SB_KEY_PASSPHRASE" -out "$key" 2>/dev/null; then
    rm -f "$key"
    echo "sign_efi_images: cannot read $SB_KEY" >&2
    return 1
  fi
  for name in "$@"; do
    sbsign --key "$key" --cert "$SB_CERT" --output "$out/$name.efi" "$EFI_DIR/$name.efi" >/dev/null 2>&1 &&
      sbverify --cert "$SB_CERT" "$out/$name.efi" >/dev/null 2>&1 || { echo "sign_efi_images: $name failed" >&2; status=1; }
  done
  rm -f "$key"
  return $status
}

# ---- Credential-store records and secrets for the Gatekeeper scenarios -------------------------
# hex_to_file HEX FILE: writes the bytes of a hex string.
hex_to_file() { printf "$(printf '%s' "$1" | sed 's/../\\x&/g')" >"$2"; }

# ucs2_hex TEXT [CHARS]: UCS-2 (little-endian) hex of ASCII TEXT, zero-padded to CHARS characters.
ucs2_hex() {
  local text=$1 chars=${2:-0} out="" i
  for ((i = 0; i < ${#text}; ++i)); do out+=$(printf '%02x00' "'${text:i:1}"); done
  for ((i = ${#text}; i < chars; ++i)); do out+="0000"; done
  printf '%s' "$out"
}

# le_hex VALUE BYTES: VALUE as BYTES little-endian bytes of hex.
le_hex() {
  local v=$1 n=$2 out="" i
  for ((i = 0; i < n; ++i)); do out+=$(printf '%02x' $(((v >> (8 * i)) & 255))); done
  printf '%s' "$out"
}

# credential_image FILE NAME PASSWORD [NAME PASSWORD ...]: the stand-in credential store's image
# (fakes/credential_store.h) with one firmware record per NAME (ids 1, 2, ... in order, empty
# domain, "AdminPW" with administrator rights) whose password is kept as SHA-256 of a random salt
# and the UCS-2 text: what ZqVmCredentialStore.efi loads from \zqvm\credentials.bin. Only the
# hashes go to the VM.
credential_image() {
  local file=$1 count=$(( ($# - 1) / 2 )) id=1 body="" salt hash role zeros128
  shift
  zeros128=$(printf '%0256d' 0)
  while [ $# -ge 2 ]; do
    salt=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
    hash=$(hex_to_file "$salt$(ucs2_hex "$2")" /dev/stdout | sha256sum | cut -c1-64)
    role=0
    [ "$1" = AdminPW ] && role=2
    body+="$(le_hex "$id" 8)$(ucs2_hex "$1" 21)$(ucs2_hex "" 65)$(le_hex "$role" 4)$(le_hex 0 4)"
    body+="$(le_hex 1 8)$salt$hash$(le_hex 0 8)$zeros128"
    id=$((id + 1))
    shift 2
  done
  hex_to_file "515a4353$(le_hex 1 4)$(le_hex "$count" 4)$(le_hex 0 4)$body" "$file"
}

# obfuscated_hex TEXT: the bytes of TEXT XORed with 0x5A, as hex (\zqvm\secret.txt of the memory
# scan: the scanner never holds the text itself).
obfuscated_hex() {
  local text=$1 i
  for ((i = 0; i < ${#text}; ++i)); do printf '%02x' $(($(printf '%d' "'${text:i:1}") ^ 0x5A)); done
}

# ---- Talking to a running machine (interact_boot_<n>) ------------------------------------------
# wait_screen LOG N [SECONDS]: waits until the serial log shows its Nth "ZQVM SCREEN" line (a
# dialog drawn and waiting for keys); fails after SECONDS (default 120).
wait_screen() {
  local log=$1 n=$2 limit=${3:-120} waited=0 seen
  while :; do
    seen=$(grep -a -c 'ZQVM SCREEN' "$log" 2>/dev/null)
    [ "${seen:-0}" -ge "$n" ] && break
    sleep 0.5
    waited=$((waited + 1))
    [ $waited -ge $((limit * 2)) ] && { echo "wait_screen: no screen $n"; return 1; }
  done
  sleep 1  # let the drawing reach the display
}

# wait_line LOG PATTERN [SECONDS]: waits until the serial log has a line matching PATTERN (grep -E);
# fails after SECONDS (default 120).
wait_line() {
  local log=$1 pattern=$2 limit=${3:-120} waited=0
  until grep -aEq "$pattern" "$log" 2>/dev/null; do
    sleep 0.5
    waited=$((waited + 1))
    [ $waited -ge $((limit * 2)) ] && { echo "wait_line: no '$pattern'"; return 1; }
  done
  return 0
}

# monitor PORT COMMAND...: one QEMU monitor command.
monitor() {
  local port=$1
  shift
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  printf '%s\n' "$*" >&3
  # The monitor's answer (banner, echo, errors) goes to the boot's QEMU log.
  timeout 2 cat <&3 | tr -d '\r' | grep -av '^QEMU\|^(qemu)\s*$' || true
  exec 3>&-
}

# screendump_png PORT FILE: the display as a PNG (through QMP on PORT + 1: the human monitor of
# this QEMU writes only PPM).
screendump_png() {
  exec 4<>"/dev/tcp/127.0.0.1/$(($1 + 1))" || return 1
  printf '{"execute": "qmp_capabilities"}\n' >&4
  printf '{"execute": "screendump", "arguments": {"filename": "%s", "format": "png"}}\n' "$2" >&4
  timeout 3 cat <&4 | grep -a '"error"' || true
  exec 4>&-
  [ -s "$2" ] || echo "screendump_png: no $2"
}

# quit_qemu PORT: ends QEMU (through QMP on PORT + 1), for a machine that halts instead of
# shutting down.
quit_qemu() {
  exec 4<>"/dev/tcp/127.0.0.1/$(($1 + 1))" || return 1
  printf '{"execute": "qmp_capabilities"}\n' >&4
  printf '{"execute": "quit"}\n' >&4
  timeout 3 cat <&4 | grep -a '"error"' || true
  exec 4>&-
}

# type_text PORT TEXT [ENTER]: the text by sendkey (letters, digits, '-', '.', space), then Enter
# (ENTER 0: without it).
type_text() {
  local port=$1 text=$2 enter=${3:-1} i c key
  exec 3<>"/dev/tcp/127.0.0.1/$port" || return 1
  for ((i = 0; i < ${#text}; ++i)); do
    c=${text:i:1}
    case "$c" in
      [a-z0-9]) key=$c ;;
      [A-Z]) key="shift-${c,,}" ;;
      -) key=minus ;;
      .) key=dot ;;
      ' ') key=spc ;;
      *) echo "type_text: no key for '$c'"; exec 3>&-; return 1 ;;
    esac
    printf 'sendkey %s\n' "$key" >&3
    sleep 0.2
  done
  [ "$enter" = 0 ] || printf 'sendkey ret\n' >&3
  sleep 0.5
  exec 3>&-
}

# press_key PORT KEY: one key by its QEMU name (ret, esc, f7, down, ...).
press_key() { monitor "$1" sendkey "$2"; }

# pictures_of_screens DIR PORT LOG NAME...: for an interact_boot_<n> hook of a scenario whose harness
# shows one form after another: for each NAME in turn, waits for the harness's next "ZQVM SCREEN"
# line, gives the browser time to draw (software emulation is slow; SETUP_DRAW_WAIT seconds), saves
# the screen as DIR/NAME.png and presses Escape, which ends that showing.
pictures_of_screens() {
  local dir=$1 port=$2 log=$3 n=0 name
  shift 3
  for name in "$@"; do
    n=$((n + 1))
    wait_screen "$log" "$n" 240 || return 1
    sleep "${SETUP_DRAW_WAIT:-6}"
    screendump_png "$port" "$dir/$name.png"
    press_key "$port" esc
  done
}

# expect_distinct_pictures WHAT NAME...: every DIR/NAME.png of the scenario was kept and no two are
# the same picture (a form that did not draw repeats the one before or the empty console).
expect_distinct_pictures() {
  local what=$1 name sums=()
  shift
  for name in "$@"; do
    if [ -s "$VM_DIR/$name.png" ]; then
      sums+=("$(md5sum <"$VM_DIR/$name.png" | cut -d' ' -f1)")
    else
      vm_fail "no picture $name.png"
    fi
  done
  expect_equal "distinct $what pictures" "$#" "$(printf '%s\n' "${sums[@]}" | sort -u | wc -l)"
}

# ---- Assertions for scenario files --------------------------------------------------------------
# Each records a failure in VM_FAILURES (and prints it) instead of stopping, so that one run shows
# every mismatch. REPORT is the report file of the boot being checked.
VM_FAILURES=()

vm_fail() {
  VM_FAILURES+=("$*")
  echo "  FAIL: $*"
}

# check_store_dump_boot: a boot of a store-dump scenario (harness sequencer-pass) ran Sequencer's
# pass to its end and reported the store the firmware left before it (VARBEFORE lines).
check_store_dump_boot() {
  expect_line "DRIVER Sequencer $EFI_SUCCESS_HEX $EFI_SUCCESS_HEX"
  expect_line "RESULT bootstatus.install $EFI_SUCCESS_HEX"
  grep -qE '^ZQVM VARBEFORE ' "$REPORT" || vm_fail "no VARBEFORE lines in the report"
  expect_line "DONE $EFI_SUCCESS_HEX"
}

# expect_line REGEX: a report line matches ^ZQVM REGEX$.
expect_line() {
  grep -Eq "^ZQVM $1\$" "$REPORT" || vm_fail "no line matching 'ZQVM $1' in $REPORT"
}

# expect_no_line REGEX
expect_no_line() {
  if grep -Eq "^ZQVM $1\$" "$REPORT"; then vm_fail "unexpected line matching 'ZQVM $1' in $REPORT"; fi
}

# report_field REGEX N: field N (1 = the kind) of the first line matching ^ZQVM REGEX.
report_field() {
  grep -E "^ZQVM $1" "$REPORT" | head -n1 | awk -v n="$2" '{ print $(n + 1) }'
}

# expect_equal WHAT EXPECTED ACTUAL
expect_equal() {
  [ "$2" = "$3" ] || vm_fail "$1: expected '$2', got '$3'"
}

# var_data GUID NAME: the hex data of a reported variable (empty when absent).
var_data() {
  awk -v g="$1" -v n="$2" '$2 == "VAR" && $3 == g && $4 == n { print $6; exit }' "$REPORT"
}

# var_attrs GUID NAME
var_attrs() {
  awk -v g="$1" -v n="$2" '$2 == "VAR" && $3 == g && $4 == n { print $5; exit }' "$REPORT"
}

# le16_hex XXXX: a 16-bit number given as 4 hex digits as little-endian lower-case hex ("0003" -> "0300").
le16_hex() { local h=${1,,}; echo "${h:2:2}${h:0:2}"; }

# le16_list HEX: a hex string of 16-bit little-endian words as "0001 0003 ..." (upper case).
le16_list() {
  local hex=$1 out=() i
  for ((i = 0; i + 4 <= ${#hex}; i += 4)); do out+=("${hex:i+2:2}${hex:i:2}"); done
  echo "${out[*]^^}"
}

GLOBAL_GUID=8BE4DF61-93CA-11D2-AA0D-00E098032B8C
VENDOR_GUID=FB3B9ECE-4ABA-4933-B49D-B4D67D892351
FACTORY_GUID=20AB3EB1-3C8F-4A4C-B87E-372426066D97
EFI_SUCCESS_HEX=0000000000000000
