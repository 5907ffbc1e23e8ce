// The emulated device protocols of storage and buses: PCI I/O, block I/O, disk info and USB I/O.
#include <algorithm>
#include <cstring>

#include "emulator/caller_buffer.h"
#include "emulator/devices_protocols.h"
#include "platform/device_path.h"
#include "platform/guids.h"

namespace emu {
namespace devproto {

// ============================================================================================
// PCI I/O
// ============================================================================================

UINTN WidthBytes(EFI_PCI_IO_PROTOCOL_WIDTH W) { return W <= EfiPciIoWidthUint64 ? (UINTN(1) << W) : 0; }

// Copies Count elements out of the stored configuration bytes. The buffer must hold the element
// width times Count bytes.
EFI_STATUS EFIAPI PciConfigRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                                VOID *Buffer) {
  // The plain widths 0 to 3 give 1, 2, 4 and 8 bytes. The FIFO and fill widths come after them in
  // the enumeration, give 0 and are refused below.
  UINTN W = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || W == 0) return EFI_INVALID_PARAMETER;
  // An access must be aligned to its own width: a 4-byte read at offset 6 is refused.
  if (Offset % W != 0) return EFI_INVALID_PARAMETER;
  // Count is bounded first, which keeps W * Count at 2048 or less, so the sum cannot wrap. One
  // 4-byte element at 0xFC ends exactly at 256 and passes; two are refused.
  if (Count > 256 || Offset + W * Count > 256) return EFI_UNSUPPORTED;
  auto *P = reinterpret_cast<PciIoInstance *>(This);
  std::memcpy(Buffer, P->Config + Offset, W * Count);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PciConfigWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                                 VOID *Buffer) {
  UINTN W = WidthBytes(Width);
  if (This == nullptr || Buffer == nullptr || W == 0) return EFI_INVALID_PARAMETER;
  if (Offset % W != 0) return EFI_INVALID_PARAMETER;
  // Same bounds as in PciConfigRead, tested before the first store, so a refused write changes
  // nothing.
  if (Count > 256 || Offset + W * Count > 256) return EFI_UNSUPPORTED;
  auto *P = reinterpret_cast<PciIoInstance *>(This);
  // Identity registers (IDs, class code, header type) are read-only.
  const uint8_t *Src = static_cast<const uint8_t *>(Buffer);
  // Goes byte by byte because one access can cover both read-only and writable registers.
  for (UINTN i = 0; i < W * Count; ++i) {
    UINT32 At = Offset + static_cast<UINT32>(i);
    // Protected bytes are skipped silently and the call still succeeds. An 8-byte write at offset
    // 0 changes only bytes 4 to 7.
    if (At < 4 || (At >= 8 && At < 0x10)) continue;
    P->Config[At] = Src[i];
  }
  return EFI_SUCCESS;
}

// Looks at none of its arguments, so even a null This gets the same answer.
EFI_STATUS EFIAPI PciIoMemUnsupported(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8, UINT64, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI PciGetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus, UINTN *Device, UINTN *Function) {
  // Every output pointer is checked before the first store, so a failed call leaves the caller's
  // variables as they were.
  if (This == nullptr || Segment == nullptr || Bus == nullptr || Device == nullptr || Function == nullptr)
    return EFI_INVALID_PARAMETER;
  auto *P = reinterpret_cast<PciIoInstance *>(This);
  *Segment = 0;
  *Bus = P->Bus;
  *Device = P->Device;
  *Function = P->Function;
  return EFI_SUCCESS;
}

// ============================================================================================
// Block I/O
// ============================================================================================

EFI_STATUS EFIAPI BlockReset(EFI_BLOCK_IO_PROTOCOL *This, BOOLEAN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Shared gate of BlockRead and BlockWrite. The order of the tests decides which error wins:
// missing media, then a stale media id, then the buffer, size and range. B->Media.BlockSize must
// not be 0 once media is present.
EFI_STATUS CheckTransfer(BlockIoInstance *B, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (!B->Media.MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != B->Media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // An empty transfer succeeds whatever the block number is, but only after the media and buffer
  // tests.
  if (BufferSize == 0) return EFI_SUCCESS;
  if (BufferSize % B->Media.BlockSize != 0) return EFI_BAD_BUFFER_SIZE;
  UINT64 Count = BufferSize / B->Media.BlockSize;
  // Subtracting instead of adding Lba and Count avoids overflow, and the first test keeps
  // LastBlock - Lba from going below zero. With LastBlock 99 and Lba 98, two blocks pass and three
  // are refused.
  if (Lba > B->Media.LastBlock || Count > B->Media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockRead(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *B = reinterpret_cast<BlockIoInstance *>(This);
  // Counted before the checks, so refused and empty reads are included.
  ++*B->Reads;
  EFI_STATUS S = CheckTransfer(B, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(S) || BufferSize == 0) return S;
  uint8_t *Out = static_cast<uint8_t *>(Buffer);
  // The request is split into blocks and FirstLba shifts each one into the image. 4096 bytes with
  // 512-byte blocks make 8 calls.
  for (UINT64 i = 0; i < BufferSize / B->Media.BlockSize; ++i)
    B->Image->ReadBlock(B->FirstLba + Lba + i, Out + i * B->Media.BlockSize);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BlockWrite(EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize, VOID *Buffer) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *B = reinterpret_cast<BlockIoInstance *>(This);
  // Tested ahead of CheckTransfer, so read-only media answers EFI_WRITE_PROTECTED even for a wrong
  // media id or a bad size. Absent media skips this test and gets EFI_NO_MEDIA below.
  if (B->Media.MediaPresent && B->Media.ReadOnly) return EFI_WRITE_PROTECTED;
  EFI_STATUS S = CheckTransfer(B, MediaId, Lba, BufferSize, Buffer);
  if (EFI_ERROR(S) || BufferSize == 0) return S;
  const uint8_t *In = static_cast<const uint8_t *>(Buffer);
  for (UINT64 i = 0; i < BufferSize / B->Media.BlockSize; ++i) {
    uint64_t Abs = B->FirstLba + Lba + i;
    // Write takes a byte offset, whereas ReadBlock takes a block number, hence the multiplication.
    // The same block is then copied into Written, where a later write to that block replaces the
    // earlier copy.
    B->Image->Write(Abs * B->Media.BlockSize, In + i * B->Media.BlockSize, B->Media.BlockSize);
    (*B->Written)[Abs].assign(In + i * B->Media.BlockSize, In + (i + 1) * B->Media.BlockSize);
  }
  return EFI_SUCCESS;
}

// BlockWrite hands its data to the image at once, so there is nothing to flush.
EFI_STATUS EFIAPI BlockFlush(EFI_BLOCK_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// ============================================================================================
// Disk info and storage security
// ============================================================================================

EFI_STATUS EFIAPI DiskInquiry(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoInstance *>(This);
  // Tells a disk without inquiry data apart from one with an answer of some length, before the
  // caller's buffer is looked at.
  if (D->InquirySize == 0) return EFI_NOT_FOUND;
  return CopyOut(D->Inquiry, D->InquirySize, Data, Size);
}
EFI_STATUS EFIAPI DiskIdentify(EFI_DISK_INFO_PROTOCOL *This, VOID *Data, UINT32 *Size) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoInstance *>(This);
  if (D->IdentifySize == 0) return EFI_NOT_FOUND;
  return CopyOut(D->Identify, D->IdentifySize, Data, Size);
}
// No sense data is kept for a disk, so the answer does not depend on the arguments.
EFI_STATUS EFIAPI DiskSenseData(EFI_DISK_INFO_PROTOCOL *, VOID *, UINT32 *, UINT8 *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DiskWhichIde(EFI_DISK_INFO_PROTOCOL *This, UINT32 *Channel, UINT32 *Device) {
  if (This == nullptr || Channel == nullptr || Device == nullptr) return EFI_INVALID_PARAMETER;
  auto *D = reinterpret_cast<DiskInfoInstance *>(This);
  // The outputs stay untouched for a disk that has no IDE position. For the others the device
  // number is 0 and the channel comes from the instance.
  if (!D->HasIde) return EFI_UNSUPPORTED;
  *Channel = D->IdeChannel;
  *Device = 0;
  return EFI_SUCCESS;
}

// ATA strings are space-padded with the two bytes of each word swapped.
void PutAtaString(uint8_t *At, size_t Bytes, const std::string &S) {
  for (size_t i = 0; i < Bytes; ++i) {
    // Flipping the lowest bit swaps the partners of each pair. "ABC" in a 4-byte field becomes "BA
    // C": byte 2 asks for the absent fourth character and gets a space. Bytes should be even, or
    // the last position has no partner inside the field.
    size_t Src = i ^ 1;
    At[i] = Src < S.size() ? static_cast<uint8_t>(S[Src]) : ' ';
  }
}
// Plain order, unlike PutAtaString. "AB" in 4 bytes becomes "AB" and two spaces; text longer than
// the field is cut.
void PutPadded(uint8_t *At, size_t Bytes, const std::string &S) {
  for (size_t i = 0; i < Bytes; ++i) At[i] = i < S.size() ? static_cast<uint8_t>(S[i]) : ' ';
}

// ============================================================================================
// USB I/O
// ============================================================================================

const UsbDesc &UsbOf(EFI_USB_IO_PROTOCOL *This) { return *reinterpret_cast<UsbIoInstance *>(This)->Usb; }

EFI_STATUS EFIAPI UsbControl(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_REQUEST *, EFI_USB_DATA_DIRECTION, UINT32,
                             VOID *, UINTN, UINT32 *Status) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Zero is the no-error value of the transfer status, so the refusal shows in the return code and
  // not as a bus error.
  if (Status != nullptr) *Status = 0;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbBulk(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbAsyncInt(EFI_USB_IO_PROTOCOL *, UINT8, BOOLEAN, UINTN, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK,
                              VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI UsbSyncInt(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN *, UINTN, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbIso(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI UsbAsyncIso(EFI_USB_IO_PROTOCOL *, UINT8, VOID *, UINTN, EFI_ASYNC_USB_TRANSFER_CALLBACK, VOID *) {
  return EFI_UNSUPPORTED;
}

// Builds the descriptor afresh from the device description. Clearing it first leaves fields that
// are not set below at 0.
EFI_STATUS EFIAPI UsbDeviceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_DEVICE_DESCRIPTOR *D) {
  if (This == nullptr || D == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDesc &U = UsbOf(This);
  *D = {};
  D->Length = sizeof *D;
  D->DescriptorType = 1;
  // Binary-coded decimal: 0x0200 stands for USB 2.0.
  D->BcdUSB = 0x0200;
  D->DeviceClass = U.DeviceClass;
  D->DeviceSubClass = U.DeviceSubClass;
  D->DeviceProtocol = U.DeviceProtocol;
  D->MaxPacketSize0 = 64;
  D->IdVendor = U.VendorId;
  D->IdProduct = U.ProductId;
  D->BcdDevice = 0x0100;
  // Indexes 1, 2 and 3 are the ones UsbStringDescriptor resolves, so both places must change
  // together. 0 means no string, which keeps an empty text from announcing an index that would
  // then fail.
  D->StrManufacturer = U.Manufacturer.empty() ? 0 : 1;
  D->StrProduct = U.Product.empty() ? 0 : 2;
  D->StrSerialNumber = U.Serial.empty() ? 0 : 3;
  D->NumConfigurations = 1;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbConfigDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_CONFIG_DESCRIPTOR *C) {
  if (This == nullptr || C == nullptr) return EFI_INVALID_PARAMETER;
  *C = {};
  C->Length = sizeof *C;
  C->DescriptorType = 2;
  // Length of the whole set: 9 bytes of configuration, 9 of interface and two endpoints of 7 each,
  // 32 in all. It must follow any change to the endpoint count.
  C->TotalLength = 9 + 9 + 2 * 7;
  C->NumInterfaces = 1;
  C->ConfigurationValue = 1;
  // Bit 7 is set by rule in USB configurations; the clear bits below it mean neither self-powered
  // nor remote wakeup.
  C->Attributes = 0x80;
  // In units of 2 mA, so 50 means 100 mA.
  C->MaxPower = 50;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbInterfaceDescriptor(EFI_USB_IO_PROTOCOL *This, EFI_USB_INTERFACE_DESCRIPTOR *I) {
  if (This == nullptr || I == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDesc &U = UsbOf(This);
  *I = {};
  I->Length = sizeof *I;
  I->DescriptorType = 4;
  I->InterfaceNumber = U.InterfaceNumber;
  // Must agree with the highest index UsbEndpointDescriptor accepts and with TotalLength in the
  // configuration descriptor.
  I->NumEndpoints = 2;
  I->InterfaceClass = U.InterfaceClass;
  I->InterfaceSubClass = U.InterfaceSubClass;
  I->InterfaceProtocol = U.InterfaceProtocol;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbEndpointDescriptor(EFI_USB_IO_PROTOCOL *This, UINT8 Index, EFI_USB_ENDPOINT_DESCRIPTOR *E) {
  if (This == nullptr || E == nullptr) return EFI_INVALID_PARAMETER;
  // Index counts the interface's endpoints from 0, so 0 and 1 are valid; it is not the endpoint
  // address.
  if (Index > 1) return EFI_NOT_FOUND;
  *E = {};
  // The length of an endpoint descriptor on the wire, written out so that it does not depend on
  // padding in the C++ type.
  E->Length = 7;
  E->DescriptorType = 5;
  // Bit 7 of the address is the direction: 0x81 is endpoint 1 towards the host, 0x02 is endpoint 2
  // towards the device.
  E->EndpointAddress = Index == 0 ? 0x81 : 0x02;
  E->Attributes = 0x02;  // bulk
  // The bulk packet size of a high-speed device, in line with the USB 2.0 version reported above.
  E->MaxPacketSize = 512;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbStringDescriptor(EFI_USB_IO_PROTOCOL *This, UINT16 LangId, UINT8 StringId, CHAR16 **String) {
  if (This == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  const UsbDesc &U = UsbOf(This);
  // 0x0409 is US English, the one language served; the table in UsbIoInstance::Languages has to
  // announce the same value.
  if (LangId != 0x0409) return EFI_NOT_FOUND;
  const std::u16string *S = StringId == 1 ? &U.Manufacturer : StringId == 2 ? &U.Product : StringId == 3 ? &U.Serial : nullptr;
  if (S == nullptr || S->empty()) return EFI_NOT_FOUND;
  // The caller gets its own copy, with room for the terminator, and must free it. String is
  // written only on success.
  auto *Out = static_cast<CHAR16 *>(AllocateFromPool((S->size() + 1) * sizeof(CHAR16)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memcpy(Out, S->data(), S->size() * sizeof(CHAR16));
  Out[S->size()] = 0;
  *String = Out;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbSupportedLanguages(EFI_USB_IO_PROTOCOL *This, UINT16 **Table, UINT16 *Size) {
  if (This == nullptr || Table == nullptr || Size == nullptr) return EFI_INVALID_PARAMETER;
  // Unlike the strings, this table is not copied: the caller receives a pointer into the instance
  // and must not free it. The size is in bytes, 2 for the single entry.
  auto *U = reinterpret_cast<UsbIoInstance *>(This);
  *Table = U->Languages;
  *Size = sizeof U->Languages;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI UsbPortReset(EFI_USB_IO_PROTOCOL *This) { return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS; }

// True when a USB class node (3/0x0F) names the device.
bool UsbClassNodeMatches(const UsbDesc &U, const USB_CLASS_DEVICE_PATH &N) {
  // 0xFFFF is a wildcard, for the vendor here and for the product below.
  if (N.VendorId != 0xFFFF && N.VendorId != U.VendorId) return false;
  if (N.ProductId != 0xFFFF && N.ProductId != U.ProductId) return false;
  // Device class 0 means that the class is declared per interface. A stick with device class 0 and
  // interface class 8 therefore matches a node asking for class 8.
  const bool PerInterface = U.DeviceClass == 0;
  uint8_t C = PerInterface ? U.InterfaceClass : U.DeviceClass;
  uint8_t S = PerInterface ? U.InterfaceSubClass : U.DeviceSubClass;
  uint8_t P = PerInterface ? U.InterfaceProtocol : U.DeviceProtocol;
  // 0xFF is a wildcard for each of the three fields separately.
  return (N.DeviceClass == 0xFF || N.DeviceClass == C) && (N.DeviceSubClass == 0xFF || N.DeviceSubClass == S) &&
         (N.DeviceProtocol == 0xFF || N.DeviceProtocol == P);
}

// True when a USB WWID node (3/0x10) names the device: IDs, interface and the serial's tail.
bool UsbWwidNodeMatches(const UsbDesc &U, const EFI_DEVICE_PATH_PROTOCOL *Node, UINT16 Length) {
  // Guards the cast as well as the subtraction below, which would wrap for a shorter node.
  if (Length < sizeof(USB_WWID_DEVICE_PATH)) return false;
  const auto *W = reinterpret_cast<const USB_WWID_DEVICE_PATH *>(Node);
  if (W->VendorId != U.VendorId || W->ProductId != U.ProductId || W->InterfaceNumber != U.InterfaceNumber) return false;
  // A device without a serial number cannot be identified this way, even if the ids and the
  // interface agree.
  if (U.Serial.empty()) return false;
  // Two bytes per character; an odd byte at the end is dropped.
  size_t Chars = (Length - sizeof(USB_WWID_DEVICE_PATH)) / 2;
  const uint8_t *Text = reinterpret_cast<const uint8_t *>(Node) + sizeof(USB_WWID_DEVICE_PATH);
  std::u16string Serial;
  // Characters are put together from single bytes, low byte first, because text inside a packed
  // device path may be unaligned.
  for (size_t i = 0; i < Chars; ++i) Serial.push_back(static_cast<char16_t>(Text[2 * i] | (Text[2 * i + 1] << 8)));
  // Removes one terminator if the node carries it, since the device's serial has none to compare
  // with.
  if (!Serial.empty() && Serial.back() == 0) Serial.pop_back();
  // The node may hold just the end of the serial: "5678" matches "12345678" by comparing 4
  // characters from position 4. The size test comes first so that the start position cannot wrap.
  // A node with no text matches any serial that is not empty.
  return Serial.size() <= U.Serial.size() && U.Serial.compare(U.Serial.size() - Serial.size(), Serial.size(), Serial) == 0;
}

// ---- Storage security command (self-encrypting drives) ------------------------------------------

EFI_STATUS EFIAPI SecurityReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *This, UINT32 MediaId, UINT64 Timeout,
                                      UINT8 ProtocolId, UINT16 SpecificData, UINTN BufferSize, VOID *Buffer,
                                      UINTN *Transferred) {
  auto *S = reinterpret_cast<StorageSecurityInstance *>(This);
  if (S == nullptr || Transferred == nullptr || (Buffer == nullptr && BufferSize != 0)) return EFI_INVALID_PARAMETER;
  // Counts requests with valid arguments, including those refused below.
  ++*S->Receives;
  *Transferred = 0;
  if (!S->Media->MediaPresent) return EFI_NO_MEDIA;
  if (MediaId != S->Media->MediaId) return EFI_MEDIA_CHANGED;
  const SelfEncryptingDesc &D = *S->Desc;
  std::vector<uint8_t> Answer;
  // Protocol 0 with specific data 0 asks which security protocols the disk supports.
  if (ProtocolId == 0x00 && SpecificData == 0) {
    if (D.FailOn == SecurityFailure::Protocols) return EFI_DEVICE_ERROR;
    // Bytes given in the description replace the built list, which lets a description supply an
    // answer of its own.
    Answer = D.ProtocolListBytes ? *D.ProtocolListBytes : BuildSupportedProtocolList(D);
  } else if (ProtocolId == 0x01 && SpecificData == 0x0001) {
    // Discovery is answered only if protocol 1 is among D.Protocols. This is tested before FailOn,
    // so an unlisted protocol gives EFI_UNSUPPORTED even when discovery is set to fail. A replaced
    // list from ProtocolListBytes has no influence here.
    bool Listed = false;
    for (uint8_t P : D.Protocols) Listed = Listed || P == 0x01;
    if (!Listed) return EFI_UNSUPPORTED;
    if (D.FailOn == SecurityFailure::Discovery) return EFI_DEVICE_ERROR;
    Answer = D.DiscoveryBytes ? *D.DiscoveryBytes : BuildLevel0Discovery(D);
  } else {
    return EFI_UNSUPPORTED;
  }
  const size_t N = std::min<size_t>(Answer.size(), BufferSize);
  // Buffer may be null when BufferSize is 0, so the copy is skipped then.
  if (N > 0) std::memcpy(Buffer, Answer.data(), N);
  *Transferred = N;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SecuritySendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

}  // namespace devproto
}  // namespace emu
