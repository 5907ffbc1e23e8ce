#!/usr/bin/env python3
"""Builds the recovery disks of the machine files in this folder with the real tools (sfdisk,
sgdisk, mkntfs, mkfs.fat, mtools) and writes the sectors that matter as the disks' "raw" entries:
the partition tables, each NTFS volume's boot sector and its first four MFT records (the fourth is
the volume information record that holds the label), and every sector of a FAT volume that is
not zero (the emulator serves a partition's files from its FAT volume with "files_from_volume").
Everything else of the images is left out (it reads as zeros), so the files stay small.

Run it again after changing a layout: python3 machines/recovery/make_disks.py
Needs the Debian packages fdisk, gdisk, ntfs-3g, dosfstools and mtools."""
import json
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SECTOR = 512


def run(*args, stdin=None):
    subprocess.run(args, input=stdin, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def blank(path, sectors):
    with open(path, "wb") as f:
        f.truncate(sectors * SECTOR)


def sectors_of(path, first, count):
    with open(path, "rb") as f:
        f.seek(first * SECTOR)
        return f.read(count * SECTOR)


def raw_runs(image, ranges):
    """[{"lba", "hex"}] for the non-zero sectors of the given (first, count) ranges, runs joined."""
    out = []
    for first, count in ranges:
        data = sectors_of(image, first, count)
        run_start, run = None, b""
        for i in range(count):
            s = data[i * SECTOR:(i + 1) * SECTOR]
            if any(s):
                if run_start is None:
                    run_start = first + i
                run += s
            elif run_start is not None:
                out.append({"lba": run_start, "hex": run.hex()})
                run_start, run = None, b""
        if run_start is not None:
            out.append({"lba": run_start, "hex": run.hex()})
    return out


def ntfs_volume(image, start, sectors, label):
    """mkntfs on a partition image, copied into the disk image at start; the ranges kept."""
    with tempfile.NamedTemporaryFile(suffix=".ntfs") as part:
        blank(part.name, sectors)
        run("mkntfs", "-F", "-f", "-q", "-L", label, "-s", "512", "-c", "4096", "-p", str(start),
            "-H", "255", "-S", "63", part.name)
        data = open(part.name, "rb").read()
    with open(image, "r+b") as f:
        f.seek(start * SECTOR)
        f.write(data)
    spc = data[0x0D]
    mft = struct.unpack_from("<Q", data, 0x30)[0] * spc
    record = 1 << (0x100 - struct.unpack_from("<H", data, 0x40)[0])
    return [(start, 1), (start + mft, 4 * record // SECTOR)]


def mbr_disk(image, sectors, parts):
    """parts: (start, size, type, label or None); labelled partitions get an NTFS volume."""
    blank(image, sectors)
    table = "label: dos\nlabel-id: 0x5a510001\n" + "".join(
        "start=%d, size=%d, type=%x\n" % (s, n, t) for s, n, t, _ in parts)
    run("sfdisk", "-q", image, stdin=table.encode())
    ranges = [(0, 1)]
    for s, n, _, label in parts:
        if label:
            ranges += ntfs_volume(image, s, n, label)
    return raw_runs(image, ranges)


def gpt_disk(image, sectors, esp_guid, data_guid, disk_guid, files):
    blank(image, sectors)
    run("sgdisk", "-U", disk_guid, "-n", "1:2048:6143", "-t", "1:ef00", "-c", "1:EFI system partition",
        "-u", "1:" + esp_guid, "-n", "2:6144:10239", "-t", "2:0700", "-c", "2:Recovery Tools",
        "-u", "2:" + data_guid, image)
    with tempfile.NamedTemporaryFile(suffix=".fat") as esp:
        blank(esp.name, 4096)
        run("mkfs.fat", "-n", "ZQESP", esp.name)
        with tempfile.TemporaryDirectory() as tree:
            for name in files:
                host = os.path.join(tree, *name.split("\\"))
                os.makedirs(os.path.dirname(host), exist_ok=True)
                with open(host, "wb") as f:
                    f.write(b"MZ")
            run("mcopy", "-s", "-i", esp.name, os.path.join(tree, "EFI"), "::/")
        data = open(esp.name, "rb").read()
    with open(image, "r+b") as f:
        f.seek(2048 * SECTOR)
        f.write(data)
    return raw_runs(image, [(0, 34), (2048, 4096), (sectors - 33, 33)])


def boot_order_list(entries, mode_enabled):
    """The 104-byte vendor boot-order list: Count, Sequence[25], Entry[25], ModeEnabled,
    UserOrdered, Enabled[25]."""
    b = bytearray(104)
    struct.pack_into("<H", b, 0, len(entries))
    for i, e in enumerate(entries):
        b[2 + i] = i + 1
        struct.pack_into("<H", b, 27 + 2 * i, e)
        b[79 + i] = 1
    b[77] = 1 if mode_enabled else 0
    return bytes(b)


def write(name, doc):
    with open(os.path.join(HERE, name), "w") as f:
        json.dump(doc, f, indent=1)
        f.write("\n")


def main():
    with tempfile.TemporaryDirectory() as work:
        img = os.path.join(work, "disk.img")

        # Two SATA disks with MBR tables. The first holds a FAT32-typed (0x0C) partition with an NTFS
        # volume labelled ZQ_RECOVERY, which discovery never examines, and an NTFS data partition;
        # the second disk's NTFS partition is the recovery partition.
        first = mbr_disk(img, 16384, [(2048, 4096, 0x0C, "ZQ_RECOVERY"), (6144, 4096, 0x07, "DATA")])
        second = mbr_disk(img, 16384, [(2048, 4096, 0x07, "ZQ_RECOVERY")])
        write("mbr-ntfs.json", {
            "comment": "MBR disks made by sfdisk with NTFS volumes made by mkntfs (machines/recovery/make_disks.py): "
                  "the recovery partition is the NTFS partition of the second disk, the legacy option of its "
                  "BBS entry is booted with the marker armed.",
            "drivers": ["Rescuer"],
            "moments": ["variable_arch", "drivers", "launch_recovery"],
            "variables": [
                {"name": "BootOrder", "u16": [1]},
                {"name": "Boot0001", "load_option": {
                    "attributes": 1, "description": "Harddisk: ZQ HDD",
                    "file_path_hex": "05010f00 0200 0000 5a5120484444 00 02010c00d041030a00000000 01010600021f 03120a000100ffff0000 7fff0400",
                    "optional_data_hex": "0200", "tag": 16}},
                {"name": "ZQ_UefiBootOrder", "guid": "vendor", "data": boot_order_list([], True).hex()},
                {"name": "ZQ_LegacyBootOrder", "guid": "vendor", "data": boot_order_list([1], True).hex()},
                {"name": "ZQ_BootOptions", "guid": "vendor", "data": "00" * 6},
            ],
            "platform": {
                "legacy_region": True,
                "graphics_modes": [[800, 600], [1920, 1080], [1024, 768]],
                "disks": [
                    {"id": "ssd0", "bus": "sata", "port": 0, "scheme": "mbr", "blocks": 16384,
                     "partitions": [{"start": 2048, "blocks": 4096, "type": 12},
                                    {"start": 6144, "blocks": 4096, "type": 7}],
                     "raw": first},
                    {"id": "ssd1", "bus": "sata", "port": 1, "scheme": "mbr", "blocks": 16384,
                     "partitions": [{"start": 2048, "blocks": 4096, "type": 7}],
                     "raw": second}],
                "csm": {"bbs": [
                    {"index": 1, "bus": 0, "device": 31, "function": 2, "class": 1, "subclass": 6,
                     "device_type": 2, "ibv1": 16, "ibv2": 65535, "description": "ZQ SSD"},
                    {"index": 2, "bus": 0, "device": 31, "function": 2, "class": 1, "subclass": 6,
                     "device_type": 2, "ibv1": 17, "ibv2": 65535, "description": "ZQ HDD"}]},
            },
        })

        # A GPT disk made by sgdisk with a FAT ESP made by mkfs.fat and mtools.
        esp = "0E6A1C55-31B8-4A4E-8D0C-2F1E6B9A7C01"
        data = "7A2D4E11-90B3-4C55-8E21-6B0F3D9C4A02"
        disk = "5D1A7E30-4C2B-4F7E-9A61-0C3B5E7D2A10"
        files = ["EFI\\ZQ\\SystemRecovery\\bootmgfw.efi", "EFI\\Microsoft\\Boot\\bootmgfw.efi"]
        raw = gpt_disk(img, 16384, esp, data, disk, files)
        write("gpt-recovery.json", {
            "comment": "A GPT disk made by sgdisk whose ESP holds both boot managers (the FAT volume made by mkfs.fat "
                  "and mtools, kept whole under \"raw\"). The emulated file system serves the files described "
                  "under \"files\" (images that start); with \"files_from_volume\": true it serves the FAT "
                  "volume's own files, the described ones taking the place of the volume's.",
            "drivers": ["Rescuer"],
            "moments": ["variable_arch", "drivers", "launch_recovery"],
            "platform": {
                "graphics_modes": [[1024, 768], [1920, 1080], [800, 600]],
                "disks": [{"id": "ssd0", "bus": "sata", "port": 0, "scheme": "gpt", "blocks": 16384,
                           "disk_guid": disk,
                           "partitions": [
                               {"type": "esp", "start": 2048, "blocks": 4096, "guid": esp,
                                "name": "EFI system partition",
                                "files": {"\\" + f: {"pe": {"machine": "x64", "subsystem": 10}} for f in files}},
                               {"type": "basic", "start": 6144, "blocks": 4096, "guid": data,
                                "name": "Recovery Tools"}],
                           "raw": raw}],
            },
            # The vendor lists, which the boot policy needs before it boots a recovery option.
            "variables": [
                {"name": "ZQ_UefiBootOrder", "guid": "vendor", "data": boot_order_list([], True).hex()},
                {"name": "ZQ_LegacyBootOrder", "guid": "vendor", "data": boot_order_list([], True).hex()},
                {"name": "ZQ_BootOptions", "guid": "vendor", "data": "00" * 6},
            ],
        })


if __name__ == "__main__":
    main()
