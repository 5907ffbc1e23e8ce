#!/usr/bin/env bash
# make run-vm: OVMF in QEMU with the five drivers loaded the way a platform loads them, for a
# person to watch. The machine: a GPT disk whose ESP holds the harness (the platform's POST flow
# for this demo), the drivers, the VM stand-ins (credential store, dialog) and the test OS loader;
# a second GPT disk with a recovery partition (the test OS loader as its recovery boot manager); a
# USB stick; a network card.
#
# A set-up boot, once per machine (again with RUN_VM_FRESH=1), writes the Driver#### options and
# DriverOrder and ZQ_TraceLevel = 2, as an integrator would from a shell. Every later start boots
# the machine: OVMF starts the drivers itself, then the harness runs Sequencer's pass (the lists),
# Gatekeeper's sign-in (type the password, RUN_VM_PASSWORD), Rescuer's recovery launch, and opens
# the firmware's front page, whose Boot Manager shows the options the pass wrote. The drivers'
# decisions appear on the serial console.
#
# Display: a window when $DISPLAY or $WAYLAND_DISPLAY is set (serial console on this terminal as
# well), else the serial console alone on this terminal (-nographic). Quit QEMU with Ctrl-A X on
# the serial console or by closing the window. Files: build/run-vm/.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

why=$(vm_missing_prerequisites)
[ -z "$why" ] || { echo "run-vm: cannot run: $why" >&2; exit 1; }
why=$(vm_missing_images)
[ -z "$why" ] || { echo "run-vm: cannot run: $why" >&2; exit 1; }
for image in ZqVmCredentialStore ZqVmPostDialog; do
  [ -f "$EFI_DIR/$image.efi" ] || { echo "run-vm: not built: $EFI_DIR/$image.efi (run 'make efi')" >&2; exit 1; }
done

dir=${RUN_VM_DIR:-$ZQ_ROOT/build/run-vm}
password=${RUN_VM_PASSWORD:-zq-demo}
mkdir -p "$dir"

disk_args() {
  disk_ide "$1/disk.img" 0 0
  disk_ide "$1/recovery.img" 2
  disk_usb "$1/stick.img"
  VM_DISK_ARGS+=(-netdev user,id=net0 -device virtio-net-pci,netdev=net0,romfile=)
}

build_machine() {
  echo "run-vm: building the machine in $dir"
  rm -f "$dir"/*.img "$dir/vars.fd" "$dir"/*.log "$dir"/report-*.txt
  make_gpt_esp_disk "$dir/disk.img" || return 1
  local esp="$dir/disk.img@@$ESP_OFFSET"
  mcopy -i "$esp" "$EFI_DIR/ZqVmCredentialStore.efi" ::/zqvm/drivers/ZqVmCredentialStore.efi || return 1
  mcopy -i "$esp" "$EFI_DIR/ZqVmPostDialog.efi" ::/zqvm/drivers/ZqVmPostDialog.efi || return 1
  credential_image "$dir/credentials.bin" PowerOnPW "$password" || return 1
  mcopy -i "$esp" "$dir/credentials.bin" ::/zqvm/credentials.bin || return 1
  rm -f "$dir/credentials.bin"
  esp_put_loader "$dir/disk.img" '\EFI\ZQ\LOADER.EFI' || return 1
  make_gpt_loader_disk "$dir/recovery.img" '\EFI\ZQ\SystemRecovery\bootmgfw.efi' || return 1
  make_superfloppy_stick "$dir/stick.img" "$EFI_DIR/ZqVmTinyX64.efi" || return 1
  cp "$OVMF_VARS" "$dir/vars.fd"
  # The set-up boot: Driver#### options, DriverOrder and ZQ_TraceLevel, written by the harness.
  write_scenario_file "$dir/disk.img" decision-trace 0
  VM_BOOT_TIMEOUT=${VM_BOOT_TIMEOUT:-120} run_qemu_boot "$dir" setup
  grep -q "^ZQVM RESULT tracelevel $EFI_SUCCESS_HEX" "$dir/report-setup.txt" &&
    [ "$(grep -c "^ZQVM RESULT driveroption .* $EFI_SUCCESS_HEX" "$dir/report-setup.txt")" -eq 5 ] || {
    echo "run-vm: the set-up boot did not write the Driver#### options (see $dir/serial-setup.log)" >&2
    return 1
  }
  echo "run-vm: Driver#### options and DriverOrder written; ZQ_TraceLevel = 2"
}

if [ "${RUN_VM_FRESH:-0}" != 0 ] || [ ! -f "$dir/vars.fd" ] || [ ! -f "$dir/disk.img" ]; then
  build_machine || exit 1
fi
write_scenario_file "$dir/disk.img" demo 1

VM_DISK_ARGS=()
VM_DISK_COUNT=0
VM_HAVE_AHCI=0
VM_HAVE_XHCI=0
disk_args "$dir"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  view=(-vga std -serial stdio)
  echo "run-vm: the machine's screen is in the QEMU window, its serial console here"
else
  view=(-nographic -serial mon:stdio)
  echo "run-vm: no display: the machine's serial console is this terminal (Ctrl-A X quits)"
fi
echo "run-vm: at the password prompt type the power-on password (RUN_VM_PASSWORD, see README)"
exec qemu-system-x86_64 -machine "$VM_MACHINE" -accel tcg -m 256 -smp 1 -nodefaults -no-reboot \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$OVMF_CODE" \
  -drive if=pflash,format=raw,unit=1,file="$dir/vars.fd" \
  "${VM_DISK_ARGS[@]}" "${view[@]}"
