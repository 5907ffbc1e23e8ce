#!/usr/bin/env python3
"""Writes the seed inputs in fuzz/seeds/<target>/: one well-formed input (and a near miss or two)
per fuzz target, so that a short run already starts past the magic numbers and reaches the deep
paths. The files are checked in; run this again after changing a target's input layout."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def guid(d1, d2, d3, d4):
    return struct.pack("<IHH", d1, d2, d3) + bytes(d4)


MEMORY_TYPE_INFORMATION = guid(0x4C19049F, 0x4137, 0x4DD3, [0x9C, 0x10, 0x8B, 0x97, 0xA8, 0x3F, 0xFD, 0xFA])


def node(t, s, payload=b""):
    return struct.pack("<BBH", t, s, 4 + len(payload)) + payload


END_INSTANCE = node(0x7F, 0x01)
END_ENTIRE = node(0x7F, 0xFF)


def hard_drive(number, signature):
    return node(4, 1, struct.pack("<IQQ", number, 2048, 4096) + signature + bytes([2, 2]))


def pci(dev, fn):
    return node(1, 1, bytes([fn, dev]))


def entries(pairs):
    return b"".join(struct.pack("<II", t, p) for t, p in pairs)


def op(code, body=b"", scope=False):
    return bytes([code, (2 + len(body)) | (0x80 if scope else 0)]) + body


def question(prompt, help_, qid, store, offset, flags):
    return struct.pack("<HHHHHB", prompt, help_, qid, store, offset, flags)


IFR_EXTENSION = guid(0x0F0B1735, 0x87A0, 0x4193, [0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE])
SETUP_CLASS = guid(0x93039971, 0x8545, 0x4B04, [0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E])
VENDOR = guid(0xFB3B9ECE, 0x4ABA, 0x4933, [0xB4, 0x9D, 0xB4, 0xD6, 0x7D, 0x89, 0x23, 0x51])
END = op(0x29)


def form_package(ifr):
    return struct.pack("<I", (4 + len(ifr)) | (0x02 << 24)) + ifr


def sample_ifr():
    body = op(0x0E, guid(0x61F90F18, 0x922D, 0x4F5A, [0xBA, 0x21, 0x5D, 0x11, 0xED, 0x8D, 0xD1, 0xD5])
              + struct.pack("<HHB", 2, 3, 1) + SETUP_CLASS, True)
    body += op(0x5F, IFR_EXTENSION + struct.pack("<BH", 3, 0))               # class
    body += op(0x5C, struct.pack("<HH", 4, 0)) + op(0x5C, struct.pack("<HH", 5, 1))
    body += op(0x24, VENDOR + struct.pack("<HH", 9, 104) + b"ZQ_UefiBootOrder\0")
    body += op(0x01, struct.pack("<HH", 2, 6), True)
    body += op(0x0A, b"", True) + op(0x12, struct.pack("<HH", 0x3002, 1))     # suppress-if
    body += op(0x05, question(7, 8, 0x3002, 9, 0, 4) + bytes([0, 0, 1, 1]), True)
    body += op(0x09, struct.pack("<HBBB", 9, 0x10, 0, 0)) + op(0x09, struct.pack("<HBBB", 10, 0, 0, 1)) + END + END
    body += op(0x5F, IFR_EXTENSION + struct.pack("<BH", 0, 4)) + op(0x5F, IFR_EXTENSION + struct.pack("<BH", 0, 0xFFFF))
    body += op(0x23, question(11, 12, 0x3107, 9, 2, 4) + bytes([25, 0]), True)
    body += op(0x09, struct.pack("<HBBB", 13, 0x04, 0, 1)) + op(0x09, struct.pack("<HBBB", 14, 0x04, 0, 2)) + END
    body += op(0x0F, question(15, 16, 0x3108, 0, 0, 0) + struct.pack("<H", 2))
    body += END + END
    return body


def ucs2(text):
    return (text + "\0").encode("utf-16-le")


def load_option(attributes, description, path, optional=b"", tag=None):
    data = struct.pack("<IH", attributes, len(path)) + ucs2(description) + path + optional
    if tag is not None:
        data += struct.pack("<II", tag, 0x5A515349)
    return data


SATA_DISK = node(2, 1, struct.pack("<II", 0x0A0341D0, 0)) + pci(0x17, 0) + node(3, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0))
AUTO_MARKER = bytes.fromhex("4eac0881119f594d850ee21a522c59b2")


def recovery_disk():
    """Block 0: an MBR entry (type 0x07, start 1); block 1: an NTFS boot sector (512-byte sectors,
    one per cluster, MFT at cluster 2, 1 KiB records); block 9: the volume information record with
    the label."""
    image = bytearray(10 * 512)
    image[0x1BE + 4] = 0x07
    struct.pack_into("<I", image, 0x1BE + 8, 1)
    boot = 512
    image[boot + 3:boot + 11] = b"NTFS    "
    struct.pack_into("<H", image, boot + 0x0B, 512)
    image[boot + 0x0D] = 1
    struct.pack_into("<Q", image, boot + 0x30, 2)
    struct.pack_into("<H", image, boot + 0x40, 0xF6)
    label = "ZQ_RECOVERY".encode("utf-16-le") + b"\0\0"
    image[9 * 512 + 100:9 * 512 + 100 + len(label)] = label
    return struct.pack("<HI", 256, 10000) + bytes(image)


def level0(features, length=None):
    body = b"".join(struct.pack(">HBB", code, 0x10, len(data)) + data for code, data in features)
    total = 48 + len(body)
    header = struct.pack(">I", (total - 4) if length is None else length) + bytes(44)
    return header + body


def seeds():
    # Configuration header: a request for ZQ_BootOptions with an element, and one cut in the name.
    request = ("GUID=ce9e3bfbba4a3349b49db4d67d892351&NAME=" +
               "".join("%04x" % ord(c) for c in "ZQ_BootOptions") + "&PATH=0104140000&OFFSET=0002&WIDTH=0001")
    yield "config_header", "request", request.encode("utf-16-le")
    yield "config_header", "odd_name", request[:50].encode("utf-16-le")

    # Device paths: a SATA disk, a short-form hard drive and file path, two instances.
    loader = node(4, 4, ucs2("\\EFI\\BOOT\\BOOTX64.EFI"))
    yield "device_path", "sata", SATA_DISK + END_ENTIRE
    yield "device_path", "short_form", hard_drive(1, bytes(range(16))) + loader + END_ENTIRE
    yield "device_path", "two_instances", SATA_DISK + END_INSTANCE + pci(0x1F, 6) + END_ENTIRE

    # Load options: a tagged device option, one without the trailer, one with a path list.
    yield "load_option", "tagged", load_option(1, "Internal Disk", SATA_DISK + END_ENTIRE, AUTO_MARKER, 0x9013)
    yield "load_option", "no_trailer", load_option(1, "OS Boot Manager", hard_drive(1, bytes(16)) + loader + END_ENTIRE,
                                                   b"OSLOADER\0")
    yield "load_option", "two_instances", load_option(0, "", SATA_DISK + END_INSTANCE + SATA_DISK + END_ENTIRE, tag=0)

    # Variable records (fuzz/fuzz_variables.h): selector, 16-bit length, bytes. Selectors: 0 the
    # vendor UEFI list, 1 the legacy list, 2 BootOrder, 3 ZQ_SecurityOptions, 4 BootNext, 6.. Boot0000...
    def record(selector, data):
        return bytes([selector]) + struct.pack("<H", len(data)) + data

    uefi = bytearray(104)
    struct.pack_into("<HBB", uefi, 0, 2, 2, 1)      # Count 2, Sequence 2,1: a pending reordering
    struct.pack_into("<HH", uefi, 27, 1, 2)
    uefi[77] = 1
    uefi[79:81] = b"\1\1"
    security = bytes.fromhex("08000001000000010000000100000000")
    order = struct.pack("<HH", 1, 2)
    yield "startup_decision", "pending_reorder", (record(0, bytes(uefi)) + record(1, bytes(104)) + record(2, order) +
                                                  record(3, security))
    yield "startup_decision", "no_legacy_list", record(0, bytes(uefi)) + record(2, order)
    tagged = load_option(1, "Internal Disk", SATA_DISK + END_ENTIRE, AUTO_MARKER, 0x9013)
    plain = load_option(1, "Second", SATA_DISK + END_ENTIRE)
    yield "collect_options", "next_and_order", (record(2, order) + record(4, struct.pack("<H", 2)) + record(7, tagged) +
                                                record(8, plain))
    yield "collect_options", "order_only", record(2, struct.pack("<HHH", 1, 7, 1)) + record(7, tagged)

    # Backups (selector 14 "Boot00000001", 15 "Boot00000002"): operations first (count, then bytes:
    # bits 0-1 restore/copy/copy/delete, bit 2 backup 2, bits 4-6 the Boot#### number).
    yield "option_backup", "restore", bytes([1, 0x00]) + record(14, tagged) + record(7, plain)
    yield "option_backup", "copy_then_restore", bytes([3, 0x15, 0x04, 0x07]) + record(7, tagged)
    yield "option_backup", "corrupt_backup", bytes([2, 0x00, 0x03]) + record(14, tagged[:9]) + record(15, plain)

    # SMM communication region table: message size, walk limit, header, descriptors (index 0 is
    # never taken; 1 too small, 2 reserved, 3 conventional and large enough).
    def descriptor(kind, start, pages, size=40):
        return struct.pack("<IIQQQQ", kind, 0, start, 0, pages, 0) + bytes(size - 40)
    regions = [descriptor(7, 0x1000, 16), descriptor(7, 0x2000, 1), descriptor(0, 0x3000, 16), descriptor(7, 0x4000, 4)]
    yield "smm_region", "third_fits", struct.pack("<QI", 9000, 64) + struct.pack("<IIII", 1, 4, 40, 0) + b"".join(regions)
    wide = [descriptor(7, 0x1000 * (i + 1), 4, 48) for i in range(3)]
    yield "smm_region", "wide_descriptors", struct.pack("<QI", 100, 1024) + struct.pack("<IIII", 1, 3, 48, 0) + b"".join(wide)

    # Inventory records: count, head link, then per record link, slot, name selector (links modulo
    # count + 2: a record, count = the head, count + 1 = null).
    def device(link, slot, name):
        return struct.pack("<BHB", link, slot, name)
    yield "inventory", "numbered", bytes([3, 0]) + device(1, 2, 0) + device(2, 1, 0) + device(3, 0, 4)
    yield "inventory", "cycle", bytes([2, 0]) + device(1, 1, 4) + device(0, 1, 5)
    # ... then flags, the option's name selector, the protected table's count and its names.
    yield "inventory", "protected", (bytes([1, 1]) + device(1, 1, 0) + bytes([0, 1]) + struct.pack("<H", 3) +
                                     bytes([3, 0, 1]))

    # Description builders: flags (1 USB owns the path), disk-info kind (0 IDE, 1 AHCI, 2 SCSI,
    # 3 NVMe), claimed data size, the three USB string lengths, the name length, the data length,
    # then the data, the strings and the name.
    def described(flags, kind, claimed, data, strings=("", "", ""), name=""):
        head = struct.pack("<BBH", flags, kind, claimed) + bytes(len(t) for t in strings)
        head += struct.pack("<HH", len(name), len(data))
        return head + data + "".join(strings).encode() + name.encode()
    identify = bytearray(512)
    model = b"ZQ  SSD 512GB".ljust(40)
    for i in range(0, 40, 2):
        identify[54 + i], identify[54 + i + 1] = model[i + 1], model[i]
    yield "boot_description", "ata", described(0, 1, 512, bytes(identify))
    inquiry = bytearray(96)
    inquiry[8:16] = b"ZQ      "
    inquiry[16:32] = b"Virtual CD      "
    yield "boot_description", "scsi_usb", described(1, 2, 96, bytes(inquiry), ("ZQ Corp", "USB  Stick", "0042"))
    yield "boot_description", "nvme", described(0, 3, 0, b"", name="ZQ NVMe 1TB   - SN 12345  ")
    # Flag 0x20: the handle's path follows as nodes (type, subtype, body length, body); 0x40: no
    # block I/O. With another disk-info kind (4) the path kind decides the chain.
    def kind_node(t, s, body=b""):
        return bytes([t, s, len(body)]) + body
    root = kind_node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
    yield "boot_description", "path_ipv4", described(0x20, 4, 0, b"") + root + kind_node(1, 1, bytes([0, 0x19])) + \
        kind_node(3, 0x0B, bytes(28)) + kind_node(3, 0x0C, bytes(23))
    yield "boot_description", "path_floppy", described(0x60, 4, 0, b"") + kind_node(2, 1, struct.pack("<II", 0x060441D0, 0))
    yield "boot_description", "path_controller", described(0x30, 4, 0, b"") + root + kind_node(1, 5, bytes(4)) + \
        kind_node(3, 0x11, bytes(4))

    # File information records: flags, probe size, reported size, read count, file-path nodes - 1,
    # the 80-byte record (Size, FileSize, PhysicalSize, three times, Attribute), the content.
    def file_info(flags, probe, reported, count, nodes, file_size, attribute, content):
        record = struct.pack("<QQQ", 80, file_size, file_size) + bytes(48) + struct.pack("<Q", attribute)
        return struct.pack("<BHHHB", flags, probe, reported, count, nodes) + record + content
    yield "file_info", "image", file_info(0x20, 90, 90, 0, 2, 64, 0, b"MZ" + bytes(62))
    yield "file_info", "short_read", file_info(0, 80, 80, 10, 0, 64, 0, b"MZ" + bytes(8))
    yield "file_info", "directory", file_info(0x20, 90, 90, 0, 1, 64, 0x10, b"")

    # BBS table: count, option selector, recovery path kind (0 SATA, 1 NVMe, 2 vendor, 3 none),
    # SATA port and multiplier, the controller's bus/device/function, the 69-byte entries, then
    # variable records (BootOrder and legacy Boot#### options naming entries by index).
    def bbs_entry(priority, bus, dev, fn, cls, sub, device_type, ibv1, ibv2):
        e = bytearray(69)
        struct.pack_into("<HIIIBB", e, 0, priority, bus, dev, fn, cls, sub)
        struct.pack_into("<H", e, 20, device_type)
        struct.pack_into("<II", e, 61, ibv1, ibv2)
        return bytes(e)
    table = (bbs_entry(0xFFFF, 0, 0, 0, 0, 0, 0, 0, 0) + bbs_entry(0xFFFE, 0, 0x1F, 2, 1, 6, 2, 0x10, 0xFFFF) +
             bbs_entry(5, 0, 0x1D, 0, 1, 8, 2, 0, 1))
    def legacy(description, index, device_type=2):
        bbs = node(5, 1, struct.pack("<HH", device_type, 0) + description.encode() + b"\0")
        return load_option(1, description, bbs + END_ENTIRE, struct.pack("<H", index))
    options = record(2, struct.pack("<HH", 1, 2)) + record(7, legacy("ZQ SSD", 1)) + record(8, legacy("ZQ NVMe", 2))
    yield "bbs_table", "sata", struct.pack("<BBBHHBBB", 3, 0, 0, 0, 0xFFFF, 0, 0x1F, 2) + table + options
    yield "bbs_table", "nvme", struct.pack("<BBBHHBBB", 3, 1, 1, 0, 0, 0, 0x1D, 0) + table + options

    # Legacy options against the BBS table: flags (1 no CSM, 2 a root bridge, 4 in a variable
    # snapshot), PCI functions (bus, device, function, flags: 1 no path, 2 a legacy ROM, 4
    # GetLocation fails, 8 none), disks (controller, kind 0 AHCI / 1 NVMe / 2 USB, port or
    # namespace, multiplier), the legacy region (length, bytes), entries (priority 0 unprioritised
    # / 1 do-not-boot / 2 ignore / 3 0xFFFD / 4.. a priority, PCI function, type 0 disk / 1 CD /
    # 2 network / 3 USB, kind 1 SATA / 2 NVMe, IBV1, IBV2, status flags, string offsets), stored
    # options (slot, entry, change 1 flags / 2 index / 4 description / 8 adopted / 16 device
    # option / 32 inactive / 64 with backup, extra, device key), BootOrder, variable records.
    def lo_entry(priority, pci_sel, type_sel, kind, ibv1, ibv2, status, mfg, desc):
        return struct.pack("<BBBBBBHBB", priority, pci_sel, type_sel, kind, ibv1, ibv2, status, mfg, desc)
    region = bytearray(32)
    region[1:4], region[4:8], region[8:12] = b"ZQ\0", b"SSD\0", b"PXE\0"
    ignored = lo_entry(2, 7, 0, 0, 0, 0, 0, 0, 0)
    table = ignored + lo_entry(0, 0, 0, 1, 0, 0xFF, 0, 1, 4) + ignored * 19 + lo_entry(0, 1, 2, 0, 0, 0, 0, 0, 8)
    stored = bytes([0, 1, 0, 0, 0,  1, 1, 1, 1, 0,  2, 21, 2, 23, 0,  3, 1, 8 | 32, 0, 3,  4, 1, 4, 0, 0])
    yield "legacy_options", "sata_nic", (bytes([2, 2, 0, 0x1F, 2, 0, 0, 0x19, 0, 2, 1, 0, 0, 0, 0xFF, 32]) +
                                         bytes(region) + bytes([22]) + table + bytes([5]) + stored +
                                         bytes([6, 0, 1, 2, 3, 4, 9]))
    table = ignored + lo_entry(4, 0, 0, 2, 0, 1, 0x0300, 1, 0) + ignored * 16 + lo_entry(0, 1, 3, 0, 0, 0, 0, 0, 4)
    stored = bytes([1, 1, 1 | 8 | 64, 0, 5,  2, 18, 2, 20, 0])
    yield "legacy_options", "nvme_usb", (bytes([4, 2, 0, 0x1D, 0, 0, 0, 0x14, 0, 0, 1, 0, 1, 1, 0, 32]) +
                                         bytes(region) + bytes([19]) + table + bytes([2]) + stored +
                                         bytes([2, 1, 2]))

    # 21 entries of one disk, in a snapshot: more new options than the store has room for (the
    # refused ones must leave BootOrder again).
    yield "legacy_options", "full_store", bytes.fromhex("34292929000000" "00ee")

    # Fast-boot handover: flags (1 legacy present), region pages, the handler's status, then
    # records: selector (0 UEFI marshal, 1 legacy marshal, 2 UEFI map, 3 legacy map), length, bytes.
    marshal = ucs2("HDD:SATA:1\tZQ SSD\r\nNETWORK:EMBEDDED:1\tPXE\r\n")
    disk0 = struct.pack("<Q", 1) + ucs2("PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)")
    yield "handover", "both", (struct.pack("<BBQ", 1, 1, 0) + record(0, marshal) + record(1, marshal) +
                               record(2, disk0) + record(3, disk0))
    yield "handover", "odd_marshal", struct.pack("<BBQ", 0, 2, 0x8000000000000002) + record(0, marshal[:-3]) + record(2, disk0)

    # Disk-0 maps: the count, then that many NUL-terminated UCS-2 strings.
    texts = ["PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)", "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)"]
    yield "disk0_map", "two", struct.pack("<Q", 2) + b"".join(ucs2(t) for t in texts)
    yield "disk0_map", "empty", struct.pack("<Q", 0)

    # Recovery label scan: a disk whose one NTFS entry holds the label, and the same with a
    # clusters-per-record value whose high byte is set.
    disk = recovery_disk()
    yield "recovery_label", "labelled", disk
    bad = bytearray(disk)
    bad[6 + 512 + 0x41] = 1
    yield "recovery_label", "high_byte", bytes(bad)

    # TCG answers: a supported-protocol list, a Level 0 discovery with locking on, an oversized one.
    yield "tcg_discovery", "protocols", bytes(6) + struct.pack(">H", 3) + bytes([0, 1, 2])
    locking = bytes([0x03]) + bytes(11)
    yield "tcg_discovery", "opal", level0([(0x0001, bytes(12)), (0x0002, locking), (0x0203, bytes(16))])
    yield "tcg_discovery", "oversized", level0([(0x0002, locking)], 0xFFFFFFFF)

    # IFR: a form set with the usual op-codes, and the same package cut inside its last op-code.
    package = form_package(sample_ifr())
    yield "ifr", "form_set", package
    yield "ifr", "cut", package[:-3]

    # HDDP cache: two instances and a single one.
    a = node(2, 1, struct.pack("<II", 0x0A0341D0, 0)) + pci(0x1F, 2) + node(3, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0))
    b = node(2, 1, struct.pack("<II", 0x0A0341D0, 0)) + pci(0x1D, 0) + node(3, 5, bytes([1, 0]))
    hd = hard_drive(1, bytes(range(16)))
    yield "hddp_cache", "two", a + hd + END_INSTANCE + b + hd + END_ENTIRE
    yield "hddp_cache", "one", a + hd + END_ENTIRE

    # Default file: an x64 EFI application, and an EBC one near the end of the file.
    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x80)
    pe = bytearray(264)
    pe[0:4] = b"PE\0\0"
    struct.pack_into("<H", pe, 4, 0x8664)
    struct.pack_into("<H", pe, 24, 0x20B)
    struct.pack_into("<H", pe, 24 + 68, 10)
    yield "default_file", "x64", bytes(dos) + bytes(0x80 - 64) + bytes(pe)
    pe32 = bytearray(pe[:96])
    struct.pack_into("<H", pe32, 4, 0x0EBC)
    struct.pack_into("<H", pe32, 24, 0x10B)
    yield "default_file", "ebc_short", bytes(dos) + bytes(0x80 - 64) + bytes(pe32)

    # HOB list: name to look for, then hand-off table, a GUID HOB with it, another, the end.
    data = entries([(6, 0x80), (5, 0x100), (15, 0)])
    guid_hob = struct.pack("<HHI", 4, 24 + len(data), 0) + MEMORY_TYPE_INFORMATION + data
    other = struct.pack("<HHI", 4, 32, 0) + bytes(range(16, 32)) + bytes(8)
    end_offset = 56 + len(other) + len(guid_hob)
    phit = struct.pack("<HHIII", 1, 56, 0, 9, 0) + struct.pack("<QQQQQ", 0, 0, 0, 0, end_offset)
    yield "hob_list", "found", MEMORY_TYPE_INFORMATION + phit + other + guid_hob + struct.pack("<HHI", 0xFFFF, 8, 0)

    # Memory-type information: flags (reset policy, variable present), counts, arrays, variable.
    reserved = [(6, 0x80), (5, 0x100), (0, 4), (15, 0)]
    used = [(5, 0x400), (6, 0x10), (15, 0)]
    stored = entries(reserved)
    yield "memory_type_information", "grow", bytes([0x11, len(reserved), len(used)]) + entries(reserved) + entries(used) + stored
    yield "memory_type_information", "defaults", bytes([0x04, len(reserved), len(used)]) + entries(reserved) + entries(used)

    # Legacy description: flags, text size, the entry (strings at 0000:0010 and 0000:0020), region.
    entry = bytearray(69)
    struct.pack_into("<HH", entry, 16, 0x10, 0)   # manufacturer
    struct.pack_into("<H", entry, 20, 0x03)       # CD-ROM
    struct.pack_into("<HH", entry, 28, 0x20, 0)   # description
    region = bytearray(64)
    region[0x10:0x10 + 7] = b"Maker\0\0"
    region[0x20:0x20 + 12] = b"Optical Drv\0"
    yield "legacy_description", "both", bytes([0, 246]) + bytes(entry) + bytes(region)
    yield "legacy_description", "short_text", bytes([0, 12]) + bytes(entry) + bytes(region[:0x26])

    # El Torito: block size 2048 (stored halved), last block 40, media changes, new size and last
    # block, then block 17 and the catalog block.
    record = bytearray(128)
    record[0] = 0
    record[1:6] = b"CD001"
    record[6] = 1
    record[7:7 + 23] = b"EL TORITO SPECIFICATION"
    struct.pack_into("<I", record, 71, 20)
    catalog = bytearray(128)
    catalog[0] = 1
    catalog[30:32] = b"\x55\xAA"
    catalog[32] = 0x88
    head = struct.pack("<HIBHI", 1024, 40, 0, 1024, 40)
    yield "el_torito", "bootable", head + bytes(record) + bytes(catalog)
    head = struct.pack("<HIBHI", 1024, 40, 1, 256, 30)
    yield "el_torito", "changed", head + bytes(record) + bytes(catalog)


# Inputs the long fuzzing campaign grew that reach much more than the seeds above (picked for the
# edges they add, at most 600 bytes each), as hex.
GROWN = {
    "bbs_table": [
        ("03010100000000001d00ffff0e0000000000008000000000000000000000000000000000000000feff000000001f0000"
         "000200000001060000000002000000000000000000000000000000000000000000000000000602000000000000000000"
         "0009000000000010000000caff00000500000000001d0000000000000001ea0000000002000000000000000000000040"
         "00000000000000000000000000000000007a00000000000000000000000000000100198c150010610000000000000000"
         "00000000000000000000000000000000000000000000002001000000020400013102000632000100010013005a005100"
         "2000530053007a00000045010f00020000005a5120535344007fff04000000022c2b01004953515a001400e2e2e2e2e2"
         "e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e265e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2e2"
         "e200e2e2e2e2e2e2e2e2e2e2e2e2e2e20000000000000000000000000000000000000000000000000000000000000000"
         "10000000ffff00000500000000001d000000000000000108000000000200000000000000000000000000000000000000"
         "0000000000000000000000000000000009ffffffff000200"),
        ("03010100000000001d00ffff000000000000000000000000000000000000030000000000000000000000000000000000"
         "000000000000000000000000000000000000000000000010000000000000001300000000001d00000000000000010800"
         "000000020000000000000000000000400000000000000000000000000000000000000000000000000000000010000000"
         "000000001300000000001d00000000000000010800000000020000000000000000000000400000000000000000000000"
         "00000000000000000000000000000000000000400001000000020400017102000729000100000013005a005100200053"
         "0053007a00000005010f00020000005a5120535344007fff04000500022c000100000014005a00510020004e0056004d"
         "006500000005011000020000005a51204e564d65007fff04000200"),
        ("03010100000000001d00ffff000000000000000000000000000000000000000000000000000000000000000000000000"
         "0000000000000000000000000a000000000000000000000000000000000000feff000000001f00000002000000010600"
         "000000020000000000000000000000000000000000000000000000000000000000000000000000000000000002000000"
         "ffff00000500000000001d00000000000000010800000000020000000000000000000000000000000000000000000000"
         "00000000000000000000000000000000000000000001000000020400010002000729000100000013005a005100200053"
         "0053004400000005010f00020000005a5120535344007fff040001010000000000014100082c0001000000030000ffbf"
         "0000fff5f61456004d006500000005011000020000005ae6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6"
         "e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e651204e564d65007fff04000200"),
    ],
    "device_path": [
        ("030d30003dff0300000c003dff000400003d0441d02d06003fff003d04000045040000400400b2a20400231006003fff"
         "003d040004021900010f00000f040402000119000f3900010fc1000f0004021900010fffffffffffffff0119000f1900"
         "010f00000f0004021900010f40000f0000ff040219000f0000010f00000f00040219000000400400003d040000450400"
         "0000231006003fff003d040004021900010f00000f040402000119000f1900010fc1000f0004021900010fffffffffff"
         "ffff0119000f1900010f00000f0004021900010f40000f0000ff040219000f0001010f00000f0004021900000040043d"
         "0441d02d06003fff003d04000045040000400400b2a20400231006003fff003d040004021900010f00000f0404020001"
         "19000f3900010fc1000f0004021900010fffffffffffffff0119000f1900010f00000f0004021900010f40000f0000ff"
         "040219000f0000010f00000f00040219000000400400003d04000400b2a20400231006003fff003d040004021900010f"
         "00000f040402000119000f1900010fc1000f0004021900010fffffffffffffff0119000f1900010f00000f0004021900"
         "010f40000f0000ff040219000f0000010f00000f00040219000000400400b2a20400231006003fff000402190001"),
        ("02010c00ffff00007f012d0005010c000400a3ab00007f6f05010c00000106ff0c000100"),
        ("03010b000801fcbeedffff003d0400033d040003010b0000003dbfed84ff003d0400033d040003010b000801fcbeedff"
         "ff04052000012800050000edffff003dfc00033d040003010b000001fcbeedff00033d0400f3010b0000003dbfed8413"
         "03010b000801fcbeedffff003d040003010b000801fcbeedffff04052000012800050000edffff003d0400033d040003"
         "010b00080100033d040003010b0000003dbeedff00033d0400f3010b0000003dbfed821303010b000801fcbeed841303"
         "010b000801fcbe3d0400033d040003010b000801fcbeedffff04052000012800050000ed7fff003d0400033d0400f301"
         "0b0000003dbfed841303010b00080400033d040003010b000801fcbeedffff04052000012800050000edffff003d010b"
         "0000003dbfed841303010b003d0400033d040003010b0000003dbfed841303010b000801fcbeedffff003d0400033d04"
         "0003010b000801fcbeedffff040520000128000500f6ecffff003d0400033d040003010b0000003dbfed841303010b00"
         "0801fcbeedffff003d0400033d040003010b000801fcbeedffff04052000012800050000edffff003d0400033d040003"
         "010b000001fc83edff00033d0400f3010b0000003dbfed841303010b000801fcbeedffff003d0400033d040003010b00"
         "00003dbfed8413033d040003010b000801fcbeedffff04052000012801040001beed03010b000803010b00080123beed"
         "ffff003d04000313"),
    ],
    "ifr": [
        ("000100020ea7180ff9612d925a4fba215d11ed8dd1d502000300019985714b93040345b4045e260eeb3483251535170b"
         "0fa08793534166b28c38af48ce0300005c06040000005c06050001002427ce9e3bfbba4a3349b49db4d67d8923510900"
         "68005a515f55656669426f6f744f72646572000186020006000a821206023001000591790000001f0000000000040000"
         "013a090709001000002f09070a00000001290229025f154187300b17930f11ed8dd1d5020003000104005f1535170b0f"
         "a0879341b26648ce20ffff238f0b000c000731090002000419ff238f0b000c00073209000200041900238fffffffffff"
         "ffffffffff25252525250f0029022902"),
        ("000100020ea7180ff9612d925a4fba215d11ed8dd1d50200030001719903934585044bb45e32eb8326040e5f1535170b"
         "0fa0879341b266538c38af48ce0300005c06040000005c06050001002427ce9e3bfbba4a3349b49db4d67d8923510900"
         "68005a515f55656669426f6f744f72646572000186020006000a82120602300100059107000800023009000000040000"
         "01010907090010000009070a00800001290229025f1535170b0fa0879341b266538c120702300100050f9129ff080030"
         "090000000401000001090f21090009070a00000001000001290229025f0000af48ce0004005f153697660b0f87a04193"
         "b2538c38af48ff000000000002002902"),
        ("000100020ea7180ff9612d925a4fba215d11ed8dd1d50200030001719903934585044bb45e32eb8326040e5f1535170b"
         "0fa0879341b266538c38af480300ce005c06040000005c06050001002427ce9e3bfbba4a3349b49db4d67d8923510900"
         "ffffffffffffffff60200151c6c472646572000186020006000a82120602350100059107000800023009000000044000"
         "01010907090010000009070a00000001290229025f1530170b0fa0879341b266538c38af48ce0004005f1535170b0fa0"
         "879341b266538c38af48ce20ffff238f0b000c0007310900020004190209070d0004000109070e0004000229020f0f0f"
         "001000083209000000005a0029022902"),
    ],
    "collect_options": [
        ("0235000086009bff0000636f3600000000000701570312f2010000868686868686868686718686868686868686868686"
         "868686868686868660dfe48b8678000200075a00010000002000d041030a003b00000101060000000000000000000000"
         "00000000000000000000000000000000000000000000000000000000000000000000000000000086868686867b798686"
         "8686868686868686788686862800007fff0400"),
        ("0204000100020004020002ff075a0001000000200049006e007400650072006e0061006c002000440000000000000000"
         "0702010c00d041030a0000000001010600001703120a000000ffff00007fff04004eac0881119f594d850ee21a522c59"
         "b213900000495351520834000100000020005300650063006f006e006400000002010c00d041030a0000000001010600"
         "001703120a000000ffff00007fff0400"),
        ("160400010002000402000200075a0001000000200049006e007400650072006e006100640020004400690073006b0000"
         "0002010c00d041030a0000000001010600001703120a000000ffff00007fff04004eac080072006e0061006c00200044"
         "00690073006b00000002010c00b1fb0a002060000001010600001703120a000000ffff0081119f744d850ee21a59b213"
         "900000495351630834000100000020005300650063006f0000690073006b00000002010c00b1fb0a002060006e006400"
         "000002010c00d041030a0000000001010600010002000402000200075a0001000000200049006e007400650072006e00"
         "6100640020004400690073006b00000002010c00001703120a000000ffff00007fff0400"),
    ],
}


def main():
    grown = ((t, f"grown_{i + 1}", bytes.fromhex(h)) for t, hs in GROWN.items() for i, h in enumerate(hs))
    for target, name, data in list(seeds()) + list(grown):
        folder = os.path.join(HERE, "seeds", target)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
